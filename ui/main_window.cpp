#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <cerrno>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "server/lifecycle.h"
#include "settings/settings.h"
#include "ui/data_files.h"
#include "ui/elided_label.h"
#include "ui/help_viewer.h"
#include "ui/info_boxes.h"
#include "ui/monitor_view.h"
#include "ui/open_folder.h"
#include "ui/posting.h"
#include "ui/properties_sheet.h"
#include "ui/refusal_log.h"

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

// The desktop's icon theme first; the program's own drawing where the theme
// has none.
QIcon actionIcon(const char* themeName, const char* ownName) {
  return QIcon::fromTheme(themeName, QIcon(QStringLiteral(":/icons/actions/%1.svg").arg(ownName)));
}

}  // namespace

Templates chooseTemplates(int clientWidth) {
  if (clientWidth >= kNarrowClientWidth) return {kWideMonitorTemplate, kWidePropertiesTemplate};
  return {kNarrowMonitorTemplate, kNarrowPropertiesTemplate};
}

int propertiesTemplateFor(const Templates& templates, int screenWidth) {
  return screenWidth > 0 && screenWidth < kNarrowScreenWidth ? kNarrowPropertiesTemplate : templates.properties;
}

const QKeySequence kQuitKey(Qt::CTRL | Qt::Key_Q);

QString servingText(const QString& root, const QString& home, const QString& address, uint16_t port, bool ipv4Only) {
  QString folder = root;
  if (!home.isEmpty() && home != "/" && (root == home || root.startsWith(home + "/")))
    folder = "~" + root.mid(home.size());
  const bool every = address.isEmpty() || address == "::" || address == "0.0.0.0";
  const QString where =
      every ? (ipv4Only ? QStringLiteral("all IPv4 addresses") : QStringLiteral("all addresses")) : address;
  return QStringLiteral("Serving %1 on %2, UDP port %3").arg(folder, where).arg(port);
}

QString servedRoot() { return QString::fromStdString(rootDirectoryUtf8(serverSettings())); }

QString proposedRoot() { return QDir(QDir::homePath()).filePath("TFTP"); }

namespace {

QString stillRunning(int runningTransfers) {
  return runningTransfers == 1 ? QStringLiteral("1 transfer is still running.")
                               : QStringLiteral("%1 transfers are still running.").arg(runningTransfers);
}

}  // namespace

QString quitQuestion(int runningTransfers) { return "Quit Brantlow? " + stillRunning(runningTransfers); }

QString disconnectQuestion(int runningTransfers) { return "Disconnect? " + stillRunning(runningTransfers); }

MainWindow::MainWindow(QSize size, QWidget* parent) : QMainWindow(parent) {
  setObjectName("MainWindow");
  // The title stays the program's name: dialogs carry their own.
  setWindowTitle("Brantlow");
  setWindowIcon(programIcon());
  createActions();
  createMenus();
  createToolBar();
  createStatusBar();
  createLogPane();
  resize(size);
  templates_ = chooseTemplates(width());
  postTo(this, [this] { createMonitor(); });
}

