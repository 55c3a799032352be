// The main window over a real engine on loopback: menus, templates, the
// start order, the transfer list, help, Statistics, About and the ways out.

#include <QAction>
#include <QScreen>
#include <QUrl>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTreeView>
#include <memory>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/engine.h"
#include "platform/address.h"
#include "settings/settings.h"
#include "ui/properties_sheet.h"
#include "ui/help_viewer.h"
#include "ui/info_boxes.h"
#include "ui/monitor_view.h"
#include "tests/support/tftp_peer.h"
#include "tests/ui/ui_support.h"

namespace brantlow::test {
namespace {

using MainWindowTest = WindowTest;

// Where the desktop would be sent to show a folder.
class UrlCatcherForRoot : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

void openAndClose(QMenu* menu) {
  menu->popup(QPoint(0, 0));
  waitFor([menu] { return menu->isVisible(); }, 2000);
  menu->hide();
}

TEST_F(MainWindowTest, ConnectAndDisconnectAreGrayedAsTheServerRuns) {
  MainWindow& window = openWindow();
  QAction* connectItem = window.action(kConnectCommand);
  QAction* disconnectItem = window.action(kDisconnectCommand);

  openAndClose(window.fileMenu());
  EXPECT_FALSE(connectItem->isEnabled());
  EXPECT_TRUE(disconnectItem->isEnabled());

  // The tool bar carries both: they follow the server at once, not only
  // when the File menu opens.
  disconnectItem->trigger();
  EXPECT_FALSE(serverRunning());
  EXPECT_TRUE(connectItem->isEnabled());
  EXPECT_FALSE(disconnectItem->isEnabled());
  openAndClose(window.functionsMenu());
  // Clearing rows follows the list, not the server.
  for (QAction* item : window.functionsMenu()->actions()) {
    if (item->data().toInt() != kClearFinishedCommand) {
      EXPECT_TRUE(item->isEnabled()) << item->text().toStdString();
    }
  }
  openAndClose(window.fileMenu());
  EXPECT_TRUE(connectItem->isEnabled());
  EXPECT_FALSE(disconnectItem->isEnabled());

  connectItem->trigger();
  EXPECT_TRUE(serverRunning());
  EXPECT_FALSE(connectItem->isEnabled());
  EXPECT_TRUE(disconnectItem->isEnabled());
}

TEST_F(MainWindowTest, MenusHoldTheirCommandsWithMnemonicsAndShortcuts) {
  MainWindow& window = openWindow();
  auto commands = [](const QList<QAction*>& actions) {
    std::vector<std::pair<int, std::string>> items;
    for (QAction* item : actions) {
      items.emplace_back(item->isSeparator() ? 0 : item->data().toInt(), item->text().toStdString());
    }
    return items;
  };
  using Items = std::vector<std::pair<int, std::string>>;
  std::vector<std::string> bar;
  for (QAction* menu : window.menuBar()->actions()) bar.push_back(menu->text().toStdString());
  EXPECT_EQ(bar, (std::vector<std::string>{"&File", "F&unctions", "&Help"}));
  EXPECT_EQ(
      commands(window.fileMenu()->actions()),
      (Items{{101, "&Connect"}, {102, "&Disconnect"}, {0, ""}, {103, "Open &Root Folder"}, {0, ""}, {109, "Cl&ose"}}));
  EXPECT_EQ(
      commands(window.functionsMenu()->actions()),
      (Items{{200, "&Properties..."}, {201, "&Statistics..."}, {0, ""}, {202, "&Log"}, {203, "Clear &Finished Rows"}}));
  EXPECT_EQ(commands(window.helpMenu()->actions()), (Items{{300, "&Contents"}, {0, ""}, {301, "&About Brantlow..."}}));
  // Each menu's mnemonics are its own.
  for (QMenu* menu : {window.fileMenu(), window.functionsMenu(), window.helpMenu()}) {
    std::set<QChar> keys;
    for (QAction* item : menu->actions()) {
      if (item->isSeparator()) continue;
      const qsizetype mark = item->text().indexOf('&');
      ASSERT_GE(mark, 0) << item->text().toStdString();
      EXPECT_TRUE(keys.insert(item->text().at(mark + 1).toLower()).second) << item->text().toStdString();
    }
  }
  EXPECT_EQ(window.action(kCloseCommand)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(window.action(kHelpCommand)->shortcut(), QKeySequence(QKeySequence::HelpContents));

  // The tool bar: what the server does, then its settings and figures.
  auto* tools = window.findChild<QToolBar*>("ToolBar");
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(
      commands(tools->actions()),
      (Items{{101, "&Connect"}, {102, "&Disconnect"}, {0, ""}, {200, "&Properties..."}, {201, "&Statistics..."}}));
  EXPECT_EQ(tools->toolButtonStyle(), Qt::ToolButtonFollowStyle);
  for (int command : {kConnectCommand, kDisconnectCommand, kPropertiesCommand, kStatisticsCommand}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(window.action(command)->icon().isNull());
    EXPECT_FALSE(window.action(command)->statusTip().isEmpty());
  }
  EXPECT_EQ(window.action(kPropertiesCommand)->toolTip(), "Properties");
  EXPECT_EQ(window.action(kStatisticsCommand)->toolTip(), "Statistics");
  EXPECT_FALSE(window.windowIcon().isNull()) << "the program's icon was not found or not loaded";

  // Alt+F opens File.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_F, Qt::AltModifier);
  EXPECT_TRUE(waitFor([&window] { return window.fileMenu()->isVisible(); }, 2000));
  window.fileMenu()->hide();
}

TEST_F(MainWindowTest, TheStatusBarKeepsTheServersStateWhatEverTipShows) {
  MainWindow& window = openWindow();
  const QString serving = servingText(QString::fromStdString(root_.path().string()), QDir::homePath(),
                                      "::", serverBoundPort(), servingIpv4Only());
  EXPECT_EQ(window.serverStateText(), serving);
  // A menu item's tip, and then none, as the mouse moves over the menus.
  QStatusTipEvent tip("Edit the server's settings");
  QApplication::sendEvent(&window, &tip);
  QStatusTipEvent none(QString{});
  QApplication::sendEvent(&window, &none);
  EXPECT_EQ(window.serverStateText(), serving);
  EXPECT_TRUE(window.findChild<QLabel*>("ServerState")->isVisible());
  EXPECT_EQ(window.windowTitle(), "Brantlow");
}

TEST_F(MainWindowTest, ClientWidthChoosesTheTemplates) {
  struct Case {
    int width;
    int monitor;
    int properties;
    QAbstractItemView::SelectionMode selection;
  };
  const Case cases[] = {
      {300, 103, 109, QAbstractItemView::SingleSelection},
      {299, 203, 209, QAbstractItemView::ExtendedSelection},
      {1024, 103, 109, QAbstractItemView::SingleSelection},
      {240, 203, 209, QAbstractItemView::ExtendedSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    window_.reset();
    window_ = std::make_unique<MainWindow>(QSize(c.width, 320));
    window_->show();
    ASSERT_TRUE(waitFor([this] { return window_->monitorView() != nullptr; }));
    EXPECT_EQ(window_->width(), c.width);
    EXPECT_EQ(window_->templates().monitor, c.monitor);
    EXPECT_EQ(window_->templates().properties, c.properties);
    EXPECT_EQ(window_->monitorView()->list()->selectionMode(), c.selection);

    int sheetTemplate = 0;
    onNextModal([&sheetTemplate](QWidget* modal) {
      if (auto* sheet = qobject_cast<PropertiesSheet*>(modal)) sheetTemplate = sheet->templateId();
      modal->close();
    });
    window_->runCommand(kPropertiesCommand);
    EXPECT_EQ(sheetTemplate, c.properties);
  }
}

TEST_F(MainWindowTest, ServerStartsOnlyOnceTheListExists) {
  bool listFirst = false;
  int starts = 0;
  window_ = std::make_unique<MainWindow>(QSize(640, 480));
  QObject::connect(window_.get(), &MainWindow::serverStarting, [&] {
    ++starts;
    listFirst = window_->monitorView() != nullptr && TransferMonitor::instance().listExists();
  });
  // Both steps are posted: nothing has happened when the window is made.
  EXPECT_EQ(window_->monitorView(), nullptr);
  EXPECT_FALSE(serverRunning());
  window_->show();
  ASSERT_TRUE(waitFor([] { return serverRunning(); }));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(listFirst);
  EXPECT_EQ(window_->centralWidget(), window_->monitorView());
}

TEST_F(MainWindowTest, TransfersAppearAsRowsAndTheNewestIsScrolledIntoView) {
  MainWindow& window = openWindow({800, 240});
  root_.write("plain.txt", "line one\nline two\n");
  root_.write("data.bin", std::string(1000, 'x'));
  const uint16_t port = serverBoundPort();
  ASSERT_TRUE(download(port, "plain.txt", "netascii").ok);
  ASSERT_TRUE(upload(port, "up.bin", std::string(700, 'u')).ok);
  constexpr int kTransfers = 14;
  for (int i = 2; i < kTransfers; ++i) ASSERT_TRUE(download(port, "data.bin").ok);

  MonitorModel* model = window.monitorView()->model();
  ASSERT_TRUE(waitFor(
      [model] { return model->rowCount() == kTransfers && cell(model, kTransfers - 1, Status) == "Complete"; }));
  struct Expected {
    int row;
    const char* status;
    const char* mode;
    const char* bytes;
  };
  const Expected rows[] = {
      {0, "Complete", "Asc-Snd", ", 20 bytes"},
      {1, "Complete", "Bin-Rcv", ", 700 bytes"},
      {kTransfers - 1, "Complete", "Bin-Snd", ", 1000 bytes"},
  };
  for (const Expected& expected : rows) {
    SCOPED_TRACE(expected.row);
    EXPECT_EQ(cell(model, expected.row, Status), expected.status);
    EXPECT_EQ(cell(model, expected.row, ClientIp), "127.0.0.1");
    EXPECT_EQ(cell(model, expected.row, Mode), expected.mode);
    EXPECT_TRUE(cell(model, expected.row, Elapsed).endsWith(expected.bytes))
        << cell(model, expected.row, Elapsed).toStdString();
    EXPECT_FALSE(model->data(model->index(expected.row, kProgressColumn), MonitorModel::kProgressRole).isValid())
        << "a finished transfer shows no bar";
  }
  QTreeView* list = window.monitorView()->list();
  const QRect newest = list->visualRect(window.monitorView()->viewIndex(model->index(kTransfers - 1, 0)));
  EXPECT_TRUE(list->viewport()->rect().contains(newest)) << "the newest row is not fully visible";
  EXPECT_FALSE(
      list->viewport()->rect().intersects(list->visualRect(window.monitorView()->viewIndex(model->index(0, 0)))))
      << "the list is too tall for this test to show scrolling";
  EXPECT_EQ(model->headerData(kProgressColumn, Qt::Horizontal, Qt::DisplayRole).toString(), "Progress");
  int widths = 0;
  for (int column = 0; column <= kProgressColumn; ++column) {
    if (column < kColumnCount) {
      EXPECT_EQ(model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), kColumns[column].title);
      EXPECT_GE(list->columnWidth(column), kColumns[column].width);
    }
    widths += list->columnWidth(column);
  }
  // Texts of fixed form show whole; the paths take the room that is left.
  const QFontMetrics metrics(list->font());
  for (const Expected& expected : rows) {
    for (int column : {Status, ClientIp, Mode, StartTime, Elapsed}) {
      SCOPED_TRACE(column);
      EXPECT_GT(list->columnWidth(column), metrics.horizontalAdvance(cell(model, expected.row, column)));
    }
  }
  EXPECT_EQ(widths, list->viewport()->width());
}

TEST_F(MainWindowTest, RunningTransfersShowTheirProgress) {
  MainWindow& window = openWindow();
  root_.write("five.bin", std::string(5120, 'f'));
  MonitorModel* model = window.monitorView()->model();
  const uint16_t port = serverBoundPort();

  // A download stopped after its first block: 512 of 5120 bytes, a bar.
  TftpPeer reader(port);
  reader.send(rrq("five.bin"));
  ASSERT_TRUE(reader.receive().has_value());
  ASSERT_TRUE(waitFor([model] { return cell(model, 0, kProgressColumn) == "10% of 5.0 KiB"; }))
      << cell(model, 0, kProgressColumn).toStdString();
  EXPECT_EQ(model->data(model->index(0, kProgressColumn), MonitorModel::kProgressRole).toInt(), 100);

  // An upload without tsize: no size to measure against, so the bytes.
  TftpPeer writer(port);
  writer.send(wrq("open-ended.bin"));
  ASSERT_TRUE(writer.receive().has_value());
  writer.send(dataPacket(1, std::string(512, 'w')));
  ASSERT_TRUE(writer.receive().has_value());
  ASSERT_TRUE(waitFor([model] { return cell(model, 1, kProgressColumn) == "512 bytes"; }))
      << cell(model, 1, kProgressColumn).toStdString();
  EXPECT_EQ(model->data(model->index(1, kProgressColumn), MonitorModel::kProgressRole).toInt(), -1);

  // The download ends: its bar goes.
  for (uint16_t block = 1; block <= 11; ++block) {
    reader.send(ackPacket(block));
    if (block < 11) {
      ASSERT_TRUE(reader.receive().has_value());
    }
  }
  ASSERT_TRUE(waitFor([model] { return cell(model, 0, Status) == "Complete"; }));
  EXPECT_FALSE(model->data(model->index(0, kProgressColumn), MonitorModel::kProgressRole).isValid());
}

TEST_F(MainWindowTest, AClientsControlCharactersShowVisibly) {
  MainWindow& window = openWindow();
  root_.write("five.bin", std::string(5120, 'f'));
  MonitorModel* model = window.monitorView()->model();
  TftpPeer reader(serverBoundPort());
  reader.send(rrq("five.bin"));
  ASSERT_TRUE(reader.receive().has_value());
  reader.send(errorPacket(0,
                          "gone\r\x1b]0;owned\x07 \x9b"
                          "2J"));
  ASSERT_TRUE(waitFor([model] { return cell(model, 0, Status) == "Abort"; }));
  EXPECT_EQ(cell(model, 0, Elapsed), "gone\\x0d\\x1b]0;owned\\x07 \\x9b2J");
  EXPECT_TRUE(cell(model, 0, Elapsed, Qt::ToolTipRole).startsWith(cell(model, 0, Elapsed) + "\n"));
}

TEST_F(MainWindowTest, HelpOpensTheFileOfWhereItWasAsked) {
  MainWindow& window = openWindow();
  QStringList opened;
  setHelpLauncher([&opened](const QString& file) { opened << file; });
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  auto inProperties = [&window](auto ask) {
    onNextModal([ask](QWidget* sheet) {
      ask(sheet);
      sheet->close();
    });
    window.runCommand(kPropertiesCommand);
  };
  struct Case {
    const char* name;
    std::function<void()> ask;
    const char* file;
  };
  const Case cases[] = {
      {"F1 in the window", [&window] { QTest::keyClick(&window, Qt::Key_F1); }, "Brantlow.htc"},
      {"command 300", [&window] { window.runCommand(kHelpCommand); }, "Brantlow.htc"},
      {"the sheet's Help button",
       [&] {
         inProperties(
             [](QWidget* sheet) { sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Help)->click(); });
       },
       "Brantlow_pp.htp"},
      {"F1 in the sheet",
       [&] {
         inProperties([](QWidget* sheet) {
           // A key's shortcut belongs to the active window.
           sheet->activateWindow();
           EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
           QTest::keyClick(sheet, Qt::Key_F1);
         });
       },
       "Brantlow_pp.htp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    c.ask();
    EXPECT_EQ(opened, QStringList{c.file});
  }
}

TEST_F(MainWindowTest, CloseAndTheWindowClosingEndTheProgramButEscapeAndEnterDoNot) {
  MainWindow& window = openWindow();
  QTreeView* list = window.monitorView()->list();
  struct Case {
    const char* name;
    std::function<void()> act;
    int quits;
  };
  const Case cases[] = {
      {"Close", [&window] { window.action(kCloseCommand)->trigger(); }, 1},
      {"Ctrl+Q", [&window] { QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier); }, 1},
      {"Escape in the list", [list] { QTest::keyClick(list, Qt::Key_Escape); }, 0},
      {"Enter in the list", [list] { QTest::keyClick(list, Qt::Key_Return); }, 0},
      {"the window closed", [&window] { window.close(); }, 1},
  };
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.show();
    window.activateWindow();
    list->setFocus();
    QSignalSpy quits(&window, &MainWindow::quitRequested);
    c.act();
    EXPECT_EQ(quits.count(), c.quits) << "nothing runs: no question";
  }
}

TEST_F(MainWindowTest, WhileTransfersRunQuittingAsksFirst) {
  MainWindow& window = openWindow();
  root_.write("five.bin", std::string(5120, 'f'));
  std::vector<std::unique_ptr<TftpPeer>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<TftpPeer>(serverBoundPort()));
    readers.back()->send(rrq("five.bin"));
    ASSERT_TRUE(readers.back()->receive().has_value());
  }
  ASSERT_TRUE(waitFor([&window] { return window.runningTransfers() == 3; }));
  EXPECT_EQ(quitQuestion(1), "Quit Brantlow? 1 transfer is still running.");

  struct Case {
    const char* name;
    std::function<void()> ask;
    bool answerQuit;
  };
  const Case cases[] = {
      {"Close, then Cancel", [&window] { window.action(kCloseCommand)->trigger(); }, false},
      {"the title bar's close button, then Cancel", [&window] { window.close(); }, false},
      {"Close, then Quit", [&window] { window.action(kCloseCommand)->trigger(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString question;
    onNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      question = box->text();
      QAbstractButton* answer = messageBoxButton(box, c.answerQuit);
      ASSERT_NE(answer, nullptr);
      answer->click();
    });
    QSignalSpy quits(&window, &MainWindow::quitRequested);
    c.ask();
    EXPECT_EQ(question, "Quit Brantlow? 3 transfers are still running.");
    EXPECT_EQ(quits.count(), c.answerQuit ? 1 : 0);
  }
  // A termination signal never asks, and the window goes at once.
  QSignalSpy quits(&window, &MainWindow::quitRequested);
  window.quitNow();
  EXPECT_EQ(quits.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowTest, WhileTransfersRunDisconnectAsksFirstAndTellsTheClients) {
  MainWindow& window = openWindow();
  root_.write("five.bin", std::string(5120, 'f'));
  std::vector<std::unique_ptr<TftpPeer>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<TftpPeer>(serverBoundPort()));
    readers.back()->send(rrq("five.bin"));
    ASSERT_TRUE(readers.back()->receive().has_value());
  }
  ASSERT_TRUE(waitFor([&window] { return window.runningTransfers() == 3; }));
  EXPECT_EQ(disconnectQuestion(1), "Disconnect? 1 transfer is still running.");
  for (const bool answerDisconnect : {false, true}) {
    SCOPED_TRACE(answerDisconnect ? "Disconnect" : "Cancel");
    QString question;
    onNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      question = box->text();
      QAbstractButton* answer = messageBoxButton(box, answerDisconnect);
      ASSERT_NE(answer, nullptr);
      answer->click();
    });
    window.action(kDisconnectCommand)->trigger();
    EXPECT_EQ(question, "Disconnect? 3 transfers are still running.");
    EXPECT_EQ(serverRunning(), !answerDisconnect);
  }
  EXPECT_EQ(window.serverStateText(), "Stopped");
  for (auto& reader : readers) EXPECT_EQ(describe(reader->receive().value_or("")), "ERROR 0 Server stopped");
  const QAbstractItemModel* model = window.monitorView()->model();
  ASSERT_TRUE(waitFor([&] { return window.runningTransfers() == 0; }));
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(cell(model, row, Status), "Abort");
    EXPECT_EQ(cell(model, row, Elapsed), "Server stopped");
  }
  // Stopped, nothing runs: Connect and Disconnect ask nothing.
  window.action(kConnectCommand)->trigger();
  ASSERT_TRUE(serverRunning());
  window.action(kDisconnectCommand)->trigger();
  EXPECT_FALSE(serverRunning());
}

