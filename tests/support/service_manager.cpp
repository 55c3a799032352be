#include "tests/support/service_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace brantlow::test {

UnixDatagramSocket::UnixDatagramSocket(const std::string& name) : path_(folder_.file(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

UnixDatagramSocket::~UnixDatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UnixDatagramSocket::next(int waitMs) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, waitMs) != 1) return {};
  char buffer[65536];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

NotifySocket::NotifySocket() : UnixDatagramSocket("notify") { ::setenv("NOTIFY_SOCKET", path().c_str(), 1); }

NotifySocket::~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

std::string NotifySocket::nextStartingWith(const std::string& start, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (int messages = 0; messages < 1000; ++messages) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    std::string message = next(static_cast<int>(left));
    if (message.starts_with(start)) return message;
  }
  return {};
}

std::vector<std::string> journalFieldsOf(const std::string& datagram) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string::npos) end = datagram.size();
    fields.push_back(datagram.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace brantlow::test
