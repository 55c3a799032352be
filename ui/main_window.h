// The main window: menus, tool bar and status bar around the transfer list,
// and the log of refused requests in a pane below it.
#pragma once

#include <QKeySequence>
#include <QMainWindow>
#include <QSize>
#include <QPointer>
#include <QTimer>
#include <map>
#include <string>

#include "server/command_line.h"
#include "settings/settings.h"
#include "ui/properties_sheet.h"
#include "ui/window_state.h"

class QAction;
class QDockWidget;
class QLabel;
class QMenu;
class QScreen;
class QEvent;

namespace brantlow {

class ElidedLabel;
class MonitorView;
class RefusalLog;
class StatisticsBox;
struct Refusal;

enum Command : int {
  kConnectCommand = 101,
  kDisconnectCommand = 102,
  kOpenRootCommand = 103,
  kCloseCommand = 109,
  kPropertiesCommand = 200,
  kStatisticsCommand = 201,
  kLogCommand = 202,
  kClearFinishedCommand = 203,
  kHelpCommand = 300,
  kAboutCommand = 301,
};

inline constexpr int kNarrowClientWidth = 300;  // below this, the narrow templates
// How long the status bar tells of the latest refused request.
inline constexpr int kRefusalMessageMs = 5000;

struct Templates {
  int monitor;     // 103 or 203
  int properties;  // 109 or 209
};
Templates chooseTemplates(int clientWidth);
// The sheet's template: the window's, or the narrow one on a narrow screen.
int propertiesTemplateFor(const Templates& templates, int screenWidth);

extern const QKeySequence kQuitKey;  // Ctrl+Q, for Close

// "Quit Brantlow? 3 transfers are still running."
QString quitQuestion(int runningTransfers);
// "Disconnect? 3 transfers are still running."
QString disconnectQuestion(int runningTransfers);

// "Serving ~/TFTP on all addresses, UDP port 69": the folder served, with
// the home folder written ~, the address served ("::" and "0.0.0.0" are
// every address) and the port.
QString servingText(const QString& root, const QString& home, const QString& address, uint16_t port,
                    bool ipv4Only = false);
// RootDirectory: the folder served, empty while none is chosen.
QString servedRoot();
// The folder the window proposes to serve when none is chosen: ~/TFTP.
QString proposedRoot();

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Posts the creation of the transfer list, which then posts the start of
  // the server, so that the server only starts once the list exists.
  explicit MainWindow(QSize size, QWidget* parent = nullptr);

  const Templates& templates() const { return templates_; }
  MonitorView* monitorView() const { return monitor_; }
  RefusalLog* refusalLog() const { return log_; }
  QDockWidget* logPane() const { return logPane_; }
  QMenu* fileMenu() const { return fileMenu_; }
  QMenu* functionsMenu() const { return functionsMenu_; }
  QMenu* helpMenu() const { return helpMenu_; }
  QAction* action(int command) const;
  // What the status bar says of the server, whatever tips show beside it;
  // and the tip or refusal shown beside it, empty when none is.
  QString serverStateText() const;
  QString statusMessage() const;
  // This run's --port, --root and --address, which the sheet marks as held
  // for this run only.
  void setCommandLine(const CommandLine& commandLine) {
    commandLine_ = commandLine;
    addressForThisRun_ = commandLine.address.has_value();
  }
  // The sheet while it is open, else null.
  PropertiesSheet* propertiesSheet() const;
  // The Statistics box while it is open, else null.
  StatisticsBox* statisticsBox() const;
  int runningTransfers() const;

  void runCommand(int command);
  // Ends the program without asking: a termination signal, a logout. The
  // window goes at once; the save and the stop follow once the loop ends.
  void quitNow();
  // Another copy asked this one to come to the front.
  void bringToFront();

  // The place, size and list layout to keep for the next run; applied from
  // the last run's (the list's part once the list exists).
  WindowPlacement placement() const;
  void applyPlacement(const WindowPlacement& placement);

 signals:
  // Close (asked first while transfers run), or a termination: the program ends.
  void quitRequested();
  // Just before each start of the server from this window.
  void serverStarting();
  // After each start, stop or restart, once the status bar tells the outcome.
  void serverStateReported();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createActions();
  void createMenus();
  void createToolBar();
  void createStatusBar();
  void createLogPane();
  void updateConnectMenu();
  void createMonitor();
  void startServerAndReport();
  // Asks which folder to serve while none is set, and stores the answer;
  // false when the user chose none.
  bool chooseRoot();
  enum class FailureBox { Show, None };
  void reportServerState(FailureBox box);
  // Opens the sheet, or brings the open one to the front, at the field of
  // `setting` when one is named.
  void properties(const char16_t* setting = nullptr);
  void applyEdited(const PropertiesSheet& sheet);
  ServerSettings shownSettings() const;
  std::vector<RunValue> runValues() const;
  void showStatusMessage(const QString& text, int ms);
  void fitStatusBar();
  void showStatistics();
  // True when the user agreed, or nothing runs.
  bool confirmQuit();
  bool confirmDisconnect();
  bool confirmWhileRunning(const QString& question, const char* boxName, const char* consequence, const char* button);
  void showRefusal(const Refusal& refusal);

  Templates templates_;
  MonitorView* monitor_ = nullptr;
  RefusalLog* log_ = nullptr;
  QDockWidget* logPane_ = nullptr;
  ElidedLabel* serverState_ = nullptr;
  ElidedLabel* message_ = nullptr;
  QTimer messageTimer_;
  CommandLine commandLine_;
  bool addressForThisRun_ = false;  // --address still serves
  QPointer<PropertiesSheet> sheet_;
  QPointer<StatisticsBox> statistics_;
  QMenu* fileMenu_ = nullptr;
  QMenu* functionsMenu_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  std::map<int, QAction*> actions_;
  WindowPlacement pendingPlacement_;
  bool placementPending_ = false;
  WindowPlacement placementAtQuit_;
  bool quitting_ = false;
};

}  // namespace brantlow
