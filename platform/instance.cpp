#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "platform/reg_document.h"

namespace brantlow::platform {

namespace {

// How long a second copy keeps trying to reach a first one that holds the
// lock but has not yet opened its socket.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

constexpr const char* kUnguarded = "; not guarding against a second copy";

// Named after the lock file's identity, in the abstract namespace: it
// vanishes with its process, so a crash leaves nothing that could block the
// next first copy, and no path length limit applies.
bool socketAddress(int lockFd, sockaddr_un& address, socklen_t& length, std::string& name) {
  struct stat info {};
  if (::fstat(lockFd, &info) != 0) return false;
  char text[80];
  std::snprintf(text, sizeof text, "brantlow-instance-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  name = text;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

void askToComeToFront(int lockFd) {
  sockaddr_un address{};
  socklen_t length = 0;
  std::string name;
  if (!socketAddress(lockFd, address, length, name)) return;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      char request = 'F';
      ssize_t ignored = ::send(fd, &request, 1, MSG_NOSIGNAL);
      (void)ignored;
      ::close(fd);
      return;
    }
    int error = errno;
    ::close(fd);
    if (error != ECONNREFUSED && error != EAGAIN && error != ENOENT) return;
    std::this_thread::sleep_for(kConnectPause);
  }
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (listenFd_ >= 0) ::close(listenFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::acquire(const std::string& registryFile) {
  std::string base = registryFile;
  if (char* real = ::realpath(registryFile.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  std::string lockPath = base + ".lock";
  std::string failure;
  size_t slash = lockPath.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirectories(lockPath.substr(0, slash), failure);

  // When the lock cannot be had at all (a read-only folder, a file system
  // without locks), serving unguarded beats not serving.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    logMessage("cannot open the lock " + lockPath + ": " + std::strerror(error) + kUnguarded);
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      askToComeToFront(fd);
      ::close(fd);
      return false;
    }
    logMessage("cannot lock " + lockPath + ": " + std::strerror(error) + kUnguarded);
    ::close(fd);
    return true;
  }
  lockFd_ = fd;

  sockaddr_un address{};
  socklen_t length = 0;
  if (!socketAddress(lockFd_, address, length, socketPath_)) return true;
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ >= 0 &&
      (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 8) != 0)) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  return true;
}

bool SingleInstance::takeRequest() {
  if (listenFd_ < 0) return false;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  // Any local user can reach an abstract socket; only our own user's copies
  // may make this one come forward.
  ucred peer{};
  socklen_t size = sizeof peer;
  bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == ::getuid() || peer.uid == 0);
  ::close(fd);
  return ours;
}

}  // namespace brantlow::platform
