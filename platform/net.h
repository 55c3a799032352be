// UDP sockets and the started-count that stands in for WSAStartup/WSACleanup.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/address.h"

namespace brantlow::platform {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// What a call of the socket layer gave: its value (a socket, a count of bytes
// or datagrams), or the error number (errno) it failed with.
struct Failure {
  int error;
};
template <typename T>
class Result {
 public:
  Result(T value) : value_(value) {}                  // NOLINT: a value is a success
  Result(Failure failure) : error_(failure.error) {}  // NOLINT: and a failure its error
  bool ok() const { return error_ == 0; }
  explicit operator bool() const { return ok(); }
  T value() const { return value_; }  // when ok()
  T valueOr(T fallback) const { return ok() ? value_ : fallback; }
  int error() const { return error_; }

 private:
  T value_{};
  int error_ = 0;
};

// Of several datagrams sent at once: how many went out, all unless one
// failed, and that one's error number.
struct SentCount {
  int count = 0;
  int error = 0;
};

// The host lookup of the Statistics box only works between a start and its
// cleanup, as it does with the socket library of the original platform.
void netStartup();
void netCleanup();
bool netStarted();

// An IPv6 socket also serves IPv4 clients, as ::ffff:a.b.c.d, unless
// `v6only`.
Result<Socket> openUdpSocket(int family, bool v6only = false);
// Binds to `local`; SO_REUSEPORT when asked. 0 on success, else the error
// number.
int bindUdpSocket(Socket socket, const Address& local, bool reusePort = false);
uint16_t boundPort(Socket socket);  // host order, 0 when unknown
// The address and port the socket is bound to; empty when unknown.
Address boundAddress(Socket socket);
// Lets later sockets of this process bind the port of a socket already bound
// alone. Bound alone first, the port cannot be one that another group of
// SO_REUSEPORT sockets holds: the system would otherwise hand such a port to
// a bind to port 0, or let two servers split one port's datagrams.
int sharePort(Socket socket);
// Connects a bound UDP socket to one peer: the system then hands that peer's
// datagrams to it rather than to the unconnected sockets of the same port.
// Any earlier peer of the socket is dropped first, so that a socket connected
// before may take a peer on another network. 0 on success, else the error
// number.
int connectUdpSocket(Socket socket, const Address& peer);
// The MTU of the path to the peer that `socket` is connected to, as the
// system knows it (IP_MTU, IPV6_MTU): 0 when it does not.
int pathMtu(Socket socket);
// The same through a socket made for the asking and connected to `peer`.
int pathMtuTo(const Address& peer);
// Asks for a receive buffer of `bytes` (beyond the system's limit where the
// process may, SO_RCVBUFFORCE); what the socket got, as the system counts it
// against the datagrams queued (Linux doubles what it was asked for), 0 when
// it cannot tell.
size_t setReceiveBuffer(Socket socket, size_t bytes);
// What the socket's receive buffer holds now, counted alike; 0 when it
// cannot tell.
size_t receiveBufferSize(Socket socket);
// What one queued datagram of `bytes` takes of a receive buffer as Linux
// counts it (the memory it sits in, headers and bookkeeping), rounded up a
// little: what a buffer must hold per datagram to drop none.
size_t receiveCost(size_t bytes);
// Ends receiving on the socket: a thread blocked in a receive on it returns
// at once, and every later receive finds nothing. Sending goes on.
void stopReceiving(Socket socket);
void closeSocket(Socket socket);
// The soft limit of open descriptors raised to the hard one, for many
// transfers at once: each holds a file, an upload its folder too, and a
// steered one a socket.
void raiseDescriptorLimit();
// The soft limit of open descriptors, 0 when it cannot be read.
uint64_t descriptorLimit();
// Whether `error` says that the process or the system has no descriptor
// left (EMFILE, ENFILE).
constexpr bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }
// The addresses of every interface that is up, of the families asked for,
// the loopback interfaces' last: where a client may reach this machine.
std::vector<Address> interfaceAddresses(bool v4, bool v6);

// Receives one datagram of at most `capacity` bytes: its length. A longer
// datagram is consumed and discarded: the receive fails with EMSGSIZE, as
// the original platform fails such a receive instead of truncating it.
// Without `wait`, an empty queue fails at once with EAGAIN.
Result<size_t> receiveDatagram(Socket socket, void* buffer, size_t capacity, Address& from, bool wait = true);

// Takes up to `count` datagrams that are already queued, each into its own
// buffer of `capacity` bytes, with one system call: how many were taken, 0
// when none was waiting. `lengths[i]` is 0 for a datagram longer than the
// capacity, which is discarded, as for an empty one: neither has anything
// to answer.
Result<int> receiveQueued(Socket socket, uint8_t* const* buffers, size_t capacity, int count, Address* from,
                          size_t* lengths);

// Sends one datagram: the bytes that went out.
Result<size_t> sendDatagram(Socket socket, const void* data, size_t length, const Address& to);
// Sends `count` datagrams to one peer with as few system calls as it takes.
SentCount sendDatagrams(Socket socket, const uint8_t* const* datagrams, const size_t* lengths, int count,
                        const Address& to);
// Sends `length` bytes of datagrams laid end to end, each `each` bytes but
// the last, which may be shorter: cut by the kernel where it offers
// segmentation offload (UDP_SEGMENT), else as sendDatagrams sends them. The
// datagrams on the wire are the same either way.
inline constexpr int kMostRun = 1024;
SentCount sendDatagramRun(Socket socket, const uint8_t* run, size_t length, size_t each, const Address& to);

// Sockets that one thread waits on together, each known by a tag of its
// own; sockets may be added and removed from any thread.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool valid() const { return fd_ >= 0; }
  int add(Socket socket, uint32_t tag);  // 0, or the error number
  void remove(Socket socket);
  // Waits up to `timeoutMs` (-1: for ever, 0: only looks) for sockets with a
  // datagram or an error waiting; stores up to `capacity` of their tags.
  // How many, 0 on timeout or interruption.
  Result<int> wait(int timeoutMs, uint32_t* tags, int capacity);

 private:
  int fd_ = -1;
};

}  // namespace brantlow::platform
