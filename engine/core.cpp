// The engine's own state: its operations, buffers, counters and the
// readers of its state.
#include "engine/core.h"

#include <algorithm>
#include <new>

#include "engine/run.h"
#include "engine/wire.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace brantlow {

EngineOps EngineOps::system() {
  EngineOps ops;
  ops.send = platform::sendDatagram;
  ops.sendRun = platform::sendDatagramRun;
  ops.monotonicMs = platform::monotonicMs;
  ops.freeBytes = platform::freeBytesAvailable;
  return ops;
}

Engine::Engine(const EngineOps& ops, TransferMonitor& monitor)
    : ops_(ops), monitor_(monitor), timers_(kMostSlots, ops.monotonicMs) {
  useSettings(ServerSettings{});
}

namespace {

// What the engine serves with, read once for every request that it serves:
// AllowedClients and TransferPorts among them. A TransferPorts text of no
// known form is said once, when it differs from the one served `before`.
ServingSettings servingFrom(const ServerSettings& settings, const ServerSettings& before,
                            std::shared_ptr<const RemapRules> remap) {
  ServingSettings serving{settings, rootDirectoryUtf8(settings), serverAddressUtf8(settings), nullptr, {}, {}, nullptr};
  normaliseBounds(serving.values);
  if (const std::string list = allowedClientsUtf8(settings); !list.empty()) {
    platform::PrefixSet::Read read = platform::PrefixSet::read(list);
    // Commas and blanks alone name nobody: every client, as an empty list.
    const bool none = read.set && read.set->rangeCount() == 0;
    if (!none) serving.clients = std::make_shared<const platform::PrefixSet>(read.set.value_or(platform::PrefixSet{}));
    serving.clientsBadEntry = std::move(read.badEntry);
  }
  const std::u16string_view ports = transferPortsText(settings);
  if (std::optional<TransferPortRule> rule = parseTransferPorts(ports)) {
    serving.transferPorts = *rule;
  } else if (ports != transferPortsText(before)) {
    // Windows keep ports of their own, the safe way to read it.
    platform::logMessage("TransferPorts \"" + platform::utf16ToUtf8(ports) +
                         "\" is not empty, \"server\" or a range A-B; windowed transfers answer from ports of "
                         "their own");
  }
  serving.remap = std::move(remap);
  return serving;
}

}  // namespace

void Engine::useSettings(const ServerSettings& settings) {
  ServingSettings serving = servingFrom(settings, settings_.values, nullptr);
  std::unique_lock lock(mutex_);
  serving.remap = std::move(settings_.remap);
  settings_ = std::move(serving);
}

void Engine::useSettings(const ServerSettings& settings, std::shared_ptr<const RemapRules> remap) {
  ServingSettings serving = servingFrom(settings, settings_.values, std::move(remap));
  std::unique_lock lock(mutex_);
  settings_ = std::move(serving);
}

Engine::~Engine() {
  stop();
  freeBuffers();
}

platform::SentCount Engine::sendRun(Socket socket, const uint8_t* run, size_t length, size_t each,
                                    const Address& to) const {
  if (ops_.sendRun != nullptr) return ops_.sendRun(socket, run, length, each, to);
  // A sender of one datagram at a time sees every datagram on its own.
  const int count = each == 0 ? 0 : static_cast<int>((length + each - 1) / each);
  for (int i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * each;
    if (platform::Result<size_t> sent = ops_.send(socket, run + at, std::min(each, length - at), to); !sent) {
      return {i, sent.error()};
    }
  }
  return {count, 0};
}

Statistics Engine::statistics() const {
  return {counters_.filesSent.load(std::memory_order_relaxed), counters_.bytesSent.load(std::memory_order_relaxed),
          counters_.filesReceived.load(std::memory_order_relaxed),
          counters_.bytesReceived.load(std::memory_order_relaxed)};
}

uint64_t Engine::progress(int slot) const {
  if (slot < 0 || slot >= slots_.size()) return 0;
  return slots_.slot(slot).progress.load(std::memory_order_relaxed);
}

bool Engine::admits(const Address& client) const {
  return settings_.clients == nullptr || settings_.clients->contains(client);
}

MetricsSnapshot Engine::metricsSnapshot() const {
  MetricsSnapshot snapshot = metrics_.snapshot();
  snapshot.slotsInUse = static_cast<uint64_t>(slots_.inUseCount());
  return snapshot;
}

size_t Engine::receiveLength() const {
  // MaxBlockSize may be raised past what the small receive buffer holds;
  // the receive never asks for more than the buffer holds.
  uint64_t wanted = static_cast<uint64_t>(settings_.values.MaxBlockSize) + kHeaderSize;
  return static_cast<size_t>(std::min<uint64_t>(wanted, receiveCapacity_));
}

bool Engine::allocateBuffers() {
  std::unique_lock lock(mutex_);
  return allocateLocked();
}

bool Engine::allocateLocked() {
  if (buffersReady_) return true;
  receiveBuffer_.reset(new (std::nothrow) uint8_t[kReceiveBufferSize]());
  receiveCapacity_ = kReceiveBufferSize;
  const bool large = receiveBuffer_ != nullptr;
  if (!large) {
    settings_.values.MaxBlockSize = 512;
    receiveBuffer_.reset(new (std::nothrow) uint8_t[kSmallPacketBufferSize]());
    receiveCapacity_ = receiveBuffer_ != nullptr ? kSmallPacketBufferSize : 0;
  }
  buffersReady_ = true;
  // Every slot starts free, also after the buffers of an earlier table were
  // given back with transfers still in it.
  slots_.clear();
  metrics_.running.store(0, std::memory_order_relaxed);
  slots_.setLimit(static_cast<int>(settings_.values.MaxConnections));
  return large;
}

void Engine::freeBuffers() {
  std::unique_lock lock(mutex_);
  if (!buffersReady_) return;
  slots_.freeBuffers();
  receiveBuffer_.reset();
  receiveCapacity_ = 0;
  buffersReady_ = false;
}

void Engine::replaceOpsForTesting(const EngineOps& ops) {
  std::unique_lock lock(mutex_);
  ops_ = ops;
  timers_.setClock(ops.monotonicMs);
}

void Engine::replaceReceiveBufferForTesting(size_t capacity) {
  std::unique_lock lock(mutex_);
  receiveBuffer_.reset(new uint8_t[capacity]());
  receiveCapacity_ = capacity;
}

void Engine::setServerSocketForTesting(Socket socket) {
  std::unique_lock lock(mutex_);
  serverSocket_ = socket;
}

Engine& processEngine() {
  static Engine engine;
  return engine;
}

}  // namespace brantlow
