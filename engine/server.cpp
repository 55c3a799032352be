#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"

namespace brantlow {

namespace {

// One run of the server: its sockets and the receive threads that belong to
// it. A thread only ever sees its own run, so a stop followed at once by a
// start can never leave an old thread serving the new socket.
//
// With several threads, each slot also has a socket of its own on the same
// port, connected to the slot's client while it holds the slot: the system
// hands a connected socket its peer's datagrams, so every transfer is read
// by the one thread that owns its slot, and the slots spread evenly over the
// threads where the port's hash would pile several clients on one. Those
// sockets only steer: whichever socket a datagram arrives on, it is handled
// the same way and answered from the thread's own unconnected socket.
struct Run {
  std::atomic<bool> active{true};
  std::vector<Socket> sockets;
  std::vector<Socket> steering;  // one per slot, with several threads
  std::vector<platform::SocketSet> sets;  // per thread, with several threads
  std::vector<std::unique_ptr<uint8_t[]>> extraBuffers;  // threads beyond the first
  std::vector<std::unique_ptr<uint8_t[]>> batchBuffers;  // per thread, for queued datagrams
  std::vector<std::thread> threads;
};

std::unique_ptr<Run> g_run;
// Held by whoever has taken a datagram from a slot's socket until it has
// been handled, so that another thread can tell a datagram in flight.
struct alignas(64) SteerMutex {
  std::mutex mutex;
};
SteerMutex g_steerMutex[kSlotCount];
thread_local bool t_settling = false;
thread_local int t_steerHeld = -1;  // the slot whose datagram this thread handles
int g_receiveThreadCount = 1;
uint16_t g_boundPort = 0;
StartFailure g_lastFailure;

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
constexpr int kBatch = 8;

// The buffers that thread `index` of the run receives into.
size_t threadBuffers(Run* run, size_t index, uint8_t** buffers) {
  std::shared_lock guard(engineMutex());
  buffers[0] = index == 0 ? engineState().receiveBuffer : run->extraBuffers[index - 1].get();
  for (int i = 1; i < kBatch; ++i) buffers[i] = run->batchBuffers[index].get() + (i - 1) * engineState().receiveCapacity;
  return receiveLength();
}

// Handles the datagrams received into `buffers`, answering from `reply`;
// returns the receive length for the next ones. The engine lock is held.
size_t dispatchHeld(Socket reply, uint8_t* const* buffers, const sockaddr_in* from, const ssize_t* lengths,
                    int count) {
  for (int i = 0; i < count; ++i) {
    // A failed, oversized or empty datagram gets no answer.
    if (lengths[i] > 0) dispatchPacket(reply, from[i], sizeof from[i], buffers[i], static_cast<size_t>(lengths[i]));
  }
  return receiveLength();
}

size_t dispatchBatch(Socket reply, uint8_t* const* buffers, const sockaddr_in* from, const ssize_t* lengths,
                     int count) {
  std::shared_lock guard(engineMutex());
  return dispatchHeld(reply, buffers, from, lengths, count);
}

// One thread on one socket: the whole server unless asked for more threads.
void receiveLoop(Run* run, size_t index) {
  lowerPriority();
  const Socket socket = run->sockets[index];
  uint8_t* buffers[kBatch];
  size_t length = threadBuffers(run, index, buffers);
  bool busy = false;
  sockaddr_in from[kBatch];
  ssize_t lengths[kBatch];
  while (run->active.load(std::memory_order_acquire)) {
    int error = 0;
    int count = 0;
    if (busy) {
      // Whatever has queued up meanwhile comes in one call.
      auto until = std::chrono::steady_clock::now() + kPollBudget;
      do {
        count = platform::receiveQueued(socket, buffers, length, kBatch, from, lengths, error);
      } while (count == 0 && std::chrono::steady_clock::now() < until &&
               run->active.load(std::memory_order_relaxed));
    }
    if (count == 0) {
      lengths[0] = platform::receiveDatagram(socket, buffers[0], length, from[0], error);
      count = 1;
    }
    if (!run->active.load(std::memory_order_acquire)) break;
    if (count < 0) continue;
    const bool before = anySlotInUse();
    length = dispatchBatch(socket, buffers, from, lengths, count);
    busy = before || anySlotInUse();
  }
}

// One of several threads: its own socket and the sockets of its slots,
// waited on together.
void receiveSetLoop(Run* run, size_t index) {
  lowerPriority();
  platform::SocketSet& set = run->sets[index];
  const Socket reply = run->sockets[index];
  uint8_t* buffers[kBatch];
  size_t length = threadBuffers(run, index, buffers);
  sockaddr_in from[kBatch];
  ssize_t lengths[kBatch];
  const int threadCount = static_cast<int>(run->sockets.size());
  // Position 0 is the thread's own socket; after it come its slots'.
  auto slotAt = [&](int position) { return static_cast<int>(index) + (position - 1) * threadCount; };
  // Receives what waits at `position` and handles it; how many datagrams.
  // A client in lock step has one datagram waiting at most: `one` takes it
  // with the lighter call.
  auto take = [&](int position, bool one) {
    int error = 0;
    int count;
    // A slot's datagram is handled under the engine lock, its steering lock
    // and, for the receive, its own lock, taken in that order.
    std::shared_lock<std::shared_mutex> engineLock;
    std::unique_lock<std::mutex> steerLock;
    if (position > 0) {
      engineLock = std::shared_lock(engineMutex());
      steerLock = std::unique_lock(g_steerMutex[slotAt(position)].mutex);
      t_steerHeld = slotAt(position);
    }
    {
      // A slot's lock orders this receive after the connect of the client
      // that took the slot.
      std::unique_lock<std::mutex> slotLock;
      if (position > 0) slotLock = std::unique_lock(slotMutex(slotAt(position)));
      if (one) {
        lengths[0] = platform::receiveDatagram(set.socket(position), buffers[0], length, from[0], error, false);
        count = lengths[0] >= 0 || error == EMSGSIZE ? 1 : error == EAGAIN || error == EWOULDBLOCK ? 0 : -1;
      } else {
        count = platform::receiveQueued(set.socket(position), buffers, length, kBatch, from, lengths, error);
      }
    }
    // A slot's socket may report an ICMP error of its client instead: the
    // failed receive has consumed it, and nothing else is lost.
    if (count > 0) {
      length = position > 0 ? dispatchHeld(reply, buffers, from, lengths, count)
                            : dispatchBatch(reply, buffers, from, lengths, count);
    }
    t_steerHeld = -1;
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

int fail(const char* format, int error) {
  reportError(connectionTable().slots[0], format, error);
  char text[128];
  std::snprintf(text, sizeof text, format, error);
  g_lastFailure = {text, error};
  platform::netCleanup();
  return -1;
}

void closeAll(const std::vector<Socket>& sockets) {
  for (Socket socket : sockets) platform::closeSocket(socket);
}

}  // namespace

void steerClient(int slot, const sockaddr_in& address) {
  // Called under the engine lock, which keeps the run from changing.
  if (g_run == nullptr || g_run->steering.empty()) return;
  // Should it fail, the port's own sockets still receive the client.
  platform::connectUdpSocket(g_run->steering[static_cast<size_t>(slot)], address);
}

bool settleSteeredSlots(Socket reply) {
  // Called under the engine lock, shared, with no slot's own lock held.
  if (t_settling || g_run == nullptr || g_run->steering.empty()) return false;
  t_settling = true;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  const size_t length = receiveLength();
  if (capacity < length) {
    buffer.reset(new (std::nothrow) uint8_t[length]);
    capacity = buffer != nullptr ? length : 0;
  }
  for (int slot = 0; slot < kSlotCount && buffer != nullptr; ++slot) {
    if (!slotInUse(slot) || slot == t_steerHeld) continue;
    // The slot's thread may be handling a datagram of it right now: that is
    // waited for, as a queued one is taken here. Its holder needs no lock
    // that this thread holds, unless this thread holds a steering lock too
    // (its request came on a slot's socket); then the wait is bounded.
    std::unique_lock steerLock(g_steerMutex[slot].mutex, std::defer_lock);
    if (t_steerHeld < 0) {
      steerLock.lock();
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (!steerLock.try_lock() && std::chrono::steady_clock::now() < until) sched_yield();
      if (!steerLock.owns_lock()) continue;
    }
    sockaddr_in from{};
    int error = 0;
    ssize_t got;
    {
      std::lock_guard slotLock(slotMutex(slot));
      got = platform::receiveDatagram(g_run->steering[static_cast<size_t>(slot)], buffer.get(), length, from, error,
                                      false);
    }
    if (got > 0) dispatchPacket(reply, from, sizeof from, buffer.get(), static_cast<size_t>(got));
  }
  t_settling = false;
  return true;
}

void setReceiveThreadCount(int count) { g_receiveThreadCount = std::clamp(count, 1, 64); }

bool serverRunning() {
  EngineGuard guard;
  return engineState().serverRunning;
}

uint16_t serverBoundPort() {
  EngineGuard guard;
  return engineState().serverRunning ? g_boundPort : 0;
}

StartFailure lastStartFailure() {
  EngineGuard guard;
  return g_lastFailure;
}

int startServer() {
  std::unique_lock guard(engineMutex());
  EngineState& state = engineState();
  if (state.serverRunning) return 0;
  if (!state.buffersReady) allocateBuffers();
  if (int error = platform::netStartup(); error != 0) return fail("WSAStartup failed with error %d\n", error);

  auto run = std::make_unique<Run>();
  const bool shared = g_receiveThreadCount > 1;
  uint16_t port = static_cast<uint16_t>(serverSettings().ServerPort & 0xFFFF);
  for (int i = 0; i < g_receiveThreadCount; ++i) {
    int error = 0;
    Socket socket = platform::openUdpSocket(error);
    if (socket == platform::kInvalidSocket) {
      closeAll(run->sockets);
      return fail("socket() failed with error %d\n", error);
    }
    run->sockets.push_back(socket);
    // The first socket binds the port alone, so that it is free of any other
    // server; the others then join it.
    int bindError = platform::bindUdpSocket(socket, port, shared && i > 0);
    if (bindError == 0 && shared && i == 0) bindError = platform::sharePort(socket);
    if (bindError != 0) {
      closeAll(run->sockets);
      return fail("bind() failed with error %d\n", bindError);
    }
    // Port 0 lets the system choose; the other sockets join the one it chose.
    if (i == 0) port = platform::boundPort(socket);
    if (i > 0) run->extraBuffers.emplace_back(new uint8_t[state.receiveCapacity]());
    run->batchBuffers.emplace_back(new uint8_t[(kBatch - 1) * state.receiveCapacity]());
  }

  if (shared) {
    for (int slot = 0; slot < kSlotCount; ++slot) {
      int error = 0;
      Socket socket = platform::openUdpSocket(error);
      const char* failed = "socket() failed with error %d\n";
      if (socket != platform::kInvalidSocket) {
        run->steering.push_back(socket);
        error = platform::bindUdpSocket(socket, port, true);
        failed = "bind() failed with error %d\n";
      }
      if (error != 0) {
        closeAll(run->sockets);
        closeAll(run->steering);
        return fail(failed, error);
      }
    }
    // Thread i serves slots i, i + N, ..., at positions 1, 2, ... of its set
    // after its own socket: at most 20 / N + 1 sockets.
    run->sets.resize(run->sockets.size());
    for (size_t i = 0; i < run->sockets.size(); ++i) {
      run->sets[i].add(run->sockets[i]);
      for (size_t slot = i; slot < run->steering.size(); slot += run->sockets.size()) {
        run->sets[i].add(run->steering[slot]);
      }
    }
  }

  Run* current = run.get();
  try {
    for (size_t i = 0; i < current->sockets.size(); ++i) {
      current->threads.emplace_back(shared ? receiveSetLoop : receiveLoop, current, i);
    }
  } catch (const std::system_error& error) {
    current->active.store(false);
    for (Socket socket : current->sockets) platform::shutdownSocket(socket);
    guard.unlock();  // the threads that did start need the lock to end
    for (std::thread& thread : current->threads) thread.join();
    guard.lock();
    closeAll(current->sockets);
    closeAll(current->steering);
    return fail("CreateThread failed with error %d\n", error.code().value());
  }
  g_boundPort = port;
  state.serverSocket = current->sockets.front();
  state.serverRunning = true;
  g_lastFailure = {};
  g_run = std::move(run);
  return 0;
}

int stopServer() {
  std::unique_ptr<Run> run;
  {
    EngineGuard guard;
    EngineState& state = engineState();
    if (!state.serverRunning) return 0;
    run = std::move(g_run);
    run->active.store(false, std::memory_order_release);
    for (Socket socket : run->sockets) platform::shutdownSocket(socket);
    // Transfers stay in the table and their timers run on: resends fail
    // until the server is started again.
    state.serverSocket = platform::kInvalidSocket;
    state.serverRunning = false;
  }
  // Joined outside the lock, which a thread may be waiting for; the sockets
  // are closed only then, so that no thread receives on a reused number.
  for (std::thread& thread : run->threads) thread.join();
  closeAll(run->sockets);
  closeAll(run->steering);
  platform::netCleanup();
  return 0;
}

}  // namespace brantlow
