// The receive threads: each waits on its sockets, takes what arrives and
// hands every datagram to the dispatcher.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "engine/internal.h"
#include "engine/run.h"

namespace brantlow {

namespace {

void lowerPriority() {
  // Below the UI thread, as the receive thread always ran; nice is per thread
  // on Linux.
  pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), std::min(current + 2, 19));
}

// While transfers run, the next datagram is usually a few microseconds away:
// polling for it a little while saves the wake-up of a sleeping thread, which
// costs more than the round trip itself. So does polling once more after the
// last datagram of a transfer, as a client often asks for its next file at
// once. Idle, the thread sleeps at once.
constexpr auto kPollBudget = std::chrono::microseconds(50);

// A thread's datagrams: kBatch received at once, and one more buffer for
// what settling takes from the slots' sockets.
struct Buffers {
  uint8_t* datagram[kBatch];
  uint8_t* settle;
  sockaddr_in from[kBatch];
  ssize_t lengths[kBatch];
};

// The buffers of thread `index`; returns the receive length for the first
// datagrams.
size_t takeBuffers(Run* run, size_t index, Buffers& buffers) {
  std::shared_lock guard(engineMutex());
  const size_t capacity = engineState().receiveCapacity;
  uint8_t* own = run->buffers[index].get();
  // The first thread receives into the program's receive buffer, whose size
  // decides what the largest datagram is.
  buffers.datagram[0] = index == 0 ? engineState().receiveBuffer : own + kBatch * capacity;
  for (int i = 1; i < kBatch; ++i) buffers.datagram[i] = own + static_cast<size_t>(i - 1) * capacity;
  buffers.settle = own + static_cast<size_t>(kBatch - 1) * capacity;
  return receiveLength();
}

// Handles `count` datagrams received into `buffers`, answering from `reply`;
// returns the receive length for the next ones. The engine lock is held
// shared; `steered`, when it owns a lock, is the steering lock of the slot
// whose socket the datagrams came from.
size_t handleBatch(Run* run, Socket reply, Buffers& buffers, int count, std::unique_lock<std::mutex>& steered) {
  for (int i = 0; i < count; ++i) {
    // A failed, oversized or empty datagram gets no answer.
    if (buffers.lengths[i] <= 0) continue;
    const sockaddr_in& from = buffers.from[i];
    const uint8_t* datagram = buffers.datagram[i];
    const size_t length = static_cast<size_t>(buffers.lengths[i]);
    if (dispatchPacket(reply, from, sizeof from, datagram, length, run->steers()) == Dispatched::WantsSlot) {
      // Settling waits for other slots' steering locks: this thread lets go
      // of its own first, so that two settling threads never wait for each
      // other.
      const bool relock = steered.owns_lock();
      if (relock) steered.unlock();
      SteeredDatagrams waiting(*run, buffers.settle, receiveLength());
      sockaddr_in settledFrom{};
      size_t settledLength = 0;
      while (waiting.next(settledFrom, settledLength)) {
        dispatchPacket(reply, settledFrom, sizeof settledFrom, buffers.settle, settledLength);
      }
      dispatchPacket(reply, from, sizeof from, datagram, length);
      if (relock) steered.lock();
    }
  }
  return receiveLength();
}

}  // namespace

// One thread on one socket: the whole server unless asked for more threads.
void receiveLoop(Run* run, size_t index) {
  lowerPriority();
  const Socket socket = run->sockets[index];
  Buffers buffers;
  size_t length = takeBuffers(run, index, buffers);
  std::unique_lock<std::mutex> noSteering;
  bool busy = false;
  while (run->active.load(std::memory_order_acquire)) {
    int error = 0;
    int count = 0;
    if (busy) {
      // Whatever has queued up meanwhile comes in one call.
      auto until = std::chrono::steady_clock::now() + kPollBudget;
      do {
        count = platform::receiveQueued(socket, buffers.datagram, length, kBatch, buffers.from, buffers.lengths,
                                        error);
      } while (count == 0 && std::chrono::steady_clock::now() < until &&
               run->active.load(std::memory_order_relaxed));
    }
    if (count == 0) {
      buffers.lengths[0] = platform::receiveDatagram(socket, buffers.datagram[0], length, buffers.from[0], error);
      count = 1;
    }
    if (!run->active.load(std::memory_order_acquire)) break;
    if (count < 0) continue;
    const bool before = anySlotInUse();
    {
      std::shared_lock engine(engineMutex());
      length = handleBatch(run, socket, buffers, count, noSteering);
    }
    busy = before || anySlotInUse();
  }
}

