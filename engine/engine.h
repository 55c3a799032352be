// The TFTP engine as the rest of the program sees it: the process's one
// engine (engine/core.h), behind these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/metrics.h"
#include "platform/timers.h"

namespace brantlow {

struct ServerSettings;
class RemapRules;
struct RemapFile;

// The engine lock held exclusively (the order of all the engine's locks is
// in engine/locks.h): no datagram and no expiry is handled meanwhile. Start,
// stop and every change of ServerSettings take it, and so does whoever reads
// the transfer table whole.
class EngineGuard {
 public:
  EngineGuard();
  ~EngineGuard();
  EngineGuard(const EngineGuard&) = delete;
  EngineGuard& operator=(const EngineGuard&) = delete;
};

// The engine serves with a copy of the settings, never with the record the
// Properties sheet writes: allocateBuffers and startServer hand it
// serverSettings() as they stand, and useSettings hands it every change made
// while it runs. Each request sees one copy throughout. The remap rules in
// force stay, unless `remap` replaces them (null for none).
void useSettings(const ServerSettings& settings);
void useSettings(const ServerSettings& settings, std::shared_ptr<const RemapRules> remap);
// The rules of the RemapFile that `settings` name, read now: none for an
// empty name, else the rules or the error that names the file and the line
// (engine/remap.h).
RemapFile readRemapRules(const ServerSettings& settings);

// Buffers for the whole run of the program: once after the settings are
// loaded, and freed at exit after the server has stopped. When the large
// receive buffer cannot be had, MaxBlockSize becomes 512.
void allocateBuffers();
void freeBuffers();

struct StartFailure {
  std::string text;     // e.g. "bind() failed with error 98\n"
  int error = 0;        // errno
  std::string address;  // the address the run tried, as written; empty for every address
  // A setting that keeps the server from starting before any socket is
  // tried: no root folder, an AllowedClients list that does not parse, or
  // a RemapFile that does not.
  enum class Setting { None, RootDirectory, AllowedClients, RemapFile };
  Setting setting = Setting::None;
};
// What a start gave: the server runs, or `failure` says why it does not.
struct StartResult {
  std::optional<StartFailure> failure;
  explicit operator bool() const { return !failure; }
};

// Starts the server with serverSettings() as they stand, the rules of its
// RemapFile read afresh (a file that does not parse fails the start); the
// result says why when it could not. Without a root folder it never starts:
// an empty RootDirectory is no folder, never the working one.
StartResult startServer();
// Cuts every transfer, each client told ERROR 0 "Server stopped", and joins
// the receive threads; stopping a stopped server does nothing.
void stopServer();
// Puts a new port, address or slot count in force: a run on the same address
// and port goes on with its transfers, any other stops (cutting them) and
// starts anew. Starts a stopped server.
StartResult restartServer();
// These take no exclusive lock: the window asks them as it pleases.
bool serverRunning();
uint16_t serverBoundPort();  // the port of the running socket, host order
// The failure of the last start, empty after one that succeeded: for the
// window's status bar.
StartFailure lastStartFailure();

// Receive threads per run. 0, the default, lets the server choose: one
// while transfers come one at a time, more up to the cores as they come to
// run side by side. N pins N threads, every transfer steered to one of them
// beside the first (1: one thread for everything).
void setReceiveThreadCount(int count);
// This run's --address, in place of ServerAddress (null: none).
void setServerAddressOverride(const std::string* address);
// A socket that the service manager bound and passed, served from the next
// start on in place of binding ServerPort and ServerAddress (-1: none). It
// is never closed, so that every start serves it again.
void setInheritedSocket(int socket);
bool servingInheritedSocket();
// The running server's address, as ServerAddress reads ("::" for every
// address), empty while stopped; and whether it fell back to IPv4 alone for
// want of IPv6.
std::string serverBoundAddress();
bool servingIpv4Only();

// The retransmission timers (id s + 1 for slot s).
platform::TimerTable& retransmitTimers();
// UI thread: carries out every expiry that is due, each under the engine lock
// and only when its timer was not cancelled or re-armed meanwhile.
void runDueTimers();

struct Statistics {
  uint64_t filesSent;
  uint64_t bytesSent;
  uint64_t filesReceived;
  uint64_t bytesReceived;
};
Statistics statistics();

// Bytes moved so far by the transfer in `slot`; read without the engine lock.
uint64_t transferProgress(int slot);
// The engine's counters and gauges for the metrics page, read without any
// lock a transfer takes.
MetricsSnapshot metricsSnapshot();

// The engine's millisecond tick count, which a row's startTick is taken
// from: a front end measures a running row's time against it.
uint32_t engineTickCount();

}  // namespace brantlow
