#include "bench/endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace brantlow::bench {

namespace {

// Big enough for any UDP datagram on loopback, so that nothing is cut short
// and an oversized DATA is seen as what it is.
constexpr size_t kWholeDatagram = 65536;

}  // namespace

uint16_t Address::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

void Address::setPort(uint16_t port) {
  if (family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
}

bool Address::sameHost(const Address& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
}

bool Address::isLoopback() const {
  if (family() == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
}

bool Address::operator==(const Address& other) const { return sameHost(other) && port() == other.port(); }

std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + std::to_string(port());
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(port());
}

bool parseLoopback(const std::string& text, uint16_t port, Address& address) {
  address = Address{};
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
    address.setPort(port);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    address.length = sizeof(sockaddr_in6);
    address.setPort(port);
    return true;
  }
  return false;
}

namespace {

// The veth fixture's namespaces hold loopback and one end of its pair, and
// nothing that could reach another machine.
bool inFixtureNamespace() {
  std::FILE* devices = std::fopen("/proc/self/net/dev", "r");
  if (devices == nullptr) return false;
  char line[512];
  bool onlyFixture = true;
  int interfaces = 0;
  for (int number = 0; std::fgets(line, sizeof line, devices) != nullptr; ++number) {
    if (number < 2) continue;  // the two header lines
    char name[64] = "";
    if (std::sscanf(line, " %63[^:]:", name) != 1) continue;
    std::string_view device(name);
    ++interfaces;
    if (device != "lo" && device != "veth-server" && device != "veth-client") onlyFixture = false;
  }
  std::fclose(devices);
  return onlyFixture && interfaces == 2;
}

bool isDocumentationPrefix(const Address& address) {
  if (address.family() == AF_INET6) {
    const uint8_t* bytes = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr.s6_addr;
    return bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8;
  }
  return (ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr) >> 8) == 0xc00002;
}

}  // namespace

bool parseTarget(const std::string& text, uint16_t port, Address& address) {
  if (parseLoopback(text, port, address)) return true;
  address = Address{};
  std::string host = text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    address.length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  address.setPort(port);
  return isDocumentationPrefix(address) && inFixtureNamespace();
}

Endpoint::~Endpoint() {
  if (fd_ >= 0) ::close(fd_);
}

bool Endpoint::open(int family, uint16_t port, std::string& error) {
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  Address local;
  parseLoopback(family == AF_INET6 ? "::1" : "127.0.0.1", port, local);
  if (::bind(fd_, local.raw(), local.length) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  if (datagrams_.empty()) setSlots(1, kWholeDatagram);
  return true;
}

bool Endpoint::openToward(const Address& peer, std::string& error) {
  if (peer.isLoopback()) return open(peer.family(), 0, error);
  fd_ = ::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  Address any;
  any.storage.ss_family = static_cast<sa_family_t>(peer.family());
  any.length = peer.length;
  if (::bind(fd_, any.raw(), any.length) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  if (datagrams_.empty()) setSlots(1, kWholeDatagram);
  return true;
}

uint16_t Endpoint::localPort() const {
  Address local;
  local.length = sizeof local.storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  return local.port();
}

void Endpoint::enlargeBuffers(int bytes) {
  // Root may go past the system's cap; anyone else gets up to the cap.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd_, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd_, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

bool Endpoint::send(const uint8_t* data, size_t length, const Address& to, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t sent = ::sendto(fd_, data, length, 0, to.raw(), to.length);
    if (sent == static_cast<ssize_t>(length)) return true;
    if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) return true;
    if (sent < 0 && errno == EINTR) continue;
    error = std::string("sendto: ") + std::strerror(errno);
    return false;
  }
  error = "sendto interrupted too often";
  return false;
}

bool Endpoint::sendBatch(const uint8_t* const* headers, size_t headerLength, const uint8_t* const* payloads,
                         const size_t* payloadLengths, size_t count, const Address& to, std::string& error) {
  constexpr size_t kBatch = 64;
  struct mmsghdr messages[kBatch];
  struct iovec vectors[kBatch][2];
  for (size_t done = 0; done < count;) {
    size_t batch = std::min(kBatch, count - done);
    for (size_t i = 0; i < batch; ++i) {
      vectors[i][0] = {const_cast<uint8_t*>(headers[done + i]), headerLength};
      vectors[i][1] = {const_cast<uint8_t*>(payloads[done + i]), payloadLengths[done + i]};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.raw());
      messages[i].msg_hdr.msg_namelen = to.length;
      messages[i].msg_hdr.msg_iov = vectors[i];
      messages[i].msg_hdr.msg_iovlen = 2;
    }
    int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(batch), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // What did not fit is lost, as on a busy network.
      if (errno == ENOBUFS || errno == EAGAIN) return true;
      error = std::string("sendmmsg: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(std::max(sent, 1));
  }
  return true;
}

void Endpoint::setSlots(size_t slots, size_t capacity) {
  slots = std::max<size_t>(slots, 1);
  buffer_.assign(slots * capacity, 0);
  datagrams_.assign(slots, Datagram{});
  headers_.assign(slots, mmsghdr{});
  vectors_.assign(slots, iovec{});
  for (size_t i = 0; i < slots; ++i) {
    datagrams_[i].data = buffer_.data() + i * capacity;
    datagrams_[i].capacity = capacity;
    vectors_[i] = {datagrams_[i].data, capacity};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

int Endpoint::tryReceive() {
  if (datagrams_.size() == 1) {
    Datagram& one = datagrams_[0];
    one.from.length = sizeof one.from.storage;
    ssize_t n = ::recvfrom(fd_, one.data, one.capacity, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&one.from.storage), &one.from.length);
    if (n >= 0) {
      one.length = static_cast<size_t>(n);
      return 1;
    }
  } else {
    for (size_t i = 0; i < datagrams_.size(); ++i) {
      headers_[i].msg_hdr.msg_name = &datagrams_[i].from.storage;
      headers_[i].msg_hdr.msg_namelen = sizeof datagrams_[i].from.storage;
      headers_[i].msg_hdr.msg_flags = 0;
    }
    int n = ::recvmmsg(fd_, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        Datagram& d = datagrams_[static_cast<size_t>(i)];
        d.from.length = headers_[static_cast<size_t>(i)].msg_hdr.msg_namelen;
        d.length = headers_[static_cast<size_t>(i)].msg_len;
        // recvmmsg gives the bytes copied; a cut datagram is marked.
        if (headers_[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) d.length = d.capacity + 1;
      }
      return n;
    }
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int Endpoint::receive(Clock::time_point until, int spinUs) {
  Clock::time_point spinEnd = Clock::now() + std::chrono::microseconds(spinUs);
  for (unsigned i = 0;; ++i) {
    int n = tryReceive();
    if (n != 0) return n;
    if ((i & 31) == 0) {
      Clock::time_point now = Clock::now();
      if (now >= spinEnd || now >= until) break;
    }
  }
  for (int wakeups = 0; wakeups < 10000; ++wakeups) {
    Clock::time_point now = Clock::now();
    if (now >= until) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) {
      int n = tryReceive();
      if (n != 0) return n;
    }
  }
  return 0;
}

}  // namespace brantlow::bench
