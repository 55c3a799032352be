// The program's own help window, in place of the system help viewer: it opens
// on a help file's name and is never waited for.
#pragma once

#include <QString>
#include <functional>

namespace brantlow {

inline constexpr const char* kMainHelpFile = "Brantlow.htc";
inline constexpr const char* kPropertiesHelpFile = "Brantlow_pp.htp";

// Shows the help window on `fileName`, looked up as help/<fileName> among the
// data files, and returns at once. A file that cannot be found is named in
// the window instead. The window belongs to no other, so that a dialog
// modal to the main window never blocks it; it opens beside the window that
// asked, comes to the front, takes its title from the page, and closes on
// Escape and Ctrl+W.
void showHelpFile(const QString& fileName);
// The main window's help (F1 and command 300).
void showHelp();
// The licence's text in the same window.
void showLicence();
// Closes and deletes the help window, if one is open; before the application ends.
void closeHelpViewer();

// Test seam: what showHelpFile starts in place of the window; an empty
// function restores the window.
using HelpLauncher = std::function<void(const QString& fileName)>;
void setHelpLauncher(HelpLauncher launcher);

}  // namespace brantlow