// One of several threads: its own socket and the sockets of its slots,
// waited on together.
void receiveSetLoop(Run* run, size_t index) {
  lowerPriority();
  platform::SocketSet& set = run->sets[index];
  const Socket reply = run->sockets[index];
  Buffers buffers;
  size_t length = takeBuffers(run, index, buffers);
  const int threadCount = static_cast<int>(run->sockets.size());
  // Position 0 is the thread's own socket; after it come its slots'.
  auto slotAt = [&](int position) { return static_cast<int>(index) + (position - 1) * threadCount; };
  // Receives what waits at `position` and handles it; how many datagrams.
  // A client in lock step has one datagram waiting at most: `one` takes it
  // with the lighter call.
  auto take = [&](int position, bool one) {
    int error = 0;
    int count;
    std::shared_lock engine(engineMutex());
    std::unique_lock<std::mutex> steered;
    if (position > 0) steered = std::unique_lock(steerMutex(slotAt(position)));
    {
      // A slot's lock orders this receive after the connect of the client
      // that took the slot.
      std::unique_lock<std::mutex> slotLock;
      if (position > 0) slotLock = std::unique_lock(slotMutex(slotAt(position)));
      if (one) {
        buffers.lengths[0] = platform::receiveDatagram(set.socket(position), buffers.datagram[0], length,
                                                       buffers.from[0], error, false);
        count = buffers.lengths[0] >= 0 || error == EMSGSIZE ? 1 : error == EAGAIN || error == EWOULDBLOCK ? 0 : -1;
      } else {
        count = platform::receiveQueued(set.socket(position), buffers.datagram, length, kBatch, buffers.from,
                                        buffers.lengths, error);
      }
    }
    // A slot's socket may report an ICMP error of its client instead: the
    // failed receive has consumed it, and nothing else is lost.
    if (count > 0) length = handleBatch(run, reply, buffers, count, steered);
    return count;
  };
  int ready[kSlotCount + 1];
  unsigned looks = 0;
  bool busy = false;
  while (run->active.load(std::memory_order_acquire)) {
    int got = 0;
    const bool before = anySlotInUse();
    if (busy) {
      auto until = std::chrono::steady_clock::now() + kPollBudget;
      do {
        // The sockets of the thread's transfers are read straight away, with
        // no poll before; the whole set, where new requests come in, at
        // every fourth look.
        for (int position = 1; position < set.size(); ++position) {
          if (slotInUse(slotAt(position))) got += std::max(take(position, true), 0);
        }
        if (looks++ % 4 == 0) {
          int readyCount = set.wait(0, ready, kSlotCount + 1);
          for (int r = 0; r < readyCount; ++r) got += std::max(take(ready[r], false), 0);
        }
        // Several threads with many clients mean more runnable threads than
        // cores: yielding between looks lets a client waiting for this core
        // send the very datagram this thread waits for.
        if (got == 0) sched_yield();
      } while (got == 0 && std::chrono::steady_clock::now() < until &&
               run->active.load(std::memory_order_relaxed));
    }
    if (got == 0) {
      int readyCount = set.wait(-1, ready, kSlotCount + 1);
      if (!run->active.load(std::memory_order_acquire)) break;
      for (int r = 0; r < readyCount; ++r) take(ready[r], false);
    }
    busy = before || anySlotInUse();
  }
}

}  // namespace brantlow
