#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brantlow::platform {

namespace {

std::atomic<int> g_startedCount{0};

// Cleared when the kernel, or the route, refuses segmentation offload; the
// runs then go datagram by datagram.
std::atomic<bool> g_segmenting{true};
// Of one offloaded send: at most 64 segments (UDP_MAX_SEGMENTS), and one IP
// packet's worth of bytes, with room for the headers.
constexpr size_t kMostSegments = 64;
constexpr size_t kMostSegmentedBytes = 65000;

}  // namespace

void netStartup() { g_startedCount.fetch_add(1); }

void netCleanup() {
  int count = g_startedCount.load();
  while (count > 0 && !g_startedCount.compare_exchange_weak(count, count - 1)) {
  }
}

bool netStarted() { return g_startedCount.load() > 0; }

Result<Socket> openUdpSocket(int family, bool v6only) {
  Socket socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return Failure{errno};
  if (family == AF_INET6) {
    int only = v6only ? 1 : 0;
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      const int error = errno;
      ::close(socket);
      return Failure{error};
    }
  }
  return socket;
}

int sharePort(Socket socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ? errno : 0;
}

int bindUdpSocket(Socket socket, const Address& local, bool reusePort) {
  if (reusePort) {
    if (int error = sharePort(socket); error != 0) return error;
  }
  if (::bind(socket, local.data(), local.length()) != 0) return errno;
  return 0;
}

uint16_t boundPort(Socket socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return Address::from(local).port();
}

Address boundAddress(Socket socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  return Address::from(local);
}

int connectUdpSocket(Socket socket, const Address& peer) {
  // Connecting fixes the local address to the one facing the peer; letting
  // go of the last peer first frees it for a peer on another network.
  sockaddr noPeer{};
  noPeer.sa_family = AF_UNSPEC;
  ::connect(socket, &noPeer, sizeof noPeer);
  if (::connect(socket, peer.data(), peer.length()) != 0) return errno;
  return 0;
}

int pathMtu(Socket socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const bool v6 = local.ss_family == AF_INET6;
  if (::getsockopt(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) != 0) return 0;
  return mtu > 0 ? mtu : 0;
}

int pathMtuTo(const Address& peer) {
  const Socket socket = ::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 0;
  const int mtu = ::connect(socket, peer.data(), peer.length()) == 0 ? pathMtu(socket) : 0;
  ::close(socket);
  return mtu;
}

size_t setReceiveBuffer(Socket socket, size_t bytes) {
  // The system doubles what it is asked for, to leave room for its own
  // bookkeeping; so half is asked.
  const int asked = static_cast<int>(std::min<size_t>(bytes / 2 + 1, INT32_MAX / 2));
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
    // Without CAP_NET_ADMIN, as large as net.core.rmem_max lets it be.
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  return receiveBufferSize(socket);
}

size_t receiveBufferSize(Socket socket) {
  int got = 0;
  socklen_t size = sizeof got;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &got, &size) != 0 || got < 0) return 0;
  return static_cast<size_t>(got);
}

size_t receiveCost(size_t bytes) {
  // Measured on loopback: up to 16 KiB a datagram sits in a power-of-two
  // allocation with the IP and UDP headers and the 320 bytes of shared info
  // beside the data, and the record of the buffer on top; beyond, in pages,
  // about a kilobyte over its size.
  constexpr size_t kHeadersAndInfo = 48 + 320;
  constexpr size_t kRecord = 512;
  constexpr size_t kLargest = 16384;
  if (bytes + kHeadersAndInfo <= kLargest) return std::bit_ceil(bytes + kHeadersAndInfo) + kRecord;
  return bytes + 3 * kRecord;
}

void stopReceiving(Socket socket) {
  // On an unconnected UDP socket this fails with ENOTCONN but still wakes a
  // thread blocked in recvfrom, which is all it is for.
  if (socket != kInvalidSocket) ::shutdown(socket, SHUT_RD);
}

void closeSocket(Socket socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // All the administrator allows: nothing here waits with select(), which
  // a descriptor above 1023 would break. A hard limit of "unlimited" is
  // more than the kernel gives one process; the most it gives then.
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  unsigned long most = 0;
  if (FILE* nrOpen = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(nrOpen, "%lu", &most) != 1) most = 0;
    std::fclose(nrOpen);
  }
  limit.rlim_cur = std::max<rlim_t>(soft, std::min<rlim_t>(limit.rlim_max, most));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

Result<size_t> receiveDatagram(Socket socket, void* buffer, size_t capacity, Address& from, bool wait) {
  sockaddr_storage source{};
  socklen_t sourceLength = sizeof source;
  // MSG_TRUNC makes the kernel report the datagram's real length, so that an
  // oversized one is discarded instead of being handled cut short.
  ssize_t received = ::recvfrom(socket, buffer, capacity, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT),
                                reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (received < 0) return Failure{errno};
  from = Address::from(source);
  if (static_cast<size_t>(received) > capacity) return Failure{EMSGSIZE};
  return static_cast<size_t>(received);
}

