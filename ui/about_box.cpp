#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "ui/dialog_units.h"
#include "ui/info_boxes.h"

namespace brantlow {

QString aboutText() { return QStringLiteral("Brantlow version " BRANTLOW_VERSION); }

void showAbout(QWidget* owner) {
  QWidget* window = owner != nullptr ? owner->window() : nullptr;
  QDialog box(owner);
  box.setObjectName("AboutBox");
  box.setWindowTitle("About Brantlow");

  auto* text = new QPlainTextEdit(aboutText(), &box);
  text->setObjectName("AboutText");
  text->setReadOnly(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  auto* layout = new QVBoxLayout(&box);
  layout->addWidget(text);
  layout->addWidget(buttons);

  // The template's 164 x 153 dialog units, of which the text takes 150 x 140.
  const DialogUnits units(box.font());
  text->setMinimumSize(units.x(150), units.y(100));
  box.resize(units.x(164), units.y(153));

  if (window != nullptr) window->setWindowTitle("About Brantlow");
  box.exec();
  if (window != nullptr) window->setWindowTitle("Brantlow");
}

}  // namespace brantlow
