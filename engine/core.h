// The engine as one object: the table of transfers, their timers, the run in
// progress, the receive buffer and the counters, with the operations it takes
// from outside (sending, the clock, free space) handed in when it is made.
// The process has one (processEngine(), behind engine/engine.h); a test may
// make its own beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/engine.h"
#include "engine/locks.h"
#include "engine/metrics.h"
#include "engine/remap.h"
#include "engine/slots.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "platform/net.h"
#include "platform/prefixes.h"
#include "platform/timers.h"

namespace brantlow {

using platform::Address;
using platform::Socket;
struct Run;

// What the engine does through the system, as one set of functions: tests
// hand in a recording sender, a clock they move, a fixed free space.
struct EngineOps {
  // One datagram to `to`.
  platform::Result<size_t> (*send)(Socket socket, const void* data, size_t length, const Address& to) = nullptr;
  // Datagrams laid end to end, each `each` bytes but the last, in as few
  // system calls as it takes; null sends each through `send`.
  platform::SentCount (*sendRun)(Socket socket, const uint8_t* run, size_t length, size_t each,
                                 const Address& to) = nullptr;
  // Milliseconds of a monotonic clock: the timers' deadlines, and in its low
  // 32 bits the tick count of the rows and of repeated requests.
  int64_t (*monotonicMs)() = nullptr;
  // Bytes available to the server on the volume holding `directory`; false
  // when the query fails.
  bool (*freeBytes)(const char* directory, uint64_t& bytes) = nullptr;

  // The system's: the socket layer, CLOCK_MONOTONIC and statvfs.
  static EngineOps system();
};

// The settings the engine serves with: a whole copy of ServerSettings handed
// over at start and at every change, its bounds normalised, with the texts it
// joins paths and addresses from in UTF-8. Replaced only under the engine
// lock held exclusively, so that a datagram or an expiry, handled under it
// held shared, sees one copy from its first field to its last packet.
struct ServingSettings {
  ServerSettings values;
  std::string root;     // RootDirectory
  std::string address;  // ServerAddress
  // AllowedClients, read once: null for every client. A list that does not
  // read is a set that holds nobody, never everyone; `clientsBadEntry`
  // names the entry that did not read.
  std::shared_ptr<const platform::PrefixSet> clients;
  std::string clientsBadEntry;
  // TransferPorts read; a text of no known form is served as empty.
  TransferPortRule transferPorts;
  // The rules of RemapFile as they were read, shared by every request
  // that the copy serves; null for none.
  std::shared_ptr<const RemapRules> remap;
};

// The engine's counters of completed transfers, added to by any thread.
struct Counters {
  std::atomic<uint64_t> filesSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> filesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
};

// How a datagram was dispatched. A request that found every slot taken is
// answered "Exceeded number of connections" at once unless the caller asked
// to settle first: it then comes back as WantsSlot, unanswered.
enum class Dispatched { Handled, WantsSlot };

class Engine {
 public:
  explicit Engine(const EngineOps& ops = EngineOps::system(), TransferMonitor& monitor = TransferMonitor::instance());
  ~Engine();  // stops the server and frees the buffers
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine lock, first in the order of engine/locks.h: held shared for
  // each batch of datagrams and each expiry, exclusively to start, stop or
  // change what the engine serves with.
  EngineMutex& mutex() { return mutex_; }

  // On the UI thread (engine/engine.h says what each does).
  // What the engine serves with from now on: with the remap rules in force,
  // or with `remap` in their place (null for none).
  void useSettings(const ServerSettings& settings);
  void useSettings(const ServerSettings& settings, std::shared_ptr<const RemapRules> remap);
  // The receive buffer, and the slots for MaxConnections. False when the
  // large receive buffer could not be had just now: the small one is taken
  // instead, and the engine serves MaxBlockSize 512.
  bool allocateBuffers();
  void freeBuffers();
  StartResult start();
  // Every transfer is cut: its client gets ERROR 0 "Server stopped" and its
  // row reads Abort with the same text.
  void stop();
  // Starts a run for the settings as they are now. A run that serves the
  // same address and port goes on, with its transfers; any other is stopped
  // first.
  StartResult restart();
  void setReceiveThreadCount(int count);
  void setAddressOverride(const std::string* address);
  void setInheritedSocket(Socket socket);
  bool servesInheritedSocket() const;
  // A start refused before it began, for a reason outside the engine: told
  // as lastFailure() tells any other.
  StartResult refuseStart(const StartFailure& failure);

