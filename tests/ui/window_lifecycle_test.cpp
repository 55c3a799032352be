// runWindow from start to exit: the save runs while the server still runs,
// a second copy hands over, and the real program closes in good order on
// SIGTERM. The application is runWindow's own, so none is made here first.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDockWidget>
#include <QScreen>
#include <QTreeView>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "platform/instance.h"
#include "settings/settings.h"
#include "ui/gui.h"
#include "ui/main_window.h"
#include "ui/monitor_view.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"
#include "tests/ui/ui_support.h"

namespace {

// The registry file is replaced by a rename, which is the moment of the save:
// this one records whether the server was still running then.
std::string g_registryFile;
std::atomic<int> g_saves{0};
std::atomic<int> g_savesWhileRunning{0};

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  if (!g_registryFile.empty() && g_registryFile == to) {
    ++g_saves;
    if (brantlow::serverRunning()) ++g_savesWhileRunning;
  }
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

namespace brantlow::test {
namespace {

int runTheWindow(const CommandLine& commandLine) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static char name[] = "brantlow";
  char* argv[] = {name, nullptr};
  return runWindow(1, argv, commandLine);
}

MainWindow* mainWindow() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* main = qobject_cast<MainWindow*>(window)) return main;
  }
  return nullptr;
}

// From a helper thread: runs `work` on the window's thread and waits for it.
void onWindowThread(const std::function<void()>& work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::BlockingQueuedConnection);
}

bool waitUntilServing() {
  return eventually([] { return serverRunning(); }, 20000);
}

struct WindowRun {
  TempDir root;
  TempDir config;
  CommandLine commandLine;
  WindowRun() {
    g_registryFile = config.file("registry.reg");
    commandLine.registryFile = g_registryFile;
    commandLine.port = 0;
    commandLine.root = root.path().string();
  }
};

TEST(WindowLifecycle, CloseSavesTheSettingsWhileTheServerRunsThenStopsIt) {
  WindowRun run;
  run.root.write("hello.txt", "hello");
  std::thread user([] {
    if (waitUntilServing()) {
      EXPECT_EQ(download(serverBoundPort(), "hello.txt").content, "hello");
      // The server ends the transfer on the client's last ACK, a moment
      // after the client has its file; Close asks while one runs.
      EXPECT_TRUE(eventually([] { return TransferMonitor::instance().row(0).cells[Status] == "Complete"; }, 10000));
    }
    onWindowThread([] {
      // As if edited in the Properties sheet: only the shutdown writes it.
      serverSettings().MaxRetries = 7;
      if (MainWindow* window = mainWindow()) window->action(kCloseCommand)->trigger();
    });
  });
  const int code = runTheWindow(run.commandLine);
  user.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_saves.load(), 1);
  EXPECT_EQ(g_savesWhileRunning.load(), 1) << "the server stopped before the settings were saved";
  EXPECT_FALSE(serverRunning());
  const std::string saved = readFile(g_registryFile);
  EXPECT_NE(saved.find("\"MaxRetries\"=dword:00000007"), std::string::npos) << saved;
  // This run's --port is not written back: the stored default stays.
  EXPECT_NE(saved.find("\"ServerPort\"=dword:00000045"), std::string::npos) << saved;
}

TEST(WindowLifecycle, TheWindowsTimersResendLostPacketsAndGiveUpAfterTheRetries) {
  WindowRun run;
  run.root.write("hello.txt", "hello");
  run.config.write("registry.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow]\r\n"
                   "\"TimeOut\"=dword:00000001\r\n\"MaxRetries\"=dword:00000002\r\n");
  auto neverAcknowledge = [] {
    // The first DATA, then its two resends, then the transfer given up.
    TftpPeer client(serverBoundPort());
    client.send(rrq("hello.txt"));
    for (int copy = 0; copy < 3; ++copy) {
      std::optional<std::string> packet = client.receive(5000);
      ASSERT_TRUE(packet.has_value()) << "copy " << copy;
      EXPECT_EQ(describe(*packet), "DATA 1 (5 bytes)");
    }
    EXPECT_TRUE(eventually([] { return TransferMonitor::instance().row(0).cells[Status] == "Abort"; }, 10000));
    EXPECT_EQ(TransferMonitor::instance().row(0).cells[Elapsed], "Too many retries");
  };
  std::thread user([&neverAcknowledge] {
    if (waitUntilServing()) neverAcknowledge();
    onWindowThread([] { mainWindow()->action(kCloseCommand)->trigger(); });
  });
  EXPECT_EQ(runTheWindow(run.commandLine), 0);
  user.join();
}

