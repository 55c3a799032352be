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
#include <new>
#include <shared_mutex>
#include <system_error>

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
// once. Idle, a thread sleeps at once.
constexpr auto kPollBudget = std::chrono::microseconds(50);

// Whether a thread polls before its next sleep. It polls while its polls
// find datagrams; after the fourth one in a row that found nothing it leaves
// out the next poll, then the next two, four, up to 64, so that a client
// that answers in a millisecond never keeps a core spinning. A poll that
// finds a datagram, or a sleep that ended within a poll's budget (where a
// poll would have found it), starts over.
class Polling {
 public:
  bool due() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  void found() { misses_ = skip_ = 0; }
  void missed() {
    skip_ = misses_ < kMissesForgiven ? 0 : 1 << std::min(misses_ - kMissesForgiven, kMostDoublings);
    ++misses_;
  }
  void slept(std::chrono::steady_clock::duration took) {
    if (took <= kPollBudget) found();
  }

 private:
  // A client on a busy machine misses a poll now and then: skipping the
  // next one at once would make its thread sleep, and wake, for nothing.
  static constexpr int kMissesForgiven = 3;
  static constexpr int kMostDoublings = 6;
  int misses_ = 0;
  int skip_ = 0;
};
// The poller's tag of the stop, beside the slots' own.
constexpr uint32_t kStopTag = UINT32_MAX;

// A thread's datagrams: kBatch received at once, and one more buffer for
// what settling takes from the slots' sockets.
struct Buffers {
  uint8_t* datagram[kBatch];
  uint8_t* settle;
  Address from[kBatch];
  size_t lengths[kBatch];  // 0: nothing to answer
};

// Points `buffers` into `own` ((kBatch + 1) datagrams); the listener's first
// is the engine's receive buffer, whose size decides the largest datagram.
size_t takeBuffers(Engine& engine, uint8_t* own, bool listener, Buffers& buffers) {
  std::shared_lock guard(engine.mutex());
  const size_t capacity = engine.receiveCapacity();
  buffers.datagram[0] = listener ? engine.receiveBuffer() : own + kBatch * capacity;
  for (int i = 1; i < kBatch; ++i) buffers.datagram[i] = own + static_cast<size_t>(i - 1) * capacity;
  buffers.settle = own + static_cast<size_t>(kBatch - 1) * capacity;
  return engine.receiveLength();
}

// Handles `count` datagrams received into `buffers`, answering from `reply`;
// returns the receive length for the next ones. The engine lock is held
// shared; `steered`, when it owns a lock, is the steering lock of `slot`,
// whose socket the datagrams came from.
size_t handleBatch(Run* run, Socket reply, Buffers& buffers, int count, std::unique_lock<std::mutex>& steered,
                   int slot) {
  Engine& engine = run->engine;
  for (int i = 0; i < count; ++i) {
    // A failed, oversized or empty datagram gets no answer.
    if (buffers.lengths[i] == 0) continue;
    const Address& from = buffers.from[i];
    const uint8_t* datagram = buffers.datagram[i];
    const size_t length = buffers.lengths[i];
    if (engine.dispatch(reply, from, datagram, length, run->threaded(), slot) == Dispatched::WantsSlot) {
      // Settling waits for other slots' steering locks: this thread lets go
      // of its own first, so that two settling threads never wait for each
      // other.
      const bool relock = steered.owns_lock();
      if (relock) steered.unlock();
      SteeredDatagrams waiting(*run, from, buffers.settle, engine.receiveLength());
      Address settledFrom;
      size_t settledLength = 0;
      Socket settledSocket = platform::kInvalidSocket;
      int settledSlot = -1;
      while (waiting.next(settledFrom, settledLength, settledSocket, settledSlot)) {
        engine.dispatch(settledSocket, settledFrom, buffers.settle, settledLength, false, settledSlot);
      }
      engine.dispatch(reply, from, datagram, length);
      if (relock) steered.lock();
    }
  }
  return engine.receiveLength();
}

// One datagram, waited for; its length, 0 when there is nothing to answer.
// An inherited socket is never shut down, so its wait is beside the stop.
size_t receiveOne(Run* run, Socket socket, uint8_t* buffer, size_t length, Address& from) {
  if (!run->inherited) return platform::receiveDatagram(socket, buffer, length, from).valueOr(0);
  uint32_t tags[2];
  if (run->inheritedPoller->wait(-1, tags, 2).valueOr(0) == 0) return 0;
  return platform::receiveDatagram(socket, buffer, length, from, false).valueOr(0);
}

}  // namespace

