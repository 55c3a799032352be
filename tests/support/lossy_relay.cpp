#include "tests/support/lossy_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace brantlow::test {

namespace {

constexpr size_t kMaxClients = 256;
constexpr size_t kMaxDelayed = 10'000;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int boundLoopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t keyOf(const sockaddr_in& address) { return (uint64_t{address.sin_addr.s_addr} << 16) | address.sin_port; }

}  // namespace

LossyRelay::LossyRelay(uint16_t serverPort, const RelayFaults& faults)
    : faults_(faults), server_(loopback(serverPort)), random_(faults.seed) {
  frontFd_ = boundLoopbackSocket();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (frontFd_ < 0 || wakeFd_ < 0) std::abort();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(frontFd_, reinterpret_cast<sockaddr*>(&local), &length);
  frontPort_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  running_ = false;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  for (const auto& [fd, client] : clientByBack_) ::close(fd);
  for (int fd : retired_) ::close(fd);
  ::close(frontFd_);
  ::close(wakeFd_);
}

bool LossyRelay::fromServer(int fd, const sockaddr_in& from) {
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != server_.sin_addr.s_addr) return false;
  if (from.sin_port == server_.sin_port) return true;
  if (!faults_.followTransferPorts) return false;
  auto known = transferPortByBack_.find(fd);
  if (known == transferPortByBack_.end()) {
    transferPortByBack_[fd] = from.sin_port;
    return true;
  }
  return known->second == from.sin_port;
}

sockaddr_in LossyRelay::serverFor(int fd, const uint8_t* data, size_t length) {
  const bool request = length >= 2 && data[0] == 0 && (data[1] == 1 || data[1] == 2);
  if (request) transferPortByBack_.erase(fd);
  sockaddr_in to = server_;
  if (auto known = transferPortByBack_.find(fd); known != transferPortByBack_.end()) to.sin_port = known->second;
  return to;
}

LossyRelay::Counts LossyRelay::counts(int direction) const {
  std::lock_guard lock(countsMutex_);
  return counts_[direction == 0 ? 0 : 1];
}

int LossyRelay::backSocketFor(const sockaddr_in& client, const uint8_t* data, size_t length) {
  const uint64_t key = keyOf(client);
  auto found = backByClient_.find(key);
  const bool request = length >= 2 && data[0] == 0 && (data[1] == 1 || data[1] == 2);
  if (request) {
    std::string bytes(reinterpret_cast<const char*>(data), length);
    auto last = lastRequest_.find(key);
    if (found != backByClient_.end() && last != lastRequest_.end() && last->second != bytes) {
      // What the last client still had on its way to the server goes too.
      // The socket stays open, deaf, until the relay ends: were its port
      // handed to another socket, the server's packets for the last client
      // would reach whoever got it.
      std::erase_if(delayed_, [fd = found->second](const auto& entry) { return entry.second.fd == fd; });
      retired_.push_back(found->second);
      clientByBack_.erase(found->second);
      backByClient_.erase(found);
      found = backByClient_.end();
    }
    lastRequest_[key] = std::move(bytes);
  }
  if (found != backByClient_.end()) return found->second;
  if (backByClient_.size() >= kMaxClients) return -1;
  int fd = boundLoopbackSocket();
  if (fd < 0) return -1;
  backByClient_[keyOf(client)] = fd;
  clientByBack_[fd] = client;
  return fd;
}

void LossyRelay::route(int direction, int fd, const sockaddr_in& to, const uint8_t* data, size_t length, int64_t now) {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  const bool request = direction == 0 && length >= 2 && data[0] == 0 && (data[1] == 1 || data[1] == 2);
  const bool repeatRequest = request && faults_.duplicateRequests;
  const bool drop = !repeatRequest && share(random_) < faults_.drop;
  const bool duplicate = repeatRequest || share(random_) < faults_.duplicate;
  const bool delay = !repeatRequest && share(random_) < faults_.delay && delayed_.size() + 2 <= kMaxDelayed;
  const int64_t due = now + std::uniform_int_distribution<int>(1, std::max(faults_.maxDelayMs, 1))(random_);
  {
    std::lock_guard lock(countsMutex_);
    Counts& counts = counts_[direction];
    if (drop) {
      ++counts.dropped;
      return;
    }
    ++counts.forwarded;
    if (duplicate) ++counts.duplicated;
    if (delay) ++counts.delayed;
  }
  // The copy travels right behind its original, so that it never arrives
  // after a later packet of the same exchange.
  const int copies = duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if (delay) {
      delayed_.emplace(due, Pending{fd, to, std::vector<uint8_t>(data, data + length)});
    } else {
      ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
}

void LossyRelay::flushDue(int64_t now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    const Pending& pending = delayed_.begin()->second;
    ::sendto(pending.fd, pending.bytes.data(), pending.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&pending.to),
             sizeof pending.to);
    delayed_.erase(delayed_.begin());
  }
}

void LossyRelay::run() {
  const int64_t end = nowMs() + faults_.lifetimeMs;
  std::vector<pollfd> fds;
  std::vector<uint8_t> buffer(65536);
  while (running_ && nowMs() < end) {
    int64_t now = nowMs();
    flushDue(now);
    int64_t wait = 50;
    if (!delayed_.empty()) wait = std::min<int64_t>(wait, std::max<int64_t>(delayed_.begin()->first - now, 0));
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({frontFd_, POLLIN, 0});
    for (const auto& [fd, client] : clientByBack_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) <= 0) continue;
    now = nowMs();
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Drain each socket, so that a busy client cannot starve the others
      // for longer than one round.
      for (int batch = 0; batch < 64; ++batch) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got =
            ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) break;
        if (fds[i].fd == frontFd_) {
          int back = backSocketFor(from, buffer.data(), static_cast<size_t>(got));
          if (back >= 0) {
            const sockaddr_in to = serverFor(back, buffer.data(), static_cast<size_t>(got));
            route(0, back, to, buffer.data(), static_cast<size_t>(got), now);
          }
        } else {
          auto client = clientByBack_.find(fds[i].fd);
          if (client == clientByBack_.end()) break;  // let go of while this round polled
          // A port that some other socket had before may still hear from
          // another server, in this process or another one.
          if (!fromServer(fds[i].fd, from)) continue;
          route(1, frontFd_, client->second, buffer.data(), static_cast<size_t>(got), now);
        }
      }
    }
  }
}

}  // namespace brantlow::test