void MainWindow::createActions() {
  struct ActionRow {
    int command;
    const char* text;
    const char* tip;
    QKeySequence::StandardKey key;  // UnknownKey: none
    const char* themeIcon;          // with the program's own drawing of the same name, or none
    const char* ownIcon;
  };
  static constexpr ActionRow kActions[] = {
      {kConnectCommand, "&Connect", "Start the server on its port", QKeySequence::UnknownKey, "network-connect",
       "connect"},
      {kDisconnectCommand, "&Disconnect", "Stop the server: no request is answered", QKeySequence::UnknownKey,
       "network-disconnect", "disconnect"},
      {kOpenRootCommand, "Open &Root Folder", "Show the folder the server serves in the file manager",
       QKeySequence::UnknownKey, "folder-open", nullptr},
      {kCloseCommand, "Cl&ose", "Save the settings, stop the server and end Brantlow", QKeySequence::Quit, nullptr,
       nullptr},
      {kPropertiesCommand, "&Properties...", "Edit the server's settings", QKeySequence::UnknownKey,
       "document-properties", "properties"},
      {kStatisticsCommand, "&Statistics...", "This computer's address and the totals of the transfers",
       QKeySequence::UnknownKey, "view-statistics", "statistics"},
      {kHelpCommand, "&Contents", "Open Brantlow's help", QKeySequence::HelpContents, "help-contents", nullptr},
      {kAboutCommand, "&About Brantlow...", "Brantlow's version and licence", QKeySequence::UnknownKey, "help-about",
       nullptr},
  };
  for (const ActionRow& row : kActions) {
    auto* action = new QAction(row.text, this);
    action->setData(row.command);
    action->setStatusTip(row.tip);
    if (row.ownIcon != nullptr) {
      action->setIcon(actionIcon(row.themeIcon, row.ownIcon));
    } else if (row.themeIcon != nullptr) {
      action->setIcon(QIcon::fromTheme(row.themeIcon));
    }
    // The tool bar's tips read as the menus do, without the marks.
    action->setToolTip(QString(row.text).remove('&').remove("..."));
    if (row.key != QKeySequence::UnknownKey) {
      QList<QKeySequence> keys = QKeySequence::keyBindings(row.key);
      // Ctrl+Q ends a program on every Linux desktop, whatever the style's scheme says.
      if (row.key == QKeySequence::Quit && !keys.contains(kQuitKey)) keys.prepend(kQuitKey);
      action->setShortcuts(keys);
      action->setShortcutContext(Qt::WindowShortcut);
    }
    connect(action, &QAction::triggered, this, [this, command = row.command] { runCommand(command); });
    actions_[row.command] = action;
    // Shortcuts work with the menus closed.
    addAction(action);
  }
}

void MainWindow::createMenus() {
  fileMenu_ = menuBar()->addMenu("&File");
  fileMenu_->setObjectName("FileMenu");
  fileMenu_->addAction(actions_[kConnectCommand]);
  fileMenu_->addAction(actions_[kDisconnectCommand]);
  fileMenu_->addSeparator();
  fileMenu_->addAction(actions_[kOpenRootCommand]);
  fileMenu_->addSeparator();
  fileMenu_->addAction(actions_[kCloseCommand]);
  connect(fileMenu_, &QMenu::aboutToShow, this, &MainWindow::updateConnectMenu);

  functionsMenu_ = menuBar()->addMenu("F&unctions");
  functionsMenu_->setObjectName("FunctionsMenu");
  functionsMenu_->addAction(actions_[kPropertiesCommand]);
  functionsMenu_->addAction(actions_[kStatisticsCommand]);
  // The Log item comes with its pane (createLogPane).

  helpMenu_ = menuBar()->addMenu("&Help");
  helpMenu_->setObjectName("HelpMenu");
  helpMenu_->addAction(actions_[kHelpCommand]);
  helpMenu_->addSeparator();
  helpMenu_->addAction(actions_[kAboutCommand]);
}

void MainWindow::createToolBar() {
  QToolBar* tools = addToolBar("Tools");
  tools->setObjectName("ToolBar");
  tools->setMovable(false);
  tools->setFloatable(false);
  // Text beside or below the icons where the desktop's style wants it.
  tools->setToolButtonStyle(Qt::ToolButtonFollowStyle);
  tools->addAction(actions_[kConnectCommand]);
  tools->addAction(actions_[kDisconnectCommand]);
  tools->addSeparator();
  tools->addAction(actions_[kPropertiesCommand]);
  tools->addAction(actions_[kStatisticsCommand]);
}

void MainWindow::createStatusBar() {
  statusBar()->setObjectName("StatusBar");
  // Tips and refusals on the left, each cut short before it reaches the
  // server's state; the state on the right, a permanent part, so that they
  // never wipe it. Both yield room rather than widen the window.
  // While both show, the state has at most half the bar.
  message_ = new ElidedLabel(this);
  message_->setObjectName("StatusMessage");
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  message_->setContentsMargins(0, 0, fontMetrics().averageCharWidth() * 2, 0);
  message_->hide();
  statusBar()->addWidget(message_, 1);
  serverState_ = new ElidedLabel(this);
  serverState_->setObjectName("ServerState");
  statusBar()->addPermanentWidget(serverState_);
  statusBar()->installEventFilter(this);
  messageTimer_.setSingleShot(true);
  connect(&messageTimer_, &QTimer::timeout, this, [this] { showStatusMessage({}, 0); });
}

