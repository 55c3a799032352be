// Steering: a transfer that runs beside others is read by a worker thread,
// through a socket of its slot's own connected to its client.
#include <algorithm>
#include <cstring>

#include "engine/internal.h"
#include "engine/run.h"

namespace brantlow {

namespace {

// Whether two clients are on one host: the same address, whatever the port.
bool sameHost(const ClientKey& a, const ClientKey& b) {
  return a.family == b.family && a.scope == b.scope && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// The worker with the fewest transfers, a new one while every started one
// has some and the run may start more; -1 when there is none to be had.
// Under the run's worker lock.
int pickWorker(Run& run) {
  const int started = run.workerCount.load(std::memory_order_relaxed);
  int best = -1;
  for (int w = 0; w < started; ++w) {
    if (best < 0 || run.workers[w]->busy.load(std::memory_order_relaxed) <
                        run.workers[best]->busy.load(std::memory_order_relaxed)) {
      best = w;
    }
  }
  const bool allBusy = best < 0 || run.workers[best]->busy.load(std::memory_order_relaxed) > 0;
  if (allBusy && started < run.mostWorkers && startWorker(run, started)) return started;
  return best;
}

// The slot's own socket on the run's address and port, made once per run.
Socket slotSocket(Run& run, int slot) {
  Socket& socket = run.slots[static_cast<size_t>(slot)].socket;
  if (socket != platform::kInvalidSocket) return socket;
  const platform::Result<Socket> opened = platform::openUdpSocket(run.local.family());
  if (!opened) return platform::kInvalidSocket;
  const Socket made = opened.value();
  if (platform::bindUdpSocket(made, run.local, true) != 0) {
    platform::closeSocket(made);
    return platform::kInvalidSocket;
  }
  socket = made;
  return socket;
}

}  // namespace

void steerClient(Engine& engine, int slot, const Address& address) {
  Run* run = engine.run();
  if (run == nullptr || !run->steers()) return;
  // A transfer alone is the listener's: it needs no thread of its own.
  if (!run->pinned && engine.slots().inUseCount() < 2) return;
  int worker = -1;
  {
    std::lock_guard workersLock(run->workersLock);
    worker = pickWorker(*run);
  }
  if (worker < 0) return;
  const Socket socket = slotSocket(*run, slot);
  if (socket == platform::kInvalidSocket) return;
  // Should a step fail, the listener's socket still receives the client.
  if (platform::connectUdpSocket(socket, address) != 0) return;
  Run::SteeredSlot& steering = run->slots[static_cast<size_t>(slot)];
  if (steering.worker != worker) {
    if (steering.worker >= 0) run->workers[steering.worker]->poller.remove(socket);
    if (run->workers[worker]->poller.add(socket, static_cast<uint32_t>(slot)) != 0) {
      steering.worker = -1;
      return;
    }
    steering.worker = worker;
  }
  steering.steered = true;
  run->workers[worker]->busy.fetch_add(1, std::memory_order_relaxed);
  run->steeredBusy.fetch_add(1, std::memory_order_relaxed);
}

void unsteerClient(Engine& engine, int slot) {
  Run* run = engine.run();
  if (run == nullptr || !run->steers() || !run->slots[static_cast<size_t>(slot)].steered) return;
  // The socket stays in its worker's poller, connected to the client that
  // leaves: its late datagrams are answered as any stray packet.
  Run::SteeredSlot& steering = run->slots[static_cast<size_t>(slot)];
  steering.steered = false;
  run->workers[steering.worker]->busy.fetch_sub(1, std::memory_order_relaxed);
  run->steeredBusy.fetch_sub(1, std::memory_order_relaxed);
}

SteeredDatagrams::SteeredDatagrams(Run& run, const Address& requester, uint8_t* buffer, size_t capacity)
    : run_(run), requester_(requester), buffer_(buffer), capacity_(capacity) {
  // Level-triggered, the pollers report a readable socket to every look:
  // their own workers still see what is left here.
  constexpr int kMostAtOnce = 64;
  const int slots = static_cast<int>(run_.slots.size());
  const int workers = run_.workerCount.load(std::memory_order_acquire);
  uint32_t tags[kMostAtOnce];
  for (int w = 0; w < workers && readyCount_ < kMostSlots; ++w) {
    Worker& worker = *run_.workers[w];
    const int got = worker.poller.wait(0, tags, std::min(kMostAtOnce, kMostSlots - readyCount_)).valueOr(0);
    for (int i = 0; i < got; ++i) {
      // The stop's tag is none of the slots'.
      if (tags[i] < static_cast<uint32_t>(slots)) ready_[readyCount_++] = static_cast<int>(tags[i]);
    }
    // A datagram that the look above did not find has been taken already,
    // by a worker that said which slot it handles before it took it: that
    // slot's steering lock is waited for. Asked after the look, never
    // before, so that no datagram slips between the two.
    if (const int inHand = worker.handling.load(std::memory_order_acquire); inHand >= 0 && inHand < slots) {
      ready_[readyCount_++] = inHand;
    }
  }
}

bool SteeredDatagrams::next(Address& from, size_t& length, Socket& socket, int& slot) {
  while (at_ < readyCount_) {
    if (held_.owns_lock()) held_.unlock();
    const int index = ready_[at_++];
    Slot& current = run_.engine.slots().slot(index);
    if (!current.inUse.load(std::memory_order_acquire)) continue;
    // The slot's thread may be handling a datagram of it right now: that is
    // waited for, as a queued one is taken here.
    held_ = std::unique_lock(current.steering);
    size_t got = 0;
    {
      std::lock_guard slotLock(current.lock);
      socket = run_.slots[static_cast<size_t>(index)].socket;
      // Another host's datagram cannot free a slot for this request any
      // sooner than its own thread will.
      if (socket != platform::kInvalidSocket && sameHost(current.connection.owner, requester_)) {
        got = platform::receiveDatagram(socket, buffer_, capacity_, from, false).valueOr(0);
      }
    }
    if (got > 0) {
      length = got;
      slot = index;
      return true;
    }
  }
  if (held_.owns_lock()) held_.unlock();
  return false;
}

}  // namespace brantlow