Result<int> receiveQueued(Socket socket, uint8_t* const* buffers, size_t capacity, int count, Address* from,
                          size_t* lengths) {
  constexpr int kMost = 16;
  count = count < kMost ? count : kMost;
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  sockaddr_storage sources[kMost];
  for (int i = 0; i < count; ++i) {
    vectors[i] = {buffers[i], capacity};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Failure{errno};
  }
  for (int i = 0; i < got; ++i) {
    bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || messages[i].msg_len > capacity;
    lengths[i] = cut ? 0 : messages[i].msg_len;
    from[i] = Address::from(sources[i]);
  }
  return got;
}

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

int Poller::add(Socket socket, uint32_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = tag;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, socket, &event) == 0 ? 0 : errno;
}

void Poller::remove(Socket socket) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, socket, nullptr); }

Result<int> Poller::wait(int timeoutMs, uint32_t* tags, int capacity) {
  constexpr int kMost = 64;
  epoll_event events[kMost];
  int got = ::epoll_wait(fd_, events, std::min(capacity, kMost), timeoutMs);
  if (got < 0 && errno != EINTR) return Failure{errno};
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) tags[i] = events[i].data.u32;
  return got;
}

Result<size_t> sendDatagram(Socket socket, const void* data, size_t length, const Address& to) {
  ssize_t sent = ::sendto(socket, data, length, MSG_NOSIGNAL, to.data(), to.length());
  if (sent < 0) return Failure{errno};
  return static_cast<size_t>(sent);
}

SentCount sendDatagrams(Socket socket, const uint8_t* const* datagrams, const size_t* lengths, int count,
                        const Address& to) {
  constexpr int kMost = 1024;  // UIO_MAXIOV
  mmsghdr messages[kMost];
  iovec vectors[kMost];
  int sent = 0;
  while (sent < count) {
    const int batch = std::min(count - sent, kMost);
    for (int i = 0; i < batch; ++i) {
      vectors[i] = {const_cast<uint8_t*>(datagrams[sent + i]), lengths[sent + i]};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      messages[i].msg_hdr.msg_namelen = to.length();
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::sendmmsg(socket, messages, static_cast<unsigned>(batch), MSG_NOSIGNAL);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {sent, errno};
    }
    sent += got;
  }
  return {sent, 0};
}

SentCount sendDatagramRun(Socket socket, const uint8_t* run, size_t length, size_t each, const Address& to) {
  const int count = each == 0 ? 0 : static_cast<int>((length + each - 1) / each);
  const size_t perMessage = std::min(kMostSegments, kMostSegmentedBytes / std::max<size_t>(each, 1));
  if (perMessage >= 2 && g_segmenting.load(std::memory_order_relaxed)) {
    // Each message carries up to perMessage datagrams that the kernel cuts
    // from one buffer, all `each` bytes but the run's last.
    constexpr int kMostMessages = 32;
    mmsghdr messages[kMostMessages];
    iovec vectors[kMostMessages];
    alignas(cmsghdr) char controls[kMostMessages][CMSG_SPACE(sizeof(uint16_t))];
    size_t done = 0;
    while (done < length) {
      int used = 0;
      for (size_t at = done; at < length && used < kMostMessages; ++used) {
        const size_t bytes = std::min(length - at, perMessage * each);
        vectors[used] = {const_cast<uint8_t*>(run + at), bytes};
        messages[used] = {};
        msghdr& message = messages[used].msg_hdr;
        message.msg_name = const_cast<sockaddr*>(to.data());
        message.msg_namelen = to.length();
        message.msg_iov = &vectors[used];
        message.msg_iovlen = 1;
        if (bytes > each) {
          std::memset(controls[used], 0, sizeof controls[used]);
          message.msg_control = controls[used];
          message.msg_controllen = sizeof controls[used];
          cmsghdr* header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_UDP;
          header->cmsg_type = UDP_SEGMENT;
          header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t segment = static_cast<uint16_t>(each);
          std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        }
        at += bytes;
      }
      int sent = ::sendmmsg(socket, messages, static_cast<unsigned>(used), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        const int failure = errno;
        if (done == 0 && (failure == EIO || failure == EINVAL || failure == ENOPROTOOPT || failure == EOPNOTSUPP)) {
          g_segmenting.store(false, std::memory_order_relaxed);
          break;  // datagram by datagram below
        }
        return {static_cast<int>(done / each), failure};
      }
      for (int i = 0; i < sent; ++i) done += vectors[i].iov_len;
    }
    if (done >= length) return {count, 0};
  }
  const uint8_t* datagrams[kMostRun];
  size_t lengths[kMostRun];
  SentCount sent;
  while (sent.count < count) {
    const int batch = std::min(count - sent.count, kMostRun);
    for (int i = 0; i < batch; ++i) {
      const size_t at = static_cast<size_t>(sent.count + i) * each;
      datagrams[i] = run + at;
      lengths[i] = std::min(each, length - at);
    }
    const SentCount got = sendDatagrams(socket, datagrams, lengths, batch, to);
    sent = {sent.count + got.count, got.error};
    if (got.count < batch) break;
  }
  return sent;
}

std::vector<Address> interfaceAddresses(bool v4, bool v6) {
  std::vector<Address> found;
  std::vector<Address> loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    Address address;
    if (entry->ifa_addr->sa_family == AF_INET && v4) {
      address = Address(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6 && v6) {
      address = Address(*reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr));
    } else {
      continue;
    }
    ((entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : found).push_back(address);
  }
  ::freeifaddrs(list);
  found.insert(found.end(), loopback.begin(), loopback.end());
  return found;
}

}  // namespace brantlow::platform