TEST(WindowLifecycle, AskedByASecondCopyTheWindowComesToTheFront) {
  WindowRun run;
  std::thread user([&run] {
    waitUntilServing();
    onWindowThread([] { mainWindow()->showMinimized(); });
    // The real program, second for this registry file: it asks and goes.
    const std::string command = std::string("\"") + std::getenv("BRANTLOW_BINARY") + "\" --registry \"" +
                                run.commandLine.registryFile + "\" 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    bool minimized = true;
    for (int i = 0; i < 400 && minimized; ++i) {
      onWindowThread([&minimized] { minimized = mainWindow()->isMinimized(); });
      if (minimized) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(minimized) << "the window did not come to the front";
    onWindowThread([] { mainWindow()->action(kCloseCommand)->trigger(); });
  });
  EXPECT_EQ(runTheWindow(run.commandLine), 0);
  user.join();
}

TEST(WindowLifecycle, ASecondCopyHandsOverWithoutAWindowOrTheRegistry) {
  WindowRun run;
  platform::SingleInstance first;
  ASSERT_TRUE(first.acquire(run.commandLine.registryFile));

  EXPECT_EQ(runTheWindow(run.commandLine), 0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "a window was made";
  EXPECT_EQ(g_saves.load(), 0);
  EXPECT_FALSE(serverRunning());
  pollfd request{first.requestFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&request, 1, 10000), 1);
  EXPECT_TRUE(first.takeRequest());
}

TEST(WindowLifecycle, TheWindowOpensCentredThenWhereItWasLeft) {
  WindowRun run;
  struct Seen {
    QSize size;
    QPoint centre;
    QPoint screenCentre;
    int sortColumn = -2;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    int statusWidth = 0;
    bool logShown = false;
  };
  auto look = [](Seen& seen) {
    MainWindow* window = mainWindow();
    seen.size = window->size();
    seen.centre = window->geometry().center();
    seen.screenCentre = window->screen()->availableGeometry().center();
    seen.sortColumn = window->monitorView()->sortColumn();
    seen.sortOrder = window->monitorView()->sortOrder();
    seen.statusWidth = window->monitorView()->list()->columnWidth(Status);
    seen.logShown = !window->logPane()->isHidden();
  };

  Seen first;
  std::thread user([&] {
    waitUntilServing();
    onWindowThread([&] {
      look(first);
      MainWindow* window = mainWindow();
      window->resize(700, 400);
      window->monitorView()->sortBy(File, Qt::DescendingOrder);
      window->monitorView()->list()->setColumnWidth(Status, 90);
      window->action(kLogCommand)->trigger();
      window->action(kCloseCommand)->trigger();
    });
  });
  EXPECT_EQ(runTheWindow(run.commandLine), 0);
  user.join();
  EXPECT_EQ(first.size, QSize(800, 450)) << "a first start's size, within an 800 x 600 screen";
  // Within what a window frame moves it.
  EXPECT_LE((first.centre - first.screenCentre).manhattanLength(), 40);
  EXPECT_EQ(first.sortColumn, -1);
  EXPECT_FALSE(first.logShown);
  EXPECT_EQ(g_saves.load(), 1) << "the window's place goes into the settings' one write";
  const std::string saved = readFile(g_registryFile);
  const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Fennick\\Brantlow\\Brantlow\\Window]";
  ASSERT_NE(saved.find(key), std::string::npos) << saved;
  const std::string window = saved.substr(saved.find(key));
  for (const char* value :
       {"\"Width\"=dword:000002bc", "\"Height\"=dword:00000190", "\"StatusWidth\"=dword:0000005a",
        "\"SortColumn\"=dword:00000002", "\"SortDescending\"=dword:00000001", "\"LogShown\"=dword:00000001"}) {
    EXPECT_NE(window.find(value), std::string::npos) << value << "\n" << saved;
  }

  Seen second;
  std::thread again([&] {
    waitUntilServing();
    onWindowThread([&] {
      look(second);
      mainWindow()->action(kCloseCommand)->trigger();
    });
  });
  EXPECT_EQ(runTheWindow(run.commandLine), 0);
  again.join();
  EXPECT_EQ(second.size, QSize(700, 400));
  EXPECT_EQ(second.sortColumn, File);
  EXPECT_EQ(second.sortOrder, Qt::DescendingOrder);
  EXPECT_EQ(second.statusWidth, 90);
  EXPECT_TRUE(second.logShown);
}

// The program as a user runs it, ended by SIGTERM as a logout ends it.
TEST(WindowLifecycle, TheProgramClosesInGoodOrderOnSigterm) {
  WindowRun run;
  run.root.write("hello.txt", "hello");
  int errors[2];
  ASSERT_EQ(::pipe(errors), 0);
  const std::string binary = std::getenv("BRANTLOW_BINARY");
  const std::string root = run.root.path().string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errors[1], 2);
    ::close(errors[0]);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(binary.c_str(), binary.c_str(), "--registry", run.commandLine.registryFile.c_str(), "--port", "0", "--root",
            root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errors[1]);

  // The program says on stderr where it serves.
  std::string said;
  unsigned port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{errors[0], POLLIN, 0};
    if (::poll(&readable, 1, 200) != 1) continue;
    char buffer[512];
    ssize_t got = ::read(errors[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<size_t>(got));
    size_t at = said.find(" on UDP port ");
    if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
      port = static_cast<unsigned>(std::stoul(said.substr(at + 13)));
    }
  }
  if (port == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(errors[0]);
    FAIL() << "the program did not say where it serves: " << said;
  }
  EXPECT_EQ(download(static_cast<uint16_t>(port), "hello.txt").content, "hello");

  ::kill(child, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the program did not end on SIGTERM";
  }
  ::close(errors[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string saved = readFile(run.commandLine.registryFile);
  EXPECT_NE(saved.find("\"ServerPort\"=dword:00000045"), std::string::npos) << saved;
}

}  // namespace
}  // namespace brantlow::test
