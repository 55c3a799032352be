#include "platform/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace brantlow::platform {

namespace {

std::atomic<int> g_startedCount{0};

ssize_t realSend(Socket socket, const void* data, size_t length, const sockaddr_in& to, int& error) {
  ssize_t sent = ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                          sizeof to);
  error = sent < 0 ? errno : 0;
  return sent;
}

std::atomic<SendFunction> g_send{realSend};

}  // namespace

int netStartup() {
  g_startedCount.fetch_add(1);
  return 0;
}

void netCleanup() {
  int count = g_startedCount.load();
  while (count > 0 && !g_startedCount.compare_exchange_weak(count, count - 1)) {
  }
}

bool netStarted() { return g_startedCount.load() > 0; }

Socket openUdpSocket(int& error) {
  Socket socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  error = socket < 0 ? errno : 0;
  return socket < 0 ? kInvalidSocket : socket;
}

int sharePort(Socket socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ? errno : 0;
}

int bindUdpSocket(Socket socket, uint16_t port, bool reusePort, uint32_t address) {
  if (reusePort) {
    if (int error = sharePort(socket); error != 0) return error;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return errno;
  return 0;
}

uint16_t boundPort(Socket socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int connectUdpSocket(Socket socket, const sockaddr_in& peer) {
  // Connecting fixes the local address to the one facing the first peer;
  // letting go of the peer frees it again for a peer on another network.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(socket, &unspecified, sizeof unspecified);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return errno;
  return 0;
}

void shutdownSocket(Socket socket) {
  // On an unconnected UDP socket this fails with ENOTCONN but still wakes a
  // thread blocked in recvfrom, which is all it is for.
  if (socket != kInvalidSocket) ::shutdown(socket, SHUT_RDWR);
}

void closeSocket(Socket socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

ssize_t receiveDatagram(Socket socket, void* buffer, size_t capacity, sockaddr_in& from, int& error,
                        bool wait) {
  socklen_t fromLength = sizeof from;
  // MSG_TRUNC makes the kernel report the datagram's real length, so that an
  // oversized one is discarded instead of being handled cut short.
  ssize_t received = ::recvfrom(socket, buffer, capacity, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received < 0) {
    error = errno;
    return -1;
  }
  if (static_cast<size_t>(received) > capacity) {
    error = EMSGSIZE;
    return -1;
  }
  error = 0;
  return received;
}

int receiveQueued(Socket socket, uint8_t* const* buffers, size_t capacity, int count, sockaddr_in* from,
                  ssize_t* lengths, int& error) {
  constexpr int kMost = 16;
  count = count < kMost ? count : kMost;
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  for (int i = 0; i < count; ++i) {
    vectors[i] = {buffers[i], capacity};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got < 0) {
    error = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  for (int i = 0; i < got; ++i) {
    bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || messages[i].msg_len > capacity;
    lengths[i] = cut ? -1 : static_cast<ssize_t>(messages[i].msg_len);
  }
  error = 0;
  return got;
}

int SocketSet::add(Socket socket) {
  if (count_ == kMost) return ENOSPC;
  entries_[count_++] = {socket, POLLIN, 0};
  return 0;
}

int SocketSet::wait(int timeoutMs, int* ready, int capacity) {
  int got = ::poll(entries_, static_cast<nfds_t>(count_), timeoutMs);
  if (got <= 0) return got < 0 && errno != EINTR ? -1 : 0;
  int stored = 0;
  for (int i = 0; i < count_ && stored < capacity; ++i) {
    if (entries_[i].revents != 0) ready[stored++] = i;
  }
  return stored;
}

ssize_t sendDatagram(Socket socket, const void* data, size_t length, const sockaddr_in& to, int& error) {
  return g_send.load(std::memory_order_relaxed)(socket, data, length, to, error);
}

void setSendFunction(SendFunction function) { g_send.store(function != nullptr ? function : realSend); }

}  // namespace brantlow::platform
