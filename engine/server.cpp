#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "settings/settings.h"
#include "shell/transfer_monitor.h"

namespace brantlow {

namespace {

// One run of the server: its sockets and the receive threads that belong to
// it. A thread only ever sees its own run, so a stop followed at once by a
// start can never leave an old thread serving the new socket.
struct Run {
  std::atomic<bool> active{true};
  std::vector<Socket> sockets;
  std::vector<std::unique_ptr<uint8_t[]>> extraBuffers;  // threads beyond the first
  std::vector<std::unique_ptr<uint8_t[]>> batchBuffers;  // per thread, for queued datagrams
  std::vector<std::thread> threads;
};

std::unique_ptr<Run> g_run;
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
// costs more than the round trip itself. Idle, the thread sleeps at once.
constexpr auto kPollBudget = std::chrono::microseconds(50);
constexpr int kBatch = 8;

void receiveLoop(Run* run, size_t index) {
  lowerPriority();
  const Socket socket = run->sockets[index];
  uint8_t* buffers[kBatch];
  size_t length;
  bool busy = false;
  {
    std::shared_lock guard(engineMutex());
    buffers[0] = index == 0 ? engineState().receiveBuffer : run->extraBuffers[index - 1].get();
    for (int i = 1; i < kBatch; ++i) buffers[i] = run->batchBuffers[index].get() + (i - 1) * engineState().receiveCapacity;
    length = receiveLength();
  }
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
    std::shared_lock guard(engineMutex());
    for (int i = 0; i < count; ++i) {
      // A failed, oversized or empty datagram gets no answer.
      if (lengths[i] > 0) dispatchPacket(socket, from[i], sizeof from[i], buffers[i], static_cast<size_t>(lengths[i]));
    }
    length = receiveLength();
    busy = anySlotInUse();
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
    if (int bindError = platform::bindUdpSocket(socket, port, shared); bindError != 0) {
      closeAll(run->sockets);
      return fail("bind() failed with error %d\n", bindError);
    }
    // Port 0 lets the system choose; the other sockets join the one it chose.
    if (i == 0) port = platform::boundPort(socket);
    if (i > 0) run->extraBuffers.emplace_back(new uint8_t[state.receiveCapacity]());
    run->batchBuffers.emplace_back(new uint8_t[(kBatch - 1) * state.receiveCapacity]());
  }

  Run* current = run.get();
  try {
    for (size_t i = 0; i < current->sockets.size(); ++i) current->threads.emplace_back(receiveLoop, current, i);
  } catch (const std::system_error& error) {
    current->active.store(false);
    for (Socket socket : current->sockets) platform::shutdownSocket(socket);
    guard.unlock();  // the threads that did start need the lock to end
    for (std::thread& thread : current->threads) thread.join();
    guard.lock();
    closeAll(current->sockets);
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
  platform::netCleanup();
  return 0;
}

}  // namespace brantlow
