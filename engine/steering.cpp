// Steering: a transfer that runs beside others is read by a worker thread,
// through a socket of its slot's own connected to its client; and a transfer
// on a port of its own is read the same way, through that port's socket.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "engine/internal.h"
#include "engine/request.h"
#include "engine/run.h"

namespace brantlow {

namespace {

// Whether two clients are on one host: the same address, whatever the port.
bool sameHost(const ClientKey& a, const ClientKey& b) {
  return a.family == b.family && a.scope == b.scope && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// The worker with the fewest transfers, a new one while every started one
// has some and the run may start `most`; -1 when there is none to be had.
// Under the run's worker lock.
int pickWorker(Run& run, int most) {
  const int started = run.workerCount.load(std::memory_order_relaxed);
  int best = -1;
  for (int w = 0; w < started; ++w) {
    if (best < 0 || run.workers[w]->busy.load(std::memory_order_relaxed) <
                        run.workers[best]->busy.load(std::memory_order_relaxed)) {
      best = w;
    }
  }
  const bool allBusy = best < 0 || run.workers[best]->busy.load(std::memory_order_relaxed) > 0;
  if (allBusy && started < most && startWorker(run, started)) return started;
  return best;
}

// Lets go of the slot's socket, in its worker's poller and open; under the
// slot's lock.
void closeSlotSocket(Run& run, Run::SteeredSlot& steering) {
  if (steering.socket == platform::kInvalidSocket) return;
  if (steering.worker >= 0) run.workers[steering.worker]->poller.remove(steering.socket);
  platform::closeSocket(steering.socket);
  steering.socket = platform::kInvalidSocket;
  steering.worker = -1;
  steering.ownPort = false;
}

// The slot's own socket on the run's address and port, made once per run;
// one left by a transfer on a port of its own makes way for it.
Socket slotSocket(Run& run, int slot) {
  Run::SteeredSlot& steering = run.slots[static_cast<size_t>(slot)];
  if (steering.ownPort) closeSlotSocket(run, steering);
  Socket& socket = steering.socket;
  if (socket != platform::kInvalidSocket) return socket;
  const platform::Result<Socket> opened = platform::openUdpSocket(run.local.family());
  if (!opened) return platform::kInvalidSocket;
  const Socket made = opened.value();
  if (platform::bindUdpSocket(made, run.local, true) != 0) {
    platform::closeSocket(made);
    return platform::kInvalidSocket;
  }
  platform::setReceiveBuffer(made, run.receiveBuffer);
  socket = made;
  return socket;
}

// Binds a transfer's socket on the run's address: to a port of the range,
// tried from one chosen at random on until one is free, or to any port the
// system gives. False when none was free.
bool bindTransferPort(Run& run, Socket socket, const TransferPortRule& rule) {
  Address local = run.local;
  if (rule.kind != TransferPortRule::Kind::Range) {
    local.setPort(0);
    return platform::bindUdpSocket(socket, local) == 0;
  }
  thread_local std::mt19937 random{std::random_device{}()};
  const uint32_t count = uint32_t{rule.last} - rule.first + 1;
  const uint32_t start = std::uniform_int_distribution<uint32_t>(0, count - 1)(random);
  for (uint32_t i = 0; i < count; ++i) {
    local.setPort(static_cast<uint16_t>(rule.first + (start + i) % count));
    const int error = platform::bindUdpSocket(socket, local);
    if (error == 0) return true;
    // A port taken, or one that only root may bind: the next may do.
    if (error != EADDRINUSE && error != EACCES) return false;
  }
  return false;
}

// The slot's transfer is read by `worker` from now on.
void countSteered(Run& run, Run::SteeredSlot& steering, int worker) {
  steering.steered = true;
  run.workers[worker]->busy.fetch_add(1, std::memory_order_relaxed);
  run.steeredBusy.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Socket openTransferPort(Engine& engine, const Address& client, size_t& receiveBuffer) {
  Run* run = engine.run();
  if (run == nullptr) return platform::kInvalidSocket;
  const platform::Result<Socket> opened = platform::openUdpSocket(run->local.family());
  if (!opened) return platform::kInvalidSocket;
  const Socket socket = opened.value();
  if (!bindTransferPort(*run, socket, engine.settings().transferPorts) ||
      platform::connectUdpSocket(socket, client) != 0) {
    platform::closeSocket(socket);
    return platform::kInvalidSocket;
  }
  receiveBuffer = platform::setReceiveBuffer(socket, run->receiveBuffer);
  return socket;
}

bool serveTransferPort(Engine& engine, int slot, Socket socket) {
  Run& run = *engine.run();
  int worker = -1;
  {
    std::lock_guard workersLock(run.workersLock);
    worker = pickWorker(run, run.mostReaders());
  }
  if (worker < 0 || run.workers[worker]->poller.add(socket, static_cast<uint32_t>(slot)) != 0) {
    platform::closeSocket(socket);
    return false;
  }
  // The slot's last socket, connected to a client gone, makes way: a
  // datagram taken from it meanwhile finds it let go of and is dropped.
  Run::SteeredSlot& steering = run.slots[static_cast<size_t>(slot)];
  closeSlotSocket(run, steering);
  steering.socket = socket;
  steering.worker = worker;
  steering.ownPort = true;
  countSteered(run, steering, worker);
  return true;
}

void steerClient(Engine& engine, int slot, const Address& address) {
  Run* run = engine.run();
  if (run == nullptr || !run->steers() || run->slots[static_cast<size_t>(slot)].steered) return;
  // A transfer alone is the listener's: it needs no thread of its own.
  if (!run->pinned && engine.slots().inUseCount() < 2) return;
  int worker = -1;
  {
    std::lock_guard workersLock(run->workersLock);
    worker = pickWorker(*run, run->mostWorkers);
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
  countSteered(*run, steering, worker);
}

void unsteerClient(Engine& engine, int slot) {
  Run* run = engine.run();
  if (run == nullptr || !run->slots[static_cast<size_t>(slot)].steered) return;
  Run::SteeredSlot& steering = run->slots[static_cast<size_t>(slot)];
  steering.steered = false;
  run->workers[steering.worker]->busy.fetch_sub(1, std::memory_order_relaxed);
  run->steeredBusy.fetch_sub(1, std::memory_order_relaxed);
  // The socket stays in its worker's poller, connected to the client that
  // leaves, until the slot's next transfer: its late datagrams are answered
  // as any stray packet, so that a client whose last ACK of an upload went
  // missing and who sends its last block again hears that the server is
  // done, on a transfer's own port as on the server's.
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
    // The slot's thread may be handling a datagram of it right now: that is
    // waited for, as a queued one is taken here. Only then is the slot seen
    // free or not: its thread marks it free before it has given it back.
    held_ = std::unique_lock(current.steering);
    if (!current.inUse.load(std::memory_order_acquire)) continue;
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
