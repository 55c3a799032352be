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
#include <optional>
#include <system_error>
#include <thread>

#include "engine/core.h"
#include "engine/request.h"
#include "engine/run.h"

namespace brantlow {

namespace {

StartFailure failure(const char* format, int error, const std::string& detail = {}) {
  char text[512];
  if (detail.empty()) {
    std::snprintf(text, sizeof text, format, error);
  } else {
    std::snprintf(text, sizeof text, format, detail.c_str());
  }
  return {text, error, {}};
}

void closeRun(Run& run) {
  if (!run.inherited) platform::closeSocket(run.listener);
  for (const Run::SteeredSlot& slot : run.slots) platform::closeSocket(slot.socket);
  if (run.stopFd >= 0) ::close(run.stopFd);
}

// Tells the threads of a run that it is over: each wakes and returns.
void announceStop(Run& run) {
  run.active.store(false, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t put = ::write(run.stopFd, &one, sizeof one);
}

// Where to serve: `text` (ServerAddress, or this run's --address) on `port`.
// Every address is one dual-stack socket, or IPv4 where the system has no
// IPv6.
bool localAddress(const std::string& text, uint16_t port, Address& local) {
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
// `ipv4Only` is set when the system has no IPv6.
std::optional<StartFailure> openListener(Run& run, const ServerSettings& settings, std::atomic<bool>& ipv4Only) {
  const bool every = run.local.isV6() && run.local.isAny();
  platform::Result<Socket> opened = platform::openUdpSocket(run.local.family());
  if (!opened && every && (opened.error() == EAFNOSUPPORT || opened.error() == EPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 address instead.
    ipv4Only.store(true);
    run.local = Address::anyV4(run.local.port());
    opened = platform::openUdpSocket(AF_INET);
  }
  if (!opened) return failure("socket() failed with error %d\n", opened.error());
  run.listener = opened.value();
  int bindError = platform::bindUdpSocket(run.listener, run.local);
  if (bindError == 0 && run.steers()) bindError = platform::sharePort(run.listener);
  if (bindError != 0) return failure("bind() failed with error %d\n", bindError);
  // Room for two of the largest windows the server grants, or as much as
  // the system gives: an upload's window shrinks to what was given.
  run.receiveBuffer = platform::setReceiveBuffer(run.listener, receiveBufferForWindows(settings));
  // Port 0 lets the system choose; the slots' sockets join the one it chose.
  run.local.setPort(platform::boundPort(run.listener));
  return std::nullopt;
}

// The service manager's socket in place of one of the run's own. No socket
// of this process can join its port (a port's SO_REUSEPORT group admits
// only sockets of the user that made the first), so the run never steers.
std::optional<StartFailure> useInherited(Run& run, Socket socket, const ServerSettings& settings,
                                         std::atomic<bool>& ipv4Only) {
  run.listener = socket;
  run.inherited = true;
  run.local = platform::boundAddress(socket);
  // The unit's receive buffer where it holds two of the largest windows,
  // else as much more as the system gives.
  const size_t wanted = receiveBufferForWindows(settings);
  run.receiveBuffer = platform::receiveBufferSize(socket);
  if (run.receiveBuffer < wanted) run.receiveBuffer = platform::setReceiveBuffer(socket, wanted);
  // Whatever families it serves were the unit's choice, not a system
  // without IPv6.
  ipv4Only.store(false);
  run.pinned = false;
  run.mostWorkers = 0;
  run.inheritedPoller = std::make_unique<platform::Poller>();
  if (!run.inheritedPoller->valid() || run.inheritedPoller->add(socket, 0) != 0 ||
      run.inheritedPoller->add(run.stopFd, 1) != 0) {
    return failure("epoll_ctl() failed with error %d\n", errno);
  }
  return std::nullopt;
}

// The run's threads: the workers when pinned, then the listener. False when
// one could not be had; the threads that did start then end again, and
// `lock`, the engine lock, is let go meanwhile, since they need it to end.
bool startThreads(Run& run, size_t receiveCapacity, std::unique_lock<std::shared_mutex>& lock) {
  // Not cleared, as a worker's.
  run.listenerBuffers.reset(new (std::nothrow) uint8_t[(kBatch + 1) * receiveCapacity]);
  bool started = run.listenerBuffers != nullptr;
  for (int w = 0; started && run.pinned && w < run.mostWorkers; ++w) started = startWorker(run, w);
  if (started) {
    try {
      run.listenerThread = std::thread(listenerLoop, &run);
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    announceStop(run);
    lock.unlock();
    for (int w = 0; w < run.workerCount.load(); ++w) run.workers[w]->thread.join();
    lock.lock();
  }
  return started;
}

}  // namespace

void Engine::setReceiveThreadCount(int count) {
  std::unique_lock lock(mutex_);
  receiveThreads_ = std::clamp(count, 0, kMostWorkers + 1);
}

void Engine::setInheritedSocket(Socket socket) {
  std::unique_lock lock(mutex_);
  inherited_ = socket;
}

bool Engine::servesInheritedSocket() const {
  std::shared_lock lock(mutex_);
  return inherited_ != platform::kInvalidSocket;
}

StartResult Engine::refuseStart(const StartFailure& failure) {
  std::unique_lock lock(mutex_);
  lastFailure_ = failure;
  return {failure};
}

void Engine::setAddressOverride(const std::string* address) {
  std::unique_lock lock(mutex_);
  addressOverridden_ = address != nullptr;
  addressOverride_ = address != nullptr ? *address : std::string();
}

bool Engine::running() const { return running_.load(std::memory_order_acquire); }

uint16_t Engine::boundPort() const { return running() ? boundPort_.load(std::memory_order_relaxed) : 0; }

bool Engine::ipv4Only() const { return ipv4Only_.load(std::memory_order_relaxed); }

std::string Engine::boundAddress() const {
  std::shared_lock lock(mutex_);
  return run_ != nullptr ? run_->local.text() : std::string();
}

StartFailure Engine::lastFailure() const {
  std::shared_lock lock(mutex_);
  return lastFailure_;
}

StartResult Engine::start() {
  std::unique_lock lock(mutex_);
  if (running()) return {};
  allocateLocked();
  platform::netStartup();
  slots_.setLimit(static_cast<int>(settings_.values.MaxConnections));
  StartResult result = launch(lock);
  // A start that fails is told through its result and lastFailure(), never
  // in a row: the rows belong to transfers.
  lastFailure_ = result.failure.value_or(StartFailure{});
  if (!result) platform::netCleanup();
  return result;
}

StartResult Engine::launch(std::unique_lock<std::shared_mutex>& lock) {
  auto run = std::make_unique<Run>(*this);
  const bool inherited = inherited_ != platform::kInvalidSocket;
  const std::string addressText = addressOverridden_ ? addressOverride_ : settings_.address;
  // An inherited socket has its own port and address, whatever the settings say.
  if (!inherited &&
      !localAddress(addressText, static_cast<uint16_t>(settings_.values.ServerPort & 0xFFFF), run->local)) {
    return {failure("ServerAddress \"%s\" is not an IPv4 or IPv6 address\n", EINVAL, addressText)};
  }
  // Pinned, every transfer goes to one of the workers; otherwise workers
  // start as transfers come to run side by side, up to one a core beside
  // the listener.
  run->pinned = receiveThreads_ != 0;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  run->mostWorkers = std::min(kMostWorkers, run->pinned ? receiveThreads_ - 1 : cores - 1);
  run->slots.resize(static_cast<size_t>(slots_.size()));
  run->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->stopFd < 0) return {failure("eventfd() failed with error %d\n", errno)};
  std::optional<StartFailure> failed = inherited ? useInherited(*run, inherited_, settings_.values, ipv4Only_)
                                                 : openListener(*run, settings_.values, ipv4Only_);
  if (failed) {
    closeRun(*run);
    failed->address = addressText;
    return {failed};
  }
  if (!startThreads(*run, receiveCapacity_, lock)) {
    closeRun(*run);
    return {failure("CreateThread failed with error %d\n", EAGAIN)};
  }
  boundPort_.store(run->local.port(), std::memory_order_relaxed);
  metrics_.slotLimit.store(slots_.limit(), std::memory_order_relaxed);
  serverSocket_ = run->listener;
  run_ = std::move(run);
  running_.store(true, std::memory_order_release);
  return {};
}

void Engine::stop() {
  std::unique_ptr<Run> run;
  {
    std::unique_lock lock(mutex_);
    if (!running()) return;
    run = std::move(run_);
    announceStop(*run);
    // Transfers on ports of their own lose them with the run: their sends
    // fail from now on, and what their clients send reaches nothing, so
    // that they end as silent transfers do.
    for (int slot = 0; slot < slots_.size(); ++slot) slots_.connection(slot).ownSocket = platform::kInvalidSocket;
    // The stop wakes a listener that waits on an inherited socket.
    if (!run->inherited) platform::shutdownSocket(run->listener);
    // Transfers stay in the table and their timers run on: resends fail
    // until the server is started again, whose listener then reads them.
    serverSocket_ = platform::kInvalidSocket;
    running_.store(false, std::memory_order_release);
  }
  // Joined outside the lock, which a thread may be waiting for; the sockets
  // are closed only then, so that no thread receives on a reused number.
  run->listenerThread.join();
  for (int w = 0; w < run->workerCount.load(); ++w) run->workers[w]->thread.join();
  closeRun(*run);
  metrics_.workers.store(0, std::memory_order_relaxed);
  metrics_.slotLimit.store(0, std::memory_order_relaxed);
  platform::netCleanup();
}

}  // namespace brantlow
