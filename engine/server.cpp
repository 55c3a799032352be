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
#include "engine/internal.h"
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

// Waits for every thread of a stopped run: the listener, then the workers,
// also those that a thread started on its way out.
void joinThreads(Run& run) {
  if (run.listenerThread.joinable()) run.listenerThread.join();
  for (int w = 0; w < run.workerCount.load(std::memory_order_acquire); ++w) run.workers[w]->thread.join();
}

// Every transfer of the run ends, its client told from the socket it was
// served on, so that it need not wait out its timers to learn it; an
// upload leaves the file it would have replaced. Under the engine lock,
// once the run's threads have ended.
void cutTransfers(Engine& engine, Run& run) {
  SlotTable& table = engine.slots();
  for (int slot = 0; slot < table.size(); ++slot) {
    std::lock_guard slotLock(table.slot(slot).lock);
    if (!table.inUse(slot)) continue;
    const size_t at = static_cast<size_t>(slot);
    const Run::SteeredSlot* steered = at < run.slots.size() ? &run.slots[at] : nullptr;
    const Socket socket = steered != nullptr && steered->steered ? steered->socket : run.listener;
    Connection& connection = table.connection(slot);
    abortTransfer(engine, replySocket(connection, socket), connection, connection.client, TftpError::ServerStopped);
  }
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
bool startThreads(Run& run, size_t receiveCapacity, std::unique_lock<EngineMutex>& lock) {
  run.listenerBuffers.reset(new (std::nothrow) uint8_t[(kBatch + 1) * receiveCapacity]());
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
    joinThreads(run);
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

std::optional<StartFailure> Engine::refusedSetting() const {
  if (settings_.root.empty()) return StartFailure{"no root folder\n", 0, {}, StartFailure::Setting::RootDirectory};
  if (!settings_.clientsBadEntry.empty()) {
    return StartFailure{"AllowedClients: \"" + settings_.clientsBadEntry + "\" is not an address or a prefix\n",
                        0,
                        {},
                        StartFailure::Setting::AllowedClients};
  }
  return std::nullopt;
}

std::string Engine::servedAddressText() const { return addressOverridden_ ? addressOverride_ : settings_.address; }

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
  if (std::optional<StartFailure> refused = refusedSetting()) {
    lastFailure_ = *refused;
    return {refused};
  }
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

StartResult Engine::launch(std::unique_lock<EngineMutex>& lock) {
  auto run = std::make_unique<Run>(*this);
  const bool inherited = inherited_ != platform::kInvalidSocket;
  const std::string addressText = servedAddressText();
  run->addressText = addressText;
  run->requestedPort = static_cast<uint16_t>(settings_.values.ServerPort & 0xFFFF);
  // An inherited socket has its own port and address, whatever the settings say.
  if (!inherited && !localAddress(addressText, run->requestedPort, run->local)) {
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
  if (!running()) return;
  // Runs are made and ended on this thread alone, so the run is read
  // without the lock. Its threads are told first and end after the batch
  // in hand: none takes the engine lock again, so the exclusive hold below
  // waits for nobody, however fast the transfers ran.
  Run& run = *run_;
  announceStop(run);
  // An inherited socket is served again by the next run: its listener
  // wakes from the stop's eventfd instead.
  if (!run.inherited) platform::stopReceiving(run.listener);
  joinThreads(run);
  std::unique_ptr<Run> ended;
  {
    std::unique_lock lock(mutex_);
    cutTransfers(*this, run);
    ended = std::move(run_);
    serverSocket_ = platform::kInvalidSocket;
    running_.store(false, std::memory_order_release);
  }
  // Closed only now, so that no thread ever received on a reused number.
  closeRun(*ended);
  metrics_.workers.store(0, std::memory_order_relaxed);
  metrics_.slotLimit.store(0, std::memory_order_relaxed);
  platform::netCleanup();
}

StartResult Engine::restart() {
  if (!running()) return start();
  {
    std::unique_lock lock(mutex_);
    // The same address and port, or the service manager's socket, which
    // stays whatever they say: the run goes on, every transfer with it, and
    // only the slots it may take change.
    if (run_->inherited || (run_->addressText == servedAddressText() &&
                            run_->requestedPort == static_cast<uint16_t>(settings_.values.ServerPort & 0xFFFF))) {
      slots_.setLimit(static_cast<int>(settings_.values.MaxConnections));
      metrics_.slotLimit.store(slots_.limit(), std::memory_order_relaxed);
      if (run_->slots.size() < static_cast<size_t>(slots_.size())) {
        run_->slots.resize(static_cast<size_t>(slots_.size()));
      }
      lastFailure_ = {};
      return {};
    }
  }
  stop();
  return start();
}

}  // namespace brantlow