void MainWindow::showStatusMessage(const QString& text, int ms) {
  message_->setFullText(text);
  message_->setVisible(!text.isEmpty());
  fitStatusBar();
  if (ms > 0 && !text.isEmpty()) {
    messageTimer_.start(ms);
  } else {
    messageTimer_.stop();
  }
}

QString MainWindow::statusMessage() const { return message_->fullText(); }

void MainWindow::fitStatusBar() {
  serverState_->setMaximumWidth(message_->isVisible() ? std::max(statusBar()->width() / 2, 1) : QWIDGETSIZE_MAX);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == statusBar() && event->type() == QEvent::Resize) fitStatusBar();
  return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::event(QEvent* event) {
  // Menu and tool tips go to the status bar's own label, which keeps clear
  // of the server's state, rather than over the whole bar.
  if (event->type() == QEvent::StatusTip) {
    showStatusMessage(static_cast<QStatusTipEvent*>(event)->tip(), 0);
    return true;
  }
  return QMainWindow::event(event);
}

void MainWindow::createLogPane() {
  log_ = new RefusalLog(this);
  logPane_ = new QDockWidget("Log", this);
  logPane_->setObjectName("LogPane");
  logPane_->setWidget(log_);
  logPane_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
  addDockWidget(Qt::BottomDockWidgetArea, logPane_);
  logPane_->hide();
  QAction* toggle = logPane_->toggleViewAction();
  toggle->setText("&Log");
  toggle->setData(kLogCommand);
  toggle->setStatusTip("Show or hide the requests the server refused, and why");
  actions_[kLogCommand] = toggle;
  functionsMenu_->addSeparator();
  functionsMenu_->addAction(toggle);
  connect(log_, &RefusalLog::refused, this, &MainWindow::showRefusal);
}

void MainWindow::showRefusal(const Refusal& refusal) { showStatusMessage(refusalSummary(refusal), kRefusalMessageMs); }

PropertiesSheet* MainWindow::propertiesSheet() const { return sheet_; }

StatisticsBox* MainWindow::statisticsBox() const { return statistics_; }

QAction* MainWindow::action(int command) const {
  auto found = actions_.find(command);
  return found != actions_.end() ? found->second : nullptr;
}

QString MainWindow::serverStateText() const { return serverState_->fullText(); }

int MainWindow::runningTransfers() const {
  if (monitor_ == nullptr) return 0;
  monitor_->catchUp();
  int running = 0;
  for (int row = 0; row < monitor_->model()->rowCount(); ++row) running += monitor_->model()->running(row) ? 1 : 0;
  return running;
}

void MainWindow::updateConnectMenu() {
  const bool running = serverRunning();
  actions_[kConnectCommand]->setEnabled(!running);
  actions_[kDisconnectCommand]->setEnabled(running);
  actions_[kOpenRootCommand]->setEnabled(!servedRoot().isEmpty());
}

