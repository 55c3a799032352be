// How long the window's Disconnect and a restart from the settings (another
// port) take while downloads run at full speed: from the command, confirmed,
// until the server has stopped or serves on the new port. The window runs on
// Qt's offscreen platform; the load comes from bench/loadclient, a process of
// its own. One measurement per run; the seconds go to stdout.
//
// Usage: window_stops --loadclient PATH --root DIR --file NAME --size SIZE
//                     --transfers N --what disconnect|restart [--warmup-s S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "server/lifecycle.h"
#include "settings/persistence.h"
#include "settings/settings.h"
#include "ui/main_window.h"

namespace {

struct Options {
  std::string loadclient, root, file = "stop.bin", size = "1G", what = "disconnect";
  int transfers = 20;
  double warmupSeconds = 2;
};

bool readOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--loadclient")
      options.loadclient = value;
    else if (name == "--root")
      options.root = value;
    else if (name == "--file")
      options.file = value;
    else if (name == "--size")
      options.size = value;
    else if (name == "--transfers")
      options.transfers = std::atoi(value);
    else if (name == "--what")
      options.what = value;
    else if (name == "--warmup-s")
      options.warmupSeconds = std::atof(value);
    else
      return false;
  }
  return !options.loadclient.empty() && !options.root.empty() && options.transfers > 0 &&
         (options.what == "disconnect" || options.what == "restart");
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

pid_t startLoad(const Options& options, uint16_t port) {
  const std::string portText = std::to_string(port);
  const std::string concurrency = std::to_string(options.transfers);
  std::vector<std::string> words = {options.loadclient,  "--port",       portText,       "--get",     options.file,
                                    "--pattern",         options.size,   "--blksize",    "1428",      "--concurrency",
                                    concurrency,         "--timeout-ms", "500",          "--retries", "1",
                                    "--accept-refusals", "--quiet",      "--deadline-s", "600"};
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// A free UDP port: one the system chose a moment ago.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!readOptions(argc, argv, options)) {
    std::fputs(
        "usage: window_stops --loadclient PATH --root DIR [--file NAME] [--size SIZE] --transfers N "
        "--what disconnect|restart [--warmup-s S]\n",
        stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  using namespace brantlow;

  char registry[] = "/tmp/brantlow-window-stops.XXXXXX";
  if (::mkdtemp(registry) == nullptr) return 1;
  setRegistryFile(std::string(registry) + "/registry.reg");
  ServerSettings& settings = serverSettings();
  setRootDirectoryUtf8(settings, options.root);
  settings.ServerPort = 0;
  settings.MaxBlockSize = 1428;
  settings.MaxConnections = 1024;
  normaliseSettings(NormaliseForm::StartUp);
  allocateBuffers();

  QElapsedTimer clock;
  double seconds = -1;
  {
    MainWindow window(QSize(800, 450));
    window.show();
    for (int i = 0; i < 1000 && !serverRunning(); ++i) runFor(10);
    if (!serverRunning()) return 1;
    const pid_t load = startLoad(options, serverBoundPort());
    runFor(static_cast<int>(options.warmupSeconds * 1000));

    if (options.what == "disconnect") {
      // The question, when one comes, is answered at once; the time runs from
      // the answer.
      QTimer answer;
      answer.setInterval(1);
      QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        for (QAbstractButton* button : box->buttons()) {
          if (box->buttonRole(button) != QMessageBox::AcceptRole) continue;
          answer.stop();
          clock.restart();
          button->click();
          return;
        }
      });
      answer.start();
      clock.start();
      window.runCommand(kDisconnectCommand);
      seconds = serverRunning() ? -1 : static_cast<double>(clock.nsecsElapsed()) / 1e9;
    } else {
      ServerSettings edited = serverSettings();
      edited.ServerPort = freePort();
      clock.start();
      applySettings(edited);
      seconds = serverRunning() && serverBoundPort() == edited.ServerPort
                    ? static_cast<double>(clock.nsecsElapsed()) / 1e9
                    : -1;
    }
    ::kill(load, SIGTERM);
    ::waitpid(load, nullptr, 0);
  }
  stopServer();
  freeBuffers();
  std::error_code ignored;
  std::filesystem::remove_all(registry, ignored);
  if (seconds < 0) {
    std::fputs("window_stops: the server did not stop or restart\n", stderr);
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}
