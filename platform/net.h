// UDP sockets and the started-count that stands in for WSAStartup/WSACleanup.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace brantlow::platform {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// The host lookup of the Statistics box only works between a start and its
// cleanup, as it does with the socket library of the original platform.
int netStartup();  // 0 on success, else an error number
void netCleanup();
bool netStarted();

// Returns kInvalidSocket and sets `error` on failure.
Socket openUdpSocket(int& error);
// Binds to INADDR_ANY (or `address`, network order) and the port in host
// order; SO_REUSEPORT when asked. 0 on success, else the error number.
int bindUdpSocket(Socket socket, uint16_t port, bool reusePort = false,
                  uint32_t address = INADDR_ANY);
uint16_t boundPort(Socket socket);  // host order, 0 when unknown
// Lets later sockets of this process bind the port of a socket already bound
// alone. Bound alone first, the port cannot be one that another group of
// SO_REUSEPORT sockets holds: the system would otherwise hand such a port to
// a bind to port 0, or let two servers split one port's datagrams.
int sharePort(Socket socket);
// Connects a bound UDP socket to one peer, dropping any earlier peer first:
// the system then hands that peer's datagrams to it rather than to the
// unconnected sockets of the same port. 0 on success, else the error number.
int connectUdpSocket(Socket socket, const sockaddr_in& peer);
void shutdownSocket(Socket socket);
void closeSocket(Socket socket);

// Receives one datagram of at most `capacity` bytes. A longer datagram is
// consumed and discarded: the result is -1 with `error` EMSGSIZE, as the
// original platform fails such a receive instead of truncating it. Without
// `wait`, an empty queue fails at once with EAGAIN.
ssize_t receiveDatagram(Socket socket, void* buffer, size_t capacity, sockaddr_in& from,
                        int& error, bool wait = true);

// Takes up to `count` datagrams that are already queued, each into its own
// buffer of `capacity` bytes, with one system call. `lengths[i]` is -1 for a
// datagram longer than the capacity, which is discarded. Returns how many
// were taken, 0 when none was waiting, -1 on failure with `error`.
int receiveQueued(Socket socket, uint8_t* const* buffers, size_t capacity, int count, sockaddr_in* from,
                  ssize_t* lengths, int& error);

// Sends one datagram; -1 on failure with the error number in `error`.
ssize_t sendDatagram(Socket socket, const void* data, size_t length, const sockaddr_in& to,
                     int& error);

// A few sockets waited on together by one thread.
class SocketSet {
 public:
  static constexpr int kMost = 32;

  // Adds a socket at the next position, from 0. 0 on success, ENOSPC
  // beyond kMost.
  int add(Socket socket);
  Socket socket(int position) const { return entries_[position].fd; }
  int size() const { return count_; }
  // Waits up to `timeoutMs` (-1: for ever, 0: only looks) for sockets with a
  // datagram or an error waiting; stores up to `capacity` of their positions
  // in `ready`. Returns how many, 0 on timeout or interruption, -1 on failure.
  int wait(int timeoutMs, int* ready, int capacity);

 private:
  pollfd entries_[kMost] = {};
  int count_ = 0;
};

// Test seam: the fuzz and unit tests replace the sender with a recorder.
using SendFunction = ssize_t (*)(Socket, const void*, size_t, const sockaddr_in&, int&);
void setSendFunction(SendFunction function);  // nullptr restores the real one

}  // namespace brantlow::platform