TEST_F(MainWindowTest, AFailedStartShowsInTheStatusBarAndABoxNeverInARow) {
  // A transfer first, whose row a failed start must leave alone.
  MainWindow& window = openWindow();
  root_.write("a.txt", "a");
  ASSERT_TRUE(download(serverBoundPort(), "a.txt").ok);
  MonitorModel* model = window.monitorView()->model();
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 1 && cell(model, 0, Status) == "Complete"; }));
  const QString completed = cell(model, 0, Elapsed);

  // Another socket holds the port on loopback, so the server's bind fails.
  test::PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  window.action(kDisconnectCommand)->trigger();
  serverSettings().ServerPort = holder.port();
  const QString port = QString::number(holder.port());
  QString boxText;
  QString boxDetail;
  onNextModal([&](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxText = box->text();
      boxDetail = box->informativeText();
    }
    modal->close();
  });
  window.action(kConnectCommand)->trigger();
  EXPECT_TRUE(waitFor([&boxText] { return !boxText.isEmpty(); }));
  EXPECT_EQ(boxText, "UDP port " + port + " is in use by another program. Choose another port in Properties.");
  EXPECT_TRUE(boxDetail.startsWith("bind() failed with error 98 (")) << boxDetail.toStdString();
  EXPECT_EQ(window.serverStateText(), "Not serving: UDP port " + port + " is in use by another program");
  EXPECT_FALSE(serverRunning());
  EXPECT_EQ(cell(model, 0, Status), "Complete");
  EXPECT_EQ(cell(model, 0, Elapsed), completed);
  EXPECT_EQ(model->rowCount(), 1);
  holder.release();

  // Connect tries again and says that it serves now.
  window.action(kConnectCommand)->trigger();
  EXPECT_TRUE(serverRunning());
  EXPECT_TRUE(window.serverStateText().endsWith(QStringLiteral(", UDP port %1").arg(holder.port())))
      << window.serverStateText().toStdString();
}

