// Finding the data files, and the help window over the real help files.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>
#include <cstdlib>

#include "ui/data_files.h"
#include "ui/help_viewer.h"
#include "ui/properties_sheet.h"
#include "tests/support/server_fixture.h"
#include "tests/ui/ui_support.h"

namespace brantlow::test {
namespace {

std::string sourceResources() { return std::string(std::getenv("BRANTLOW_SOURCE_DIR")) + "/resources"; }

TEST(DataFiles, TheDataFolderComesFirstThenTheInstalledPlaceThenTheSourceTree) {
  TempDir data;
  data.write("help/Brantlow.htc", "<p>local</p>");
  ::setenv("BRANTLOW_DATA_DIR", data.path().c_str(), 1);
  EXPECT_EQ(findDataFile("help/Brantlow.htc"), data.file("help/Brantlow.htc"));

  const std::vector<std::string> help = dataFileCandidates("help/Brantlow.htc");
  ASSERT_EQ(help.size(), 3u);
  EXPECT_TRUE(help[1].ends_with("/../share/brantlow/help/Brantlow.htc")) << help[1];
  EXPECT_EQ(help[2], sourceResources() + "/help/Brantlow.htc");
  const std::vector<std::string> icon = dataFileCandidates("icons/brantlow.svg");
  ASSERT_EQ(icon.size(), 3u);
  EXPECT_TRUE(icon[1].ends_with("/../share/icons/hicolor/scalable/apps/brantlow.svg")) << icon[1];

  ::unsetenv("BRANTLOW_DATA_DIR");
  EXPECT_EQ(findDataFile("help/Brantlow.htc"), sourceResources() + "/help/Brantlow.htc");
  EXPECT_EQ(findDataFile("help/Brantlow_pp.htp"), sourceResources() + "/help/Brantlow_pp.htp");
  EXPECT_EQ(findDataFile("help/Missing.htc"), "");
  EXPECT_EQ(findDataFile("help"), "") << "a folder is not a data file";
}

TEST(DataFiles, NamesThatLeaveTheDataFoldersAreNeverLookedUp) {
  for (const char* name : {"../CMakeLists.txt", "/etc/passwd", "help/../../CMakeLists.txt", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dataFileCandidates(name).empty());
    EXPECT_EQ(findDataFile(name), "");
  }
}

QTextBrowser* openBrowser() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == "HelpViewer" && window->isVisible()) return window->findChild<QTextBrowser*>();
  }
  return nullptr;
}

