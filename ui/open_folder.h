// Showing a folder in the desktop's file manager.
#pragma once

#include <QString>

class QWidget;

namespace brantlow {

// Asks the desktop to show `folder`; where it cannot (the folder is gone, or
// no file manager answers), says so in a message box over `parent`. True
// when the desktop took the request.
bool openFolder(QWidget* parent, const QString& folder);

}  // namespace brantlow
