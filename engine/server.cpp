// Starting and stopping the server: the sockets of a run and its receive
// threads.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "engine/run.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

std::unique_ptr<Run> g_run;
int g_receiveThreads = 0;  // 0: chosen as the transfers come
uint16_t g_boundPort = 0;
StartFailure g_lastFailure;
bool g_ipv4Only = false;
std::string g_addressOverride;
bool g_addressOverridden = false;

int fail(const char* format, int error, const std::string& detail = {}) {
  char text[512];
  if (detail.empty()) {
    std::snprintf(text, sizeof text, format, error);
  } else {
    std::snprintf(text, sizeof text, format, detail.c_str());
  }
  // A start that fails is told through lastStartFailure(), never in a row:
  // the rows belong to transfers.
  g_lastFailure = {text, error};
  platform::netCleanup();
  return -1;
}

void closeRun(Run& run) {
  platform::closeSocket(run.listener);
  for (const Run::SteeredSlot& slot : run.slots) platform::closeSocket(slot.socket);
  if (run.stopFd >= 0) ::close(run.stopFd);
}

// Where to serve: ServerAddress, or this run's --address, on ServerPort.
// Every address is one dual-stack socket, or IPv4 where the system has no
// IPv6.
bool localAddress(uint16_t port, Address& local, std::string& text) {
  text = g_addressOverridden ? g_addressOverride : serverAddressUtf8(serverSettings());
  if (text.empty()) {
    local = Address::anyV6(port);
    return true;
  }
  std::optional<Address> parsed = Address::parse(text, port);
  if (!parsed) return false;
  local = *parsed;
  return true;
}

// The run's own socket, bound alone first so that the port is free of any
// other server, then shared with the slots' sockets when the run steers.
int openListener(Run& run) {
  const bool every = run.local.isV6() && run.local.isAny();
  platform::Result<Socket> opened = platform::openUdpSocket(run.local.family());
  if (!opened && every && (opened.error() == EAFNOSUPPORT || opened.error() == EPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 address instead.
    g_ipv4Only = true;
    run.local = Address::anyV4(run.local.port());
    opened = platform::openUdpSocket(AF_INET);
  }
  if (!opened) return fail("socket() failed with error %d\n", opened.error());
  run.listener = opened.value();
  int bindError = platform::bindUdpSocket(run.listener, run.local);
  if (bindError == 0 && run.steers()) bindError = platform::sharePort(run.listener);
  if (bindError != 0) return fail("bind() failed with error %d\n", bindError);
  // Port 0 lets the system choose; the slots' sockets join the one it chose.
  run.local.setPort(platform::boundPort(run.listener));
  return 0;
}

}  // namespace

Run* currentRun() { return g_run.get(); }

void setReceiveThreadCount(int count) { g_receiveThreads = std::clamp(count, 0, kMostWorkers + 1); }

void setServerAddressOverride(const std::string* address) {
  g_addressOverridden = address != nullptr;
  g_addressOverride = address != nullptr ? *address : std::string();
}

bool servingIpv4Only() {
  EngineGuard guard;
  return g_ipv4Only;
}

bool serverRunning() {
  EngineGuard guard;
  return engineState().serverRunning;
}

uint16_t serverBoundPort() {
  EngineGuard guard;
  return engineState().serverRunning ? g_boundPort : 0;
}

std::string serverBoundAddress() {
  EngineGuard guard;
  return engineState().serverRunning && g_run != nullptr ? g_run->local.text() : std::string();
}

int runDescriptors() {
  EngineGuard guard;
  if (g_run == nullptr) return 0;
  int count = 2;  // the listener and the stop's eventfd
  for (const Run::SteeredSlot& slot : g_run->slots) count += slot.socket != platform::kInvalidSocket ? 1 : 0;
  return count + g_run->workerCount.load();  // a poller each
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
  platform::netStartup();
  state.slots.setLimit(static_cast<int>(serverSettings().MaxConnections));

  auto run = std::make_unique<Run>();
  std::string addressText;
  if (!localAddress(static_cast<uint16_t>(serverSettings().ServerPort & 0xFFFF), run->local, addressText)) {
    return fail("ServerAddress \"%s\" is not an IPv4 or IPv6 address\n", EINVAL, addressText);
  }
  // Pinned, every transfer goes to one of the workers; otherwise workers
  // start as transfers come to run side by side, up to one a core beside
  // the listener.
  run->pinned = g_receiveThreads != 0;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  run->mostWorkers = std::min(kMostWorkers, run->pinned ? g_receiveThreads - 1 : cores - 1);
  run->slots.resize(static_cast<size_t>(state.slots.size()));
  run->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->stopFd < 0) return fail("socket() failed with error %d\n", errno);
  if (openListener(*run) != 0) {
    closeRun(*run);
    g_lastFailure.address = addressText;
    return -1;
  }
  run->listenerBuffers.reset(new (std::nothrow) uint8_t[(kBatch + 1) * state.receiveCapacity]());
  bool started = run->listenerBuffers != nullptr;
  for (int w = 0; started && run->pinned && w < run->mostWorkers; ++w) started = startWorker(*run, w);
  if (started) {
    try {
      run->listenerThread = std::thread(listenerLoop, run.get());
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    run->active.store(false);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(run->stopFd, &one, sizeof one);
    guard.unlock();  // the threads that did start need the lock to end
    for (int w = 0; w < run->workerCount.load(); ++w) run->workers[w]->thread.join();
    guard.lock();
    closeRun(*run);
    return fail("CreateThread failed with error %d\n", EAGAIN);
  }
  g_boundPort = run->local.port();
  state.serverSocket = run->listener;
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
    uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(run->stopFd, &one, sizeof one);
    platform::shutdownSocket(run->listener);
    // Transfers stay in the table and their timers run on: resends fail
    // until the server is started again, whose listener then reads them.
    state.serverSocket = platform::kInvalidSocket;
    state.serverRunning = false;
  }
  // Joined outside the lock, which a thread may be waiting for; the sockets
  // are closed only then, so that no thread receives on a reused number.
  run->listenerThread.join();
  for (int w = 0; w < run->workerCount.load(); ++w) run->workers[w]->thread.join();
  closeRun(*run);
  platform::netCleanup();
  return 0;
}

}  // namespace brantlow