TEST_F(MainWindowTest, StatisticsCountCompletedTransfersBothWaysAndRenewWhileOpen) {
  MainWindow& window = openWindow();
  root_.write("down.bin", std::string(1000, 'd'));
  ASSERT_TRUE(download(serverBoundPort(), "down.bin").ok);
  ASSERT_TRUE(waitFor([] { return statistics().filesSent == 1; }));

  window.runCommand(kStatisticsCommand);
  StatisticsBox* box = window.statisticsBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Statistics");
  EXPECT_FALSE(box->isModal()) << "the window goes on while it is read";
  const HostIdentity host = lookUpHost();
  const QString current = QString::fromStdString("Current IP = " + host.name + " [" + host.address + "]");
  EXPECT_EQ(box->text(), current +
                             "\n\nSent to clients (their downloads): 1 file, 1000 bytes\nReceived from clients (their "
                             "uploads): 0 files, 0 bytes");

  // An upload while the box is open shows in it, without opening it again.
  ASSERT_TRUE(upload(serverBoundPort(), "up.bin", std::string(700, 'u')).ok);
  EXPECT_TRUE(waitFor([box] { return box->text().endsWith("(their uploads): 1 file, 700 bytes"); }, 5000))
      << box->text().toStdString();
  window.runCommand(kStatisticsCommand);
  EXPECT_EQ(window.statisticsBox(), box) << "one box, brought to the front";

  // Serving every address, the brackets hold every up interface's, each an
  // address a client can use, loopback last.
  EXPECT_FALSE(host.name.empty());
  const QStringList addresses = QString::fromStdString(host.address).split(", ");
  for (const QString& address : addresses) {
    EXPECT_TRUE(platform::Address::parse(address.toStdString()).has_value()) << address.toStdString();
  }
  EXPECT_TRUE(addresses.contains("127.0.0.1")) << host.address;
  EXPECT_TRUE(addresses.back() == "127.0.0.1" || addresses.back() == "::1") << host.address;
  EXPECT_FALSE(addresses.contains("127.0.1.1")) << "the host name's entry reaches nothing";

  // Stopped, the socket layer is not started: no name and no address, at once.
  window.action(kDisconnectCommand)->trigger();
  EXPECT_TRUE(box->text().startsWith("Current IP =  []\n\n")) << box->text().toStdString();
  box->close();
  EXPECT_TRUE(waitFor([&window] { return window.statisticsBox() == nullptr; }));
}

