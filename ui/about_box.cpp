#include <QLabel>
#include <QMessageBox>
#include <QtGlobal>

#include "ui/help_viewer.h"
#include "ui/info_boxes.h"

namespace brantlow {

namespace {

constexpr const char* kCopyright = "Copyright © 2026 The Brantlow maintainers";
constexpr const char* kLicenceLink = "licence";

}  // namespace

QString aboutText() {
  return QStringLiteral("Brantlow version " BRANTLOW_VERSION "\n\n%1\n\n%2\n\n%3\n\n%4")
      .arg(QStringLiteral("A TFTP server that shows its transfers as they run."), QString::fromUtf8(kCopyright),
           QStringLiteral("Licensed under the MIT License: free to use, copy, change and share."),
           QStringLiteral("Built with Qt %1, running on Qt %2.").arg(QStringLiteral(QT_VERSION_STR), qVersion()));
}

void showAbout(QWidget* owner) {
  // The about box of the desktop's own idiom (QMessageBox::about), with the
  // licence a link to its text.
  QMessageBox box(owner);
  box.setObjectName("AboutBox");
  box.setWindowTitle("About Brantlow");
  const QIcon programIcon = owner != nullptr ? owner->window()->windowIcon() : QIcon();
  box.setIconPixmap(programIcon.pixmap(64, 64));
  box.setTextFormat(Qt::RichText);
  box.setText(QStringLiteral("<h3>Brantlow version " BRANTLOW_VERSION "</h3>"));
  box.setInformativeText(
      QStringLiteral("<p>A TFTP server that shows its transfers as they run.</p><p>%1</p>"
                     "<p>Licensed under the <a href=\"%2\">MIT License</a>: free to use, copy, change and share.</p>"
                     "<p>Built with Qt %3, running on Qt %4.</p>")
          .arg(QString::fromUtf8(kCopyright).toHtmlEscaped(), kLicenceLink, QStringLiteral(QT_VERSION_STR),
               qVersion()));
  box.setStandardButtons(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    QObject::connect(label, &QLabel::linkActivated, &box, [](const QString& link) {
      if (link == kLicenceLink) showLicence();
    });
  }
  box.exec();
}

}  // namespace brantlow