// The run's own socket: requests, and whatever transfer is not steered; the
// whole server when the run has no workers.
void listenerLoop(Run* run) {
  lowerPriority();
  const Socket socket = run->listener;
  Buffers buffers;
  size_t length = takeBuffers(run->engine, run->listenerBuffers.get(), true, buffers);
  std::unique_lock<std::mutex> noSteering;
  // Busy while it serves a transfer of its own: one that is not steered.
  const SlotTable& slots = run->engine.slots();
  auto serving = [run, &slots] { return slots.inUseCount() > run->steeredBusy.load(std::memory_order_relaxed); };
  bool busy = false;
  Polling polling;
  while (run->active.load(std::memory_order_acquire)) {
    platform::Result<int> count = 0;
    if (busy && polling.due()) {
      // Whatever has queued up meanwhile comes in one call.
      auto until = std::chrono::steady_clock::now() + kPollBudget;
      do {
        count = platform::receiveQueued(socket, buffers.datagram, length, kBatch, buffers.from, buffers.lengths);
      } while (count && count.value() == 0 && std::chrono::steady_clock::now() < until &&
               run->active.load(std::memory_order_relaxed));
      if (count && count.value() == 0) {
        polling.missed();
      } else {
        polling.found();
      }
    }
    if (count && count.value() == 0) {
      // A failed receive, a datagram too long included, leaves nothing to answer.
      const auto asleep = std::chrono::steady_clock::now();
      buffers.lengths[0] = receiveOne(run, socket, buffers.datagram[0], length, buffers.from[0]);
      if (busy) polling.slept(std::chrono::steady_clock::now() - asleep);
      count = 1;
    }
    if (!run->active.load(std::memory_order_acquire)) break;
    if (!count) continue;
    const bool before = serving();
    {
      std::shared_lock shared(run->engine.mutex());
      length = handleBatch(run, socket, buffers, count.value(), noSteering, -1);
    }
    busy = before || serving();
  }
}

// A worker: the sockets of the slots steered to it, waited on together.
void workerLoop(Run* run, int index) {
  lowerPriority();
  Worker& me = *run->workers[index];
  Buffers buffers;
  size_t length = takeBuffers(run->engine, me.buffers.get(), false, buffers);
  // Receives what waits on `slot`'s socket and handles it, answering from
  // that socket; how many datagrams.
  auto take = [&](int slot) {
    platform::Result<int> count = 0;
    std::shared_lock shared(run->engine.mutex());
    Slot& steeredSlot = run->engine.slots().slot(slot);
    // Told before the steering lock is taken, so that a thread that settles
    // finds it by this rather than by a look at every slot.
    me.handling.store(slot, std::memory_order_release);
    struct Done {
      Worker& worker;
      ~Done() { worker.handling.store(-1, std::memory_order_release); }
    } done{me};
    std::unique_lock steered(steeredSlot.steering);
    Socket socket = platform::kInvalidSocket;
    {
      // A slot's lock orders this receive after the connect of the client
      // that took the slot.
      std::lock_guard slotLock(steeredSlot.lock);
      socket = run->slots[static_cast<size_t>(slot)].socket;
      if (socket == platform::kInvalidSocket) return 0;
      count = platform::receiveQueued(socket, buffers.datagram, length, kBatch, buffers.from, buffers.lengths);
    }
    // A slot's socket may report an ICMP error of its client instead: the
    // failed receive has consumed it, and nothing else is lost.
    if (!count) return 0;
    if (count.value() > 0) length = handleBatch(run, socket, buffers, count.value(), steered, slot);
    return count.value();
  };
  uint32_t tags[64];
  Polling polling;
  while (run->active.load(std::memory_order_acquire)) {
    int ready = 0;
    const bool busy = me.busy.load(std::memory_order_relaxed) > 0;
    if (busy && polling.due()) {
      auto until = std::chrono::steady_clock::now() + kPollBudget;
      do {
        ready = me.poller.wait(0, tags, 64).valueOr(0);
        // More threads than cores, with many clients: yielding between looks
        // lets a client waiting for this core send the very datagram this
        // thread waits for.
        if (ready == 0) sched_yield();
      } while (ready == 0 && std::chrono::steady_clock::now() < until && run->active.load(std::memory_order_relaxed));
      if (ready == 0) {
        polling.missed();
      } else {
        polling.found();
      }
    }
    // A wait that fails finds nothing ready, and the loop looks again.
    if (ready == 0) {
      const auto asleep = std::chrono::steady_clock::now();
      ready = me.poller.wait(-1, tags, 64).valueOr(0);
      if (busy) polling.slept(std::chrono::steady_clock::now() - asleep);
    }
    if (!run->active.load(std::memory_order_acquire)) break;
    for (int i = 0; i < ready; ++i) {
      if (tags[i] != kStopTag) take(static_cast<int>(tags[i]));
    }
  }
}

bool startWorker(Run& run, int index) {
  auto worker = std::make_unique<Worker>();
  const size_t capacity = run.engine.receiveCapacity();
  // Not cleared: only what a receive wrote is read, and the pages a large
  // block never reaches stay untouched.
  worker->buffers.reset(new (std::nothrow) uint8_t[(kBatch + 1) * capacity]);
  if (!worker->poller.valid() || worker->buffers == nullptr || worker->poller.add(run.stopFd, kStopTag) != 0) {
    return false;
  }
  run.workers[index] = std::move(worker);
  try {
    run.workers[index]->thread = std::thread(workerLoop, &run, index);
  } catch (const std::system_error&) {
    run.workers[index].reset();
    return false;
  }
  run.workerCount.store(index + 1, std::memory_order_release);
  run.engine.metrics().workers.store(index + 1, std::memory_order_relaxed);
  return true;
}

}  // namespace brantlow