TEST_F(MainWindowTest, StatisticsNameTheOneAddressServed) {
  {
    EngineGuard guard;
    setServerAddressUtf8(serverSettings(), "127.0.0.1");
  }
  MainWindow& window = openWindow();
  (void)window;
  const HostIdentity host = lookUpHost();
  EXPECT_FALSE(host.name.empty());
  EXPECT_EQ(host.address, "127.0.0.1");
}

TEST(StatisticsText, CountsAreGroupedAsTheListGroupsThemAndALongNameIsCut) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  const QString text = statisticsText({std::string(300, 'h'), "10.0.0.1"}, {1, 3000000000u, 2, 4294967295u});
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(text, "Current IP = " + QString(kShownHostNameLimit - 1, 'h') +
                      "… [10.0.0.1]\n\nSent to clients (their downloads): 1 file, 3,000,000,000 bytes\nReceived from "
                      "clients (their uploads): 2 files, 4,294,967,295 bytes");
}

TEST_F(MainWindowTest, AboutIsAnAboutBoxWithTheVersionFirstAndTheLicenceALink) {
  MainWindow& window = openWindow();
  QStringList opened;
  for (bool withDone : {true, false}) {
    SCOPED_TRACE(withDone ? "done button" : "Escape");
    QString boxTitle;
    QString text;
    QString details;
    bool icon = false;
    onNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr) << "an about box is a message box";
      boxTitle = box->windowTitle();
      text = box->text();
      details = box->informativeText();
      icon = !box->iconPixmap().isNull();
      if (withDone) {
        // The licence's link opens its text, and the box stays.
        for (QLabel* label : box->findChildren<QLabel*>()) {
          if (label->text().contains("href")) emit label->linkActivated("licence");
        }
        box->button(QMessageBox::Ok)->click();
      } else {
        QTest::keyClick(box, Qt::Key_Escape);
      }
    });
    window.runCommand(kAboutCommand);
    EXPECT_EQ(boxTitle, "About Brantlow");
    EXPECT_EQ(QTextDocumentFragment::fromHtml(text).toPlainText(), "Brantlow version 1.7.3");
    EXPECT_TRUE(details.contains("<a href=\"licence\">MIT License</a>")) << details.toStdString();
    EXPECT_TRUE(details.contains("Copyright")) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("Qt %1").arg(qVersion()))) << details.toStdString();
    EXPECT_TRUE(icon);
    EXPECT_EQ(window.windowTitle(), "Brantlow");
  }
  EXPECT_EQ(aboutText().section('\n', 0, 0), "Brantlow version 1.7.3");
  QWidget* licence = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "HelpViewer" && top->isVisible()) licence = top;
  }
  ASSERT_NE(licence, nullptr) << "the link showed the licence";
  EXPECT_EQ(licence->windowTitle(), "Brantlow Licence");
  auto* browser = licence->findChild<QTextBrowser*>();
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->toPlainText().startsWith("MIT License")) << browser->toPlainText().left(40).toStdString();
}