  // Readable from any thread.
  bool running() const;
  uint16_t boundPort() const;
  std::string boundAddress() const;
  bool ipv4Only() const;
  StartFailure lastFailure() const;
  Statistics statistics() const;
  uint64_t progress(int slot) const;
  // The counters and gauges of the metrics page; no lock taken.
  MetricsSnapshot metricsSnapshot() const;

  // The datagram path. `slotHint` is the slot whose own socket the datagram
  // came on, whose client it most likely is; it spares the look-up. Under
  // the engine lock held shared.
  Dispatched dispatch(Socket socket, const Address& from, const uint8_t* datagram, size_t length,
                      bool settleWhenFull = false, int slotHint = -1);
  // Whether AllowedClients lets `client` in; under the engine lock.
  bool admits(const Address& client) const;
  // The receive length for the next datagram: MaxBlockSize + 4, never more
  // than the receive buffer holds. Under the engine lock.
  size_t receiveLength() const;
  // Carries out every expiry that is due, each under the engine lock held
  // shared and the slot's lock, and only when its timer was not cancelled or
  // re-armed meanwhile.
  void runDueTimers();
  // One expiry, with those locks held.
  void onRetransmitTimer(int timerId);

  // What the steps of the protocol work with, under the engine lock.
  const ServingSettings& settings() const { return settings_; }
  SlotTable& slots() { return slots_; }
  const SlotTable& slots() const { return slots_; }
  platform::TimerTable& timers() { return timers_; }
  TransferMonitor& monitor() { return monitor_; }
  Counters& counters() { return counters_; }
  EngineMetrics& metrics() { return metrics_; }
  Run* run() { return run_.get(); }
  // The socket an expiry resends from: the run's own, none while stopped.
  Socket serverSocket() const { return serverSocket_; }
  uint8_t* receiveBuffer() { return receiveBuffer_.get(); }
  size_t receiveCapacity() const { return receiveCapacity_; }
  platform::Result<size_t> send(Socket socket, const void* data, size_t length, const Address& to) const {
    return ops_.send(socket, data, length, to);
  }
  platform::SentCount sendRun(Socket socket, const uint8_t* run, size_t length, size_t each, const Address& to) const;
  uint32_t tickCount() const { return static_cast<uint32_t>(ops_.monotonicMs()); }
  bool freeBytes(const char* directory, uint64_t& bytes) const { return ops_.freeBytes(directory, bytes); }
  const EngineOps& ops() const { return ops_; }

  // Test API. The operations replaced, the timers following the new clock;
  // taken under the engine lock held exclusively, so that no datagram or
  // expiry sees half of them.
  void replaceOpsForTesting(const EngineOps& ops);
  // A receive buffer of `capacity` bytes in place of the one allocated, as
  // when the large one could not be had.
  void replaceReceiveBufferForTesting(size_t capacity);
  // The socket expiries resend from while no run provides one.
  void setServerSocketForTesting(Socket socket);

 private:
  bool allocateLocked();
  // ServerAddress, or this run's --address in its place; under the lock.
  std::string servedAddressText() const;
  // A setting the server cannot start with; under the lock.
  std::optional<StartFailure> refusedSetting() const;
  // The run made, its socket bound and its threads started; under the
  // engine lock, which it lets go while failed threads end.
  StartResult launch(std::unique_lock<EngineMutex>& lock);

  EngineOps ops_;
  TransferMonitor& monitor_;
  mutable EngineMutex mutex_;
  ServingSettings settings_;
  SlotTable slots_;
  platform::TimerTable timers_;
  Counters counters_;
  EngineMetrics metrics_;
  std::unique_ptr<uint8_t[]> receiveBuffer_;
  size_t receiveCapacity_ = 0;
  bool buffersReady_ = false;

  // The run in progress, or null while stopped; changed only under the
  // engine lock held exclusively, and read under it.
  std::unique_ptr<Run> run_;
  Socket serverSocket_ = platform::kInvalidSocket;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<bool> ipv4Only_{false};
  StartFailure lastFailure_;  // under the engine lock
  // For the next start; under the engine lock.
  int receiveThreads_ = 0;  // 0: chosen as the transfers come
  bool addressOverridden_ = false;
  std::string addressOverride_;
  // A socket handed over by the service manager, served in place of one
  // bound from the settings; it outlives every run.
  Socket inherited_ = platform::kInvalidSocket;
};

// The process's engine: the one the window and the headless server run,
// behind the functions of engine/engine.h.
Engine& processEngine();

}  // namespace brantlow