TEST(HelpViewer, ShowsEachHelpFileAndFollowsLinksBetweenThem) {
  application();
  ::unsetenv("BRANTLOW_DATA_DIR");
  struct Case {
    const char* file;
    std::vector<const char*> mentions;
  };
  const Case cases[] = {
      {"Brantlow.htc",
       {"About Brantlow",
        "Connect",
        "Disconnect",
        "Close",
        "Properties",
        "Statistics",
        "Status",
        "Client IP",
        "File",
        "Mode",
        "Start Time",
        "Elapsed",
        "Progress",
        "Putting",
        "Getting",
        "Complete",
        "Abort",
        "Ctrl+Q",
        "F1",
        "Contents",
        "Log",
        "Copy Row",
        "Clear Finished Rows",
        "Quit Brantlow? 3 transfers are still running.",
        "Disconnect? 3 transfers are still running.",
        "Server stopped",
        "~/TFTP",
        "is in use by another program",
        "Open Root Folder",
        "Copy All",
        "Shift+F10"}},
      {"Brantlow_pp.htp",
       {"Time out value",
        "Max retries",
        "Port",
        "Max block size",
        "Root directory",
        "Check available disk space",
        "Overwrite if file exists",
        "0 to 30",
        "0 to 65535",
        "0 to 65464",
        "4096",
        "254",
        "Apply",
        "Browse...",
        "Use Anyway",
        "1 to 65535",
        "Network",
        "Server address",
        "Window size",
        "Max connections",
        "Transfer ports",
        "for this run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    showHelpFile(c.file);
    QTextBrowser* browser = openBrowser();
    ASSERT_NE(browser, nullptr) << "no help window";
    const QString text = browser->toPlainText();
    for (const char* mention : c.mentions) EXPECT_TRUE(text.contains(mention)) << mention;
  }

  // A link from the main help to the Properties help, as the user follows it.
  showHelpFile(kMainHelpFile);
  QTextBrowser* browser = openBrowser();
  ASSERT_NE(browser, nullptr);
  browser->setSource(QUrl("Brantlow_pp.htp"));
  EXPECT_TRUE(browser->toPlainText().contains("Max block size"));
  EXPECT_TRUE(browser->isBackwardAvailable());

  showHelpFile("Missing.htc");
  EXPECT_TRUE(openBrowser()->toPlainText().contains("Missing.htc was not found"));
  int windows = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) windows += window->objectName() == "HelpViewer";
  EXPECT_EQ(windows, 1) << "help reuses its one window";
  closeHelpViewer();
  EXPECT_EQ(openBrowser(), nullptr);
}

using HelpFromTheSheet = WindowTest;

// The sheet is modal to the main window only: help opened from it comes in
// front of it and can be read, followed and closed while the sheet waits.
TEST_F(HelpFromTheSheet, TheViewerComesInFrontAndWorksWhileTheSheetStaysOpen) {
  ::unsetenv("BRANTLOW_DATA_DIR");
  MainWindow& window = openWindow();
  struct Seen {
    bool sheetWindowModal = false;
    bool viewerShown = false;
    bool viewerBlocked = true;
    bool viewerActive = false;
    QString title;
    QString titleAfterLink;
    bool closedByEscape = false;
    bool closedByCtrlW = false;
    bool sheetStillOpen = false;
  } seen;
  onNextModal([&seen](QWidget* sheet) {
    seen.sheetWindowModal = sheet->windowModality() == Qt::WindowModal;
    static_cast<PropertiesSheet*>(sheet)->button(QDialogButtonBox::Help)->click();
    QTextBrowser* browser = openBrowser();
    QWidget* viewer = browser != nullptr ? browser->window() : nullptr;
    seen.viewerShown = viewer != nullptr;
    if (viewer == nullptr) return;
    // Whoever a modal dialog blocks is disabled for input.
    seen.viewerBlocked = QApplication::activeModalWidget() != sheet || viewer->parentWidget() != nullptr ||
                         !viewer->isEnabled() || viewer->testAttribute(Qt::WA_Disabled);
    seen.title = viewer->windowTitle();
    browser->setSource(QUrl("Brantlow.htc"));
    seen.titleAfterLink = viewer->windowTitle();
    viewer->activateWindow();
    seen.viewerActive = QTest::qWaitForWindowActive(viewer);
    QTest::keyClick(viewer, Qt::Key_Escape);
    seen.closedByEscape = openBrowser() == nullptr;
    showHelpFile(kPropertiesHelpFile);
    viewer = openBrowser()->window();
    viewer->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(viewer));
    QTest::keyClick(viewer, Qt::Key_W, Qt::ControlModifier);
    seen.closedByCtrlW = openBrowser() == nullptr;
    seen.sheetStillOpen = sheet->isVisible();
    static_cast<PropertiesSheet*>(sheet)->button(QDialogButtonBox::Cancel)->click();
  });
  window.runCommand(kPropertiesCommand);
  EXPECT_TRUE(seen.sheetWindowModal);
  ASSERT_TRUE(seen.viewerShown);
  EXPECT_FALSE(seen.viewerBlocked);
  EXPECT_TRUE(seen.viewerActive);
  EXPECT_EQ(seen.title, "Properties - Brantlow Help");
  EXPECT_EQ(seen.titleAfterLink, "Brantlow Help");
  EXPECT_TRUE(seen.closedByEscape);
  EXPECT_TRUE(seen.closedByCtrlW);
  EXPECT_TRUE(seen.sheetStillOpen);
  EXPECT_EQ(window.windowTitle(), "Brantlow");
}

}  // namespace
}  // namespace brantlow::test