void MainWindow::runCommand(int command) {
  switch (command) {
    case kConnectCommand:
      startServerAndReport();
      break;
    case kDisconnectCommand:
      if (!confirmDisconnect()) break;
      stopServer();
      reportServerState(FailureBox::None);
      break;
    case kOpenRootCommand:
      if (!servedRoot().isEmpty()) openFolder(this, servedRoot());
      break;
    case kCloseCommand:
      if (confirmQuit()) quitNow();
      break;
    case kPropertiesCommand:
      properties();
      break;
    case kStatisticsCommand:
      showStatistics();
      break;
    case kClearFinishedCommand:
      if (monitor_ != nullptr) monitor_->clearFinishedAction()->trigger();
      break;
    case kLogCommand:
      logPane_->setVisible(!logPane_->isVisible());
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

bool MainWindow::confirmQuit() {
  return confirmWhileRunning(quitQuestion(runningTransfers()), "QuitQuestion", "Quitting", "&Quit");
}

bool MainWindow::confirmDisconnect() {
  return confirmWhileRunning(disconnectQuestion(runningTransfers()), "DisconnectQuestion", "Disconnecting",
                             "&Disconnect");
}

bool MainWindow::confirmWhileRunning(const QString& question, const char* boxName, const char* consequence,
                                     const char* button) {
  if (runningTransfers() == 0) return true;
  QMessageBox box(QMessageBox::Question, "Brantlow", question, QMessageBox::NoButton, this);
  box.setObjectName(boxName);
  box.setInformativeText(
      QStringLiteral("%1 stops them; their clients are told that the server stopped.").arg(consequence));
  QPushButton* agree = box.addButton(button, QMessageBox::AcceptRole);
  box.setDefaultButton(box.addButton(QMessageBox::Cancel));
  box.exec();
  return box.clickedButton() == agree;
}

void MainWindow::quitNow() {
  placementAtQuit_ = placement();
  quitting_ = true;
  // Gone from the screen at once, while the settings are saved and the
  // transfers cut after the loop.
  hide();
  emit quitRequested();
}

namespace {

// The field a failed start points at, or none.
const char16_t* faultyField(const StartFailure& failure) {
  if (failure.setting == StartFailure::Setting::RootDirectory) return u"RootDirectory";
  if (failure.setting == StartFailure::Setting::AllowedClients) return u"AllowedClients";
  if (failure.setting == StartFailure::Setting::RemapFile) return u"RemapFile";
  switch (failure.error) {
    case EADDRINUSE:
    case EACCES:
    case EPERM:
      return u"ServerPort";
    case EADDRNOTAVAIL:
    case EINVAL:
      return failure.address.empty() ? nullptr : u"ServerAddress";
    default:
      return nullptr;
  }
}

}  // namespace

ServerSettings MainWindow::shownSettings() const {
  // The settings are written only on this thread, so reading them needs no lock.
  ServerSettings shown = serverSettings();
  // A --address of this run is what the server serves on, so it is what the
  // field shows.
  if (addressForThisRun_) setServerAddressUtf8(shown, *commandLine_.address);
  return shown;
}

std::vector<RunValue> MainWindow::runValues() const {
  const ServerSettings& settings = serverSettings();
  std::vector<RunValue> values;
  // As the shutdown decides what to save: a value is this run's until changed.
  if (commandLine_.port && settings.ServerPort == *commandLine_.port) values.push_back({u"ServerPort", "--port"});
  if (commandLine_.root) {
    ServerSettings given;
    setRootDirectoryUtf8(given, *commandLine_.root);
    if (rootDirectoryText(given) == rootDirectoryText(settings)) values.push_back({u"RootDirectory", "--root"});
  }
  if (addressForThisRun_) values.push_back({u"ServerAddress", "--address"});
  if (commandLine_.readOnly && settings.AllowUploads == 0) values.push_back({u"AllowUploads", "--read-only"});
  return values;
}

void MainWindow::properties(const char16_t* setting) {
  // One sheet: asked again, the open one comes to the front.
  if (sheet_ != nullptr) {
    if (setting != nullptr) sheet_->showSetting(setting);
    sheet_->raise();
    sheet_->activateWindow();
    return;
  }
  const QScreen* shown = screen();
  const QSize frame = frameGeometry().size() - size();
  const QSize room = shown != nullptr ? shown->availableGeometry().size() - frame : QSize();
  const int templateId = propertiesTemplateFor(templates_, shown != nullptr ? shown->availableGeometry().width() : 0);
  PropertiesSheet sheet(
      templateId, shownSettings(), [] { showHelpFile(kPropertiesHelpFile); }, this, room, runValues());
  // Modal to this window only, so that help stays usable.
  sheet.setWindowModality(Qt::WindowModal);
  connect(&sheet, &PropertiesSheet::applyRequested, this, [this, &sheet] {
    applyEdited(sheet);
    sheet.setShown(shownSettings());
    std::vector<std::u16string> still;
    for (const RunValue& value : runValues()) still.push_back(value.setting);
    sheet.setForThisRun(still);
  });
  if (setting != nullptr) sheet.showSetting(setting);
  sheet_ = &sheet;
  const bool accepted = sheet.exec() == QDialog::Accepted;
  sheet_ = nullptr;
  if (accepted) applyEdited(sheet);
}

void MainWindow::applyEdited(const PropertiesSheet& sheet) {
  // Only what was changed in the sheet, over what is in force now.
  const ServerSettings edited = sheet.editedOver(serverSettings());
  bool restart = false;
  if (addressForThisRun_ && sheet.changed(u"ServerAddress")) {
    // The address typed takes the place of this run's --address, and is saved.
    setServerAddressOverride(nullptr);
    addressForThisRun_ = false;
    restart = !needsRestart(serverSettings(), edited);
  }
  bool restarted = applySettings(edited);
  if (restart) {
    restartServer();
    restarted = true;
  }
  if (restarted) reportServerState(FailureBox::Show);
}

void MainWindow::showStatistics() {
  // One box, brought to the front when asked for again.
  if (statistics_ == nullptr) {
    statistics_ = new StatisticsBox(this);
    connect(this, &MainWindow::serverStateReported, statistics_, &StatisticsBox::renewHost);
  }
  statistics_->show();
  statistics_->raise();
  statistics_->activateWindow();
}

void MainWindow::createMonitor() {
  monitor_ = new MonitorView(templates_.monitor, this);
  setCentralWidget(monitor_);
  if (placementPending_) {
    monitor_->setColumnWidths(pendingPlacement_.columnWidths);
    monitor_->sortBy(pendingPlacement_.sortColumn, pendingPlacement_.sortOrder);
    placementPending_ = false;
  }
  monitor_->setRoot(servedRoot());
  // Clearing the list is a command of the window too, beside the Log.
  QAction* clear = monitor_->clearFinishedAction();
  clear->setData(kClearFinishedCommand);
  actions_[kClearFinishedCommand] = clear;
  functionsMenu_->addAction(clear);
  monitor_->list()->setFocus();
  postTo(this, [this] { startServerAndReport(); });
}

void MainWindow::startServerAndReport() {
  // Without a folder the engine does not start; declined, it says why in
  // the status bar, and the next Connect asks again.
  if (servedRoot().isEmpty() && !chooseRoot()) {
    startServer();
    reportServerState(FailureBox::None);
    return;
  }
  emit serverStarting();
  startServer();
  reportServerState(FailureBox::Show);
}

bool MainWindow::chooseRoot() {
  const QString proposed = proposedRoot();
  QMessageBox box(QMessageBox::Question, "Brantlow", "Which folder should Brantlow serve?", QMessageBox::NoButton,
                  this);
  box.setObjectName("RootQuestion");
  box.setInformativeText(QStringLiteral("No folder is set to serve. Brantlow proposes %1, made for it if it does not "
                                        "exist. Every client that may reach this computer can read the files in it.")
                             .arg(QDir::toNativeSeparators(proposed)));
  QPushButton* serveProposed = box.addButton("&Serve ~/" + QFileInfo(proposed).fileName(), QMessageBox::AcceptRole);
  QPushButton* choose = box.addButton("C&hoose...", QMessageBox::ActionRole);
  box.setDefaultButton(serveProposed);
  box.setEscapeButton(box.addButton(QMessageBox::Cancel));
  box.exec();
  QString folder;
  if (box.clickedButton() == serveProposed) {
    // Made readable to all, as a TFTP folder usually is, whatever the umask;
    // a folder that is there already keeps its mode.
    constexpr QFile::Permissions kMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!QFileInfo(proposed).isDir() && (!QDir().mkpath(proposed) || !QFile::setPermissions(proposed, kMode))) {
      QMessageBox::warning(this, "Brantlow", QStringLiteral("The folder %1 could not be made.").arg(proposed));
      return false;
    }
    folder = proposed;
  } else if (box.clickedButton() == choose) {
    folder = QFileDialog::getExistingDirectory(this, "Folder to Serve", QDir::homePath());
  }
  if (folder.isEmpty()) return false;
  // Stored as any setting is, and saved at the end.
  setRootDirectoryUtf8(serverSettings(), folder.toStdString());
  useSettings(serverSettings());
  return true;
}

void MainWindow::reportServerState(FailureBox box) {
  updateConnectMenu();
  const StartFailure failure = lastStartFailure();
  QString advice;
  QString reason;
  if (monitor_ != nullptr) monitor_->setRoot(servedRoot());
  if (serverRunning()) {
    serverState_->setFullText(servingText(servedRoot(), QDir::homePath(), QString::fromStdString(serverBoundAddress()),
                                          serverBoundPort(), servingIpv4Only()));
    serverState_->setPlainTip({});
  } else if (failure.text.empty()) {
    serverState_->setFullText("Stopped");
    serverState_->setPlainTip({});
  } else {
    advice = QString::fromStdString(startFailureAdvice(failure, serverSettings(), Face::Window));
    reason = QString::fromStdString(startFailureReason(failure));
    // The status bar keeps what went wrong; the box says what to do.
    serverState_->setFullText("Not serving: " + advice.left(advice.indexOf(". ")));
    serverState_->setPlainTip(reason);
  }
  emit serverStateReported();
  if (box == FailureBox::None || serverRunning() || failure.text.empty()) return;

  auto* message = new QMessageBox(QMessageBox::Warning, "Brantlow", advice, QMessageBox::Ok, this);
  message->setObjectName("StartFailure");
  message->setInformativeText(reason);
  QPushButton* properties = message->addButton("&Properties...", QMessageBox::ActionRole);
  const char16_t* field = faultyField(failure);
  message->setEscapeButton(QMessageBox::Ok);
  message->setAttribute(Qt::WA_DeleteOnClose);
  connect(message, &QMessageBox::buttonClicked, this, [this, properties, field](QAbstractButton* clicked) {
    if (clicked == properties) postTo(this, [this, field] { this->properties(field); });
  });
  // Not waited for: the window goes on while the box is read.
  message->open();
}

void MainWindow::bringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

WindowPlacement MainWindow::placement() const {
  // Taken as the program was asked to end, before the window went.
  if (quitting_) return placementAtQuit_;
  WindowPlacement placement;
  const QRect normal = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
  // The frame's corner, where a window manager puts a window it is asked to move.
  const QPoint frameOffset = geometry().topLeft() - frameGeometry().topLeft();
  placement.geometry = QRect(normal.topLeft() - frameOffset, normal.size());
  placement.maximized = isMaximized();
  if (monitor_ != nullptr) {
    placement.columnWidths = monitor_->columnWidths();
    placement.sortColumn = monitor_->sortColumn();
    placement.sortOrder = monitor_->sortOrder();
  } else {
    placement.columnWidths = pendingPlacement_.columnWidths;
    placement.sortColumn = pendingPlacement_.sortColumn;
    placement.sortOrder = pendingPlacement_.sortOrder;
  }
  placement.logShown = !logPane_->isHidden();
  return placement;
}

void MainWindow::applyPlacement(const WindowPlacement& placement) {
  const QRect geometry = placedGeometry(placement, screen());
  resize(geometry.size());
  move(geometry.topLeft());
  if (placement.maximized) setWindowState(windowState() | Qt::WindowMaximized);
  logPane_->setVisible(placement.logShown);
  pendingPlacement_ = placement;
  if (monitor_ != nullptr) {
    monitor_->setColumnWidths(placement.columnWidths);
    monitor_->sortBy(placement.sortColumn, placement.sortOrder);
  } else {
    placementPending_ = true;
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The title bar's close button asks as Close does.
  if (!quitting_ && !confirmQuit()) {
    event->ignore();
    return;
  }
  event->accept();
  quitNow();
}

}  // namespace brantlow

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, under Qt's text, and D-Bus, under a real desktop session, keep
// what they allocated until the process ends; that is not a leak of ours,
// and the leak check must not fail a window that closed in good order.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif
