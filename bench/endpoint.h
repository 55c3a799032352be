// A UDP socket for the benchmark's own programs, on loopback or on the veth
// path between two namespaces: an address of either family, and reads of one
// datagram or of a batch at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brantlow::bench {

using Clock = std::chrono::steady_clock;

// An IPv4 or IPv6 address with its port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  void setPort(uint16_t port);
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool sameHost(const Address& other) const;
  bool isLoopback() const;
  bool operator==(const Address& other) const;
  std::string text() const;  // 127.0.0.1:69, [::1]:69
};

// A load generator must never point at another machine: 127.0.0.0/8 and ::1
// only, written plainly or, for ::1, in brackets.
bool parseLoopback(const std::string& text, uint16_t port, Address& address);
// Loopback, or the veth fixture's documentation prefixes (192.0.2.0/24,
// 2001:db8::/32) from inside one of its namespaces, which holds nothing but
// loopback and the fixture's link to the other one.
bool parseTarget(const std::string& text, uint16_t port, Address& address);

// One datagram of a batch: where it came from and its true length, which is
// above `capacity` when it was cut.
struct Datagram {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  Address from;
};

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Binds to the loopback address of `family` on `port` (0: any free one).
  bool open(int family, uint16_t port, std::string& error);
  // Binds to a free port from which `peer` is reached: loopback for a
  // loopback peer, else any address of its family.
  bool openToward(const Address& peer, std::string& error);
  int fd() const { return fd_; }
  uint16_t localPort() const;
  // A window of blocks arrives in one burst; the default buffer holds too few.
  void enlargeBuffers(int bytes);

  // Sends one datagram. A full send queue counts as loss, which the
  // retransmission covers; false only on a real error.
  bool send(const uint8_t* data, size_t length, const Address& to, std::string& error);
  // Sends `count` datagrams, each made of a header and a payload, with as
  // few system calls as the kernel takes them in.
  bool sendBatch(const uint8_t* const* headers, size_t headerLength, const uint8_t* const* payloads,
                 const size_t* payloadLengths, size_t count, const Address& to, std::string& error);

  // Gives `slots` buffers of `capacity` bytes each for receive(); one slot
  // reads with recvfrom, more with recvmmsg. Until then, one slot holds any
  // datagram.
  void setSlots(size_t slots, size_t capacity);
  // Waits for datagrams until `until`: their count (at least 1, at most the
  // slots), 0 when none came, -1 on a socket error. Spins for up to `spinUs`
  // first, because a wake-up from a blocking wait costs more than the round
  // trip on loopback.
  int receive(Clock::time_point until, int spinUs);
  Datagram& datagram(size_t index) { return datagrams_[index]; }

 private:
  int tryReceive();

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  std::vector<Datagram> datagrams_;
  std::vector<struct mmsghdr> headers_;
  std::vector<struct iovec> vectors_;
};

}  // namespace brantlow::bench