// The button of `box` with `text` (mnemonics aside), or null.
QAbstractButton* buttonNamed(const QMessageBox* box, const QString& text) {
  for (QAbstractButton* button : box->buttons()) {
    if (button->text().remove('&') == text) return button;
  }
  return nullptr;
}

// Answers the next modal, which must be the question of which folder to
// serve, with the button of `text`; returns what it asked.
void answerRootQuestion(const QString& text, const std::function<void()>& before = {}) {
  onNextModal([text, before](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->objectName(), "RootQuestion");
    QAbstractButton* answer = buttonNamed(box, text);
    ASSERT_NE(answer, nullptr) << text.toStdString();
    if (before) before();
    answer->click();
  });
}

// No root folder, stored or given: the window asks which to serve, serves
// nothing until one is chosen (the status bar says why), and never the
// folder it was started in.
TEST_F(MainWindowTest, WithoutARootTheWindowAsksAndNeverServesTheWorkingFolder) {
  TempDir home;
  TempDir working;
  working.write("secret.txt", "the working folder's");
  const QByteArray homeBefore = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(home.path().string()));
  const std::string cwdBefore = std::filesystem::current_path().string();
  std::filesystem::current_path(working.path());
  setRootDirectoryUtf8(serverSettings(), "");

  answerRootQuestion("Cancel");
  window_ = std::make_unique<MainWindow>(QSize(640, 480));
  window_->show();
  MainWindow& window = *window_;
  ASSERT_TRUE(waitFor([&window] { return window.serverStateText().startsWith("Not serving"); }));
  EXPECT_EQ(window.serverStateText(), "Not serving: No folder is chosen to serve");
  EXPECT_FALSE(serverRunning());
  EXPECT_TRUE(window.action(kConnectCommand)->isEnabled());
  EXPECT_EQ(rootDirectoryUtf8(serverSettings()), "") << "the stored text stays empty until a folder is chosen";

  // Connect asks again; the proposed folder is made readable to all,
  // whatever the umask.
  const mode_t umaskBefore = ::umask(077);
  answerRootQuestion("Serve ~/TFTP");
  window.action(kConnectCommand)->trigger();
  ::umask(umaskBefore);
  ASSERT_TRUE(serverRunning());
  const std::string proposed = (home.path() / "TFTP").string();
  EXPECT_EQ(rootDirectoryUtf8(serverSettings()), proposed);
  struct stat made {};
  ASSERT_EQ(::stat(proposed.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0755u);
  EXPECT_EQ(window.serverStateText().left(19), "Serving ~/TFTP on a");
  EXPECT_EQ(download(serverBoundPort(), "secret.txt").failure, "File not found");
  writeFile(proposed + "/boot.img", "boot");
  EXPECT_EQ(download(serverBoundPort(), "boot.img").content, "boot");

  // Choose... takes any folder. The download's row ends with the server's
  // last ACK, which a loaded machine may not have taken yet: Disconnect
  // would ask first.
  ASSERT_TRUE(waitFor([&window] { return window.runningTransfers() == 0; }));
  window.action(kDisconnectCommand)->trigger();
  setRootDirectoryUtf8(serverSettings(), "");
  const QString chosen = QString::fromStdString(root_.path().string());
  answerRootQuestion("Choose...", [chosen] {
    onNextModal([chosen](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      // With no name typed, the folder shown is the one chosen.
      dialog->setDirectory(chosen);
      static_cast<QDialog*>(dialog)->accept();
    });
  });
  window.action(kConnectCommand)->trigger();
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(servedRoot(), chosen);

  std::filesystem::current_path(cwdBefore);
  qputenv("HOME", homeBefore);
}

