// One run of the server: its sockets and the receive threads that belong to
// it, from a start to the stop that follows. A thread only ever sees its own
// run, so a stop followed at once by a start can never leave an old thread
// serving the new socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/connection.h"
#include "engine/wire.h"
#include "platform/net.h"

namespace brantlow {

// Datagrams taken in one call, each into a buffer of the receive capacity.
inline constexpr int kBatch = 8;

struct Run {
  std::atomic<bool> active{true};
  std::vector<Socket> sockets;  // one per receive thread, on ServerPort
  // With several threads, each slot also has a socket of its own on the same
  // port, connected to the slot's client while it holds the slot: the system
  // hands a connected socket its peer's datagrams, so every transfer is read
  // by the one thread that owns its slot (slots i, i + N, ... for thread i of
  // N). These sockets only steer: a datagram is handled the same way whatever
  // socket it came on, and answered from the thread's own unconnected one.
  std::vector<Socket> steering;
  std::vector<platform::SocketSet> sets;  // per thread, with several threads
  std::vector<std::unique_ptr<uint8_t[]>> buffers;  // per thread, kBatch datagrams each
  std::vector<std::thread> threads;

  bool steers() const { return !steering.empty(); }
};

// The run in progress, or null while the server is stopped; changed only
// under the engine lock held exclusively.
Run* currentRun();

// The receive threads' bodies (receive_threads.cpp).
void receiveLoop(Run* run, size_t index);
void receiveSetLoop(Run* run, size_t index);

// Steering (steering.cpp). Called when a client takes `slot`, under the
// engine and table locks: its datagrams go to the thread that serves it.
void steerClient(int slot, const sockaddr_in& address);

// Before a request is refused for want of a slot, with several threads: a
// client's final ACK and its request for the next file may reach two threads
// and be handled in the wrong order. The caller takes, one slot at a time,
// whatever waits on the socket of each slot in use, and handles it while this
// holds that slot's steering lock; then it looks for a slot again. Used with
// the engine lock held shared and no steering lock.
class SteeredDatagrams {
 public:
  SteeredDatagrams(Run& run, uint8_t* buffer, size_t capacity);
  // The next datagram waiting on a busy slot's socket, or false when every
  // slot has been looked at.
  bool next(sockaddr_in& from, size_t& length);

 private:
  Run& run_;
  uint8_t* buffer_;
  size_t capacity_;
  int slot_ = -1;
  std::unique_lock<std::mutex> held_;
};

}  // namespace brantlow
