// Starting and stopping the server: the sockets of a run and its receive
// threads.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "engine/run.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

std::unique_ptr<Run> g_run;
int g_receiveThreadCount = 1;
constexpr int kMostReceiveThreads = 64;
uint16_t g_boundPort = 0;
StartFailure g_lastFailure;

// A start that fails is told through lastStartFailure(), never in a row:
// the rows belong to transfers.
int fail(const char* format, int error) {
  char text[128];
  std::snprintf(text, sizeof text, format, error);
  g_lastFailure = {text, error};
  platform::netCleanup();
  return -1;
}

void closeAll(const std::vector<Socket>& sockets) {
  for (Socket socket : sockets) platform::closeSocket(socket);
}

// The sockets of the run on `port`, bound; 0, or the failure's return.
int openSockets(Run& run, uint16_t port) {
  const bool shared = g_receiveThreadCount > 1;
  for (int i = 0; i < g_receiveThreadCount; ++i) {
    int error = 0;
    Socket socket = platform::openUdpSocket(error);
    if (socket == platform::kInvalidSocket) return fail("socket() failed with error %d\n", error);
    run.sockets.push_back(socket);
    // The first socket binds the port alone, so that it is free of any other
    // server; the others then join it.
    int bindError = platform::bindUdpSocket(socket, port, shared && i > 0);
    if (bindError == 0 && shared && i == 0) bindError = platform::sharePort(socket);
    if (bindError != 0) return fail("bind() failed with error %d\n", bindError);
    // Port 0 lets the system choose; the other sockets join the one it chose.
    if (i == 0) port = platform::boundPort(socket);
  }
  if (!shared) return 0;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    int error = 0;
    Socket socket = platform::openUdpSocket(error);
    if (socket == platform::kInvalidSocket) return fail("socket() failed with error %d\n", error);
    run.steering.push_back(socket);
    if (int bindError = platform::bindUdpSocket(socket, port, true); bindError != 0) {
      return fail("bind() failed with error %d\n", bindError);
    }
  }
  // Thread i serves slots i, i + N, ..., at positions 1, 2, ... of its set
  // after its own socket.
  run.sets.resize(run.sockets.size());
  for (size_t i = 0; i < run.sockets.size(); ++i) {
    run.sets[i].add(run.sockets[i]);
    for (size_t slot = i; slot < run.steering.size(); slot += run.sockets.size()) run.sets[i].add(run.steering[slot]);
  }
  return 0;
}

}  // namespace

Run* currentRun() { return g_run.get(); }

void setReceiveThreadCount(int count) { g_receiveThreadCount = std::clamp(count, 1, kMostReceiveThreads); }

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
  if (openSockets(*run, static_cast<uint16_t>(serverSettings().ServerPort & 0xFFFF)) != 0) {
    closeAll(run->sockets);
    closeAll(run->steering);
    return -1;
  }
  for (size_t i = 0; i < run->sockets.size(); ++i) {
    run->buffers.emplace_back(new uint8_t[(kBatch + 1) * state.receiveCapacity]());
  }

  const bool shared = run->steers();
  try {
    for (size_t i = 0; i < run->sockets.size(); ++i) {
      run->threads.emplace_back(shared ? receiveSetLoop : receiveLoop, run.get(), i);
    }
  } catch (const std::system_error& error) {
    run->active.store(false);
    for (Socket socket : run->sockets) platform::shutdownSocket(socket);
    guard.unlock();  // the threads that did start need the lock to end
    for (std::thread& thread : run->threads) thread.join();
    guard.lock();
    closeAll(run->sockets);
    closeAll(run->steering);
    return fail("CreateThread failed with error %d\n", error.code().value());
  }
  g_boundPort = platform::boundPort(run->sockets.front());
  state.serverSocket = run->sockets.front();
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