TEST(ServingText, NamesTheFolderTheAddressAndThePort) {
  struct Case {
    const char* root;
    const char* address;
    bool ipv4Only;
    const char* text;
  };
  const Case cases[] = {
      {"/home/ann/TFTP", "::", false, "Serving ~/TFTP on all addresses, UDP port 69"},
      {"/home/ann", "0.0.0.0", true, "Serving ~ on all IPv4 addresses, UDP port 69"},
      {"/home/anna/TFTP", "127.0.0.1", false, "Serving /home/anna/TFTP on 127.0.0.1, UDP port 69"},
      {"/srv/tftp", "fe80::1%eth0", false, "Serving /srv/tftp on fe80::1%eth0, UDP port 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(servingText(c.root, "/home/ann", c.address, 69, c.ipv4Only), c.text);
  }
}

TEST_F(MainWindowTest, OnASmallScreenTheStatusBarFitsAndARefusalNeverRunsIntoTheState) {
  MainWindow& window = openWindow({320, 440});
  EXPECT_LE(window.minimumSizeHint().width(), 320) << "the status bar must not widen the window";
  EXPECT_EQ(window.width(), 320);
  TftpPeer peer(serverBoundPort());
  peer.send(rrq("a-file-name-long-enough-to-fill-the-status-bar-of-a-small-screen.bin"));
  ASSERT_TRUE(peer.receive().has_value());
  ASSERT_TRUE(waitFor([&window] { return !window.statusMessage().isEmpty(); }));
  auto* state = window.findChild<QLabel*>("ServerState");
  auto* message = window.findChild<QLabel*>("StatusMessage");
  ASSERT_TRUE(state != nullptr && message != nullptr);
  QTest::qWait(50);
  const QRect stateRect(state->mapTo(&window, QPoint(0, 0)), state->size());
  const QRect messageRect(message->mapTo(&window, QPoint(0, 0)), message->size());
  EXPECT_TRUE(window.rect().contains(stateRect)) << "the state stays on the screen";
  EXPECT_LT(messageRect.right(), stateRect.left()) << "the refusal ends before the state begins";
  EXPECT_TRUE(message->text().endsWith(u'…')) << message->text().toStdString();
  EXPECT_LE(QFontMetrics(message->font()).horizontalAdvance(message->text()), message->contentsRect().width());
  EXPECT_TRUE(message->toolTip().startsWith(window.statusMessage())) << "the whole text, where it was cut";
}

TEST_F(MainWindowTest, OpenRootFolderShowsTheRootOrSaysWhyNot) {
  MainWindow& window = openWindow();
  UrlCatcherForRoot catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  window.runCommand(kOpenRootCommand);
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(root_.path().string()))});

  // A root that is gone: a message names it, instead of nothing at all.
  setRootDirectoryUtf8(serverSettings(), root_.file("gone"));
  QString said;
  onNextModal([&said](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) said = box->text();
    modal->close();
  });
  window.runCommand(kOpenRootCommand);
  EXPECT_EQ(said, QString::fromStdString("The folder " + root_.file("gone") + " does not exist."));
}

TEST_F(MainWindowTest, HelpOpensBesideTheWindowNotAtTheScreensCorner) {
  MainWindow& window = openWindow({500, 400});
  window.move(100, 100);
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.runCommand(kHelpCommand);
  QWidget* viewer = nullptr;
  ASSERT_TRUE(waitFor([&viewer] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == "HelpViewer" && top->isVisible()) viewer = top;
    }
    return viewer != nullptr;
  }));
  const QRect screen = window.screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(viewer->frameGeometry())) << "whole on the screen";
  EXPECT_NE(viewer->frameGeometry().topLeft(), screen.topLeft());
  const QRect main = window.frameGeometry();
  const bool beside = viewer->frameGeometry().left() > main.right() || viewer->frameGeometry().right() < main.left() ||
                      viewer->frameGeometry().intersects(main);
  EXPECT_TRUE(beside) << "beside the window, or over its middle where the screen has no room beside it";
}

}  // namespace
}  // namespace brantlow::test

#include "main_window_test.moc"
