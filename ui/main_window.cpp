#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <cstring>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "server/lifecycle.h"
#include "settings/settings.h"
#include "ui/data_files.h"
#include "ui/help_viewer.h"
#include "ui/info_boxes.h"
#include "ui/monitor_view.h"
#include "ui/properties_sheet.h"

namespace brantlow {

namespace {

QIcon programIcon() {
  QIcon icon;
  std::string large = findDataFile("icons/brantlow.svg");
  std::string small = findDataFile("icons/brantlow-small.svg");
  if (!large.empty()) icon.addFile(QString::fromStdString(large));
  if (!small.empty()) icon.addFile(QString::fromStdString(small), QSize(16, 16));
  return icon;
}

}  // namespace

Templates chooseTemplates(int clientWidth) {
  if (clientWidth >= kNarrowClientWidth) return {kWideMonitorTemplate, kWidePropertiesTemplate};
  return {kNarrowMonitorTemplate, kNarrowPropertiesTemplate};
}

QSize mainWindowSize(const QScreen* screen) {
  if (screen == nullptr) return {640, 480 - kInputPanelHeight};
  QRect available = screen->availableGeometry();
  return {available.width(), available.height() - kInputPanelHeight};
}

MainWindow::MainWindow(QSize size, QWidget* parent) : QMainWindow(parent) {
  setObjectName("MainWindow");
  setWindowTitle("Brantlow");
  setWindowIcon(programIcon());
  createActions();
  createMenus();
  createToolBar();
  createStatusBar();
  resize(size);
  templates_ = chooseTemplates(width());
  QMetaObject::invokeMethod(this, &MainWindow::createMonitor, Qt::QueuedConnection);
}

void MainWindow::createActions() {
  struct ActionRow {
    int command;
    const char* text;
    QStyle::StandardPixmap icon;  // 0: none
    const char* themeIcon;
  };
  static constexpr ActionRow kActions[] = {
      {kAboutCommand, "About Brantlow", QStyle::StandardPixmap(0), nullptr},
      {kConnectCommand, "Connect", QStyle::StandardPixmap(0), nullptr},
      {kDisconnectCommand, "Disconnect", QStyle::StandardPixmap(0), nullptr},
      {kCloseCommand, "Close", QStyle::StandardPixmap(0), nullptr},
      {kPropertiesCommand, "Properties", QStyle::SP_FileDialogInfoView, "document-properties"},
      {kStatisticsCommand, "Statistics", QStyle::SP_FileDialogDetailedView, "view-list-details"},
      {kHelpCommand, "Help", QStyle::StandardPixmap(0), nullptr},
  };
  for (const ActionRow& row : kActions) {
    auto* action = new QAction(row.text, this);
    action->setData(row.command);
    if (row.themeIcon != nullptr) {
      action->setIcon(QIcon::fromTheme(row.themeIcon, style()->standardIcon(row.icon)));
      action->setToolTip(row.text);
    }
    connect(action, &QAction::triggered, this, [this, command = row.command] { runCommand(command); });
    actions_[row.command] = action;
  }
  // Help has no menu item: F1 anywhere in the window.
  QAction* help = actions_[kHelpCommand];
  help->setShortcut(QKeySequence::HelpContents);
  help->setShortcutContext(Qt::WindowShortcut);
  addAction(help);
}

void MainWindow::createMenus() {
  fileMenu_ = menuBar()->addMenu("File");
  fileMenu_->setObjectName("FileMenu");
  fileMenu_->addAction(actions_[kAboutCommand]);
  fileMenu_->addSeparator();
  fileMenu_->addAction(actions_[kConnectCommand]);
  fileMenu_->addAction(actions_[kDisconnectCommand]);
  fileMenu_->addSeparator();
  fileMenu_->addAction(actions_[kCloseCommand]);
  connect(fileMenu_, &QMenu::aboutToShow, this, &MainWindow::updateConnectMenu);

  functionsMenu_ = menuBar()->addMenu("Functions");
  functionsMenu_->setObjectName("FunctionsMenu");
  functionsMenu_->addAction(actions_[kPropertiesCommand]);
  functionsMenu_->addAction(actions_[kStatisticsCommand]);
}

void MainWindow::createToolBar() {
  QToolBar* tools = addToolBar("Tools");
  tools->setObjectName("ToolBar");
  tools->setMovable(false);
  tools->setFloatable(false);
  tools->setToolButtonStyle(Qt::ToolButtonIconOnly);
  tools->addAction(actions_[kPropertiesCommand]);
  tools->addAction(actions_[kStatisticsCommand]);
}

void MainWindow::createStatusBar() { statusBar()->setObjectName("StatusBar"); }

QAction* MainWindow::action(int command) const {
  auto found = actions_.find(command);
  return found != actions_.end() ? found->second : nullptr;
}

void MainWindow::updateConnectMenu() {
  const bool running = serverRunning();
  actions_[kConnectCommand]->setEnabled(!running);
  actions_[kDisconnectCommand]->setEnabled(running);
}

void MainWindow::runCommand(int command) {
  switch (command) {
    case kConnectCommand:
      startServerAndReport();
      break;
    case kDisconnectCommand:
      stopServer();
      reportServerState();
      break;
    case kCloseCommand:
      emit quitRequested();
      break;
    case kPropertiesCommand:
      properties();
      break;
    case kStatisticsCommand:
      showStatistics(this);
      break;
    case kHelpCommand:
      showHelp();
      break;
    case kAboutCommand:
      showAbout(this);
      break;
    default:
      break;
  }
}

void MainWindow::properties() {
  setWindowTitle("Properties");
  // The settings are written only on this thread, so reading them needs no lock.
  std::optional<ServerSettings> edited = showProperties(this, templates_.properties, serverSettings(),
                                                        [] { showHelpFile(kPropertiesHelpFile); });
  const bool restarted = edited.has_value() && applySettings(*edited);
  setWindowTitle("Brantlow");
  if (restarted) reportServerState();
}

void MainWindow::createMonitor() {
  monitor_ = new MonitorDialog(templates_.monitor, this);
  setCentralWidget(monitor_);
  connect(monitor_, &MonitorDialog::cancelRequested, this, &MainWindow::quitRequested);
  monitor_->list()->setFocus();
  QMetaObject::invokeMethod(this, &MainWindow::startServerAndReport, Qt::QueuedConnection);
}

void MainWindow::startServerAndReport() {
  emit serverStarting();
  startServer();
  reportServerState();
}

void MainWindow::reportServerState() {
  StartFailure failure = lastStartFailure();
  if (serverRunning()) {
    statusBar()->showMessage(QStringLiteral("Serving UDP port %1").arg(serverBoundPort()));
  } else if (failure.text.empty()) {
    statusBar()->showMessage("Stopped");
  } else {
    QString text = QString::fromStdString(failure.text).trimmed();
    if (failure.error != 0) text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(failure.error)));
    statusBar()->showMessage(text);
  }
  emit serverStateReported();
}

void MainWindow::bringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  emit quitRequested();
}

}  // namespace brantlow

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, under Qt's text, and D-Bus, under a real desktop session, keep
// what they allocated until the process ends; that is not a leak of ours,
// and the leak check must not fail a window that closed in good order.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif
