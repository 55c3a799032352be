#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtGlobal>

#include "ui/dialog_units.h"
#include "ui/info_boxes.h"

namespace brantlow {

QString aboutText() {
  return QStringLiteral("Brantlow version " BRANTLOW_VERSION
                        "\n\n"
                        "A TFTP server that shows its transfers as they run.\n\n"
                        "Licensed under the MIT License: free to use, copy, change and share; "
                        "see the LICENSE file.\n\n"
                        "Built with Qt %1, running on Qt %2.")
      .arg(QStringLiteral(QT_VERSION_STR), QString::fromLatin1(qVersion()));
}

void showAbout(QWidget* owner) {
  QDialog box(owner);
  box.setObjectName("AboutBox");
  box.setWindowTitle("About Brantlow");

  auto* icon = new QLabel(&box);
  icon->setObjectName("AboutIcon");
  const QIcon programIcon = owner != nullptr ? owner->window()->windowIcon() : QIcon();
  icon->setPixmap(programIcon.pixmap(64, 64));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  auto* text = new QPlainTextEdit(aboutText(), &box);
  text->setObjectName("AboutText");
  text->setReadOnly(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  auto* content = new QHBoxLayout;
  content->addWidget(icon);
  content->addWidget(text, 1);
  auto* layout = new QVBoxLayout(&box);
  layout->addLayout(content);
  layout->addWidget(buttons);

  // The template's 164 x 153 dialog units, the text at least 150 x 100 of
  // them, and 80 pixels more for the 64-pixel icon and its spacing.
  const DialogUnits units(box.font());
  text->setMinimumSize(units.x(150), units.y(100));
  box.resize(units.x(164) + 80, units.y(153));
  box.exec();
}

}  // namespace brantlow
