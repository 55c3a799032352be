#include "ui/open_folder.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

namespace brantlow {

bool openFolder(QWidget* parent, const QString& folder) {
  QString problem;
  if (!QFileInfo(folder).isDir()) {
    problem = QStringLiteral("The folder %1 does not exist.").arg(folder);
  } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    problem = QStringLiteral("Brantlow could not show the folder %1: no file manager answered.").arg(folder);
  } else {
    return true;
  }
  QMessageBox box(QMessageBox::Warning, "Brantlow", problem, QMessageBox::Ok, parent);
  box.setObjectName("OpenFolderFailure");
  box.setInformativeText("Open the folder in a file manager of your choice, or copy its path from here.");
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
  return false;
}

}  // namespace brantlow
