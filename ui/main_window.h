// The main window: menus, tool bar and status bar around the transfer list.
#pragma once

#include <QMainWindow>
#include <QSize>
#include <map>

class QAction;
class QMenu;
class QScreen;

namespace brantlow {

class MonitorDialog;

enum Command : int {
  kConnectCommand = 101,
  kDisconnectCommand = 102,
  kCloseCommand = 109,
  kPropertiesCommand = 200,
  kStatisticsCommand = 201,
  kHelpCommand = 300,
  kAboutCommand = 301,
};

inline constexpr int kNarrowClientWidth = 300;  // below this, the narrow templates
inline constexpr int kInputPanelHeight = 26;    // the strip the input panel leaves when down

struct Templates {
  int monitor;     // 103 or 203
  int properties;  // 109 or 209
};
Templates chooseTemplates(int clientWidth);

// The available desktop, less the strip of the input panel, which on a
// desktop is always down.
QSize mainWindowSize(const QScreen* screen);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Posts the creation of the transfer list, which then posts the start of
  // the server, so that the server only starts once the list exists.
  explicit MainWindow(QSize size, QWidget* parent = nullptr);

  const Templates& templates() const { return templates_; }
  MonitorDialog* monitorDialog() const { return monitor_; }
  QMenu* fileMenu() const { return fileMenu_; }
  QMenu* functionsMenu() const { return functionsMenu_; }
  QAction* action(int command) const;

  void runCommand(int command);
  // Another copy asked this one to come to the front.
  void bringToFront();

 signals:
  // Close, Escape in the list, or the window closed: the program ends.
  void quitRequested();
  // Just before each start of the server from this window.
  void serverStarting();
  // After each start, stop or restart, once the status bar tells the outcome.
  void serverStateReported();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void createActions();
  void createMenus();
  void createToolBar();
  void createStatusBar();
  void updateConnectMenu();
  void createMonitor();
  void startServerAndReport();
  void reportServerState();
  void properties();

  Templates templates_;
  MonitorDialog* monitor_ = nullptr;
  QMenu* fileMenu_ = nullptr;
  QMenu* functionsMenu_ = nullptr;
  std::map<int, QAction*> actions_;
};

}  // namespace brantlow
