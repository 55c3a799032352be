// The TFTP engine as the rest of the program sees it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/timers.h"

namespace brantlow {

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

// Buffers for the whole run of the program: once after the settings are
// loaded, and freed at exit after the server has stopped.
void allocateBuffers();
void freeBuffers();

// 0 when started, -1 when the socket layer failed; the failure is kept for
// lastStartFailure().
int startServer();
int stopServer();  // always 0; joins the receive threads
bool serverRunning();
uint16_t serverBoundPort();  // the port of the running socket, host order

struct StartFailure {
  std::string text;     // e.g. "bind() failed with error 98\n"
  int error = 0;        // errno
  std::string address;  // the address the run tried, as written; empty for every address
};
StartFailure lastStartFailure();

// Receive threads per run. 0, the default, lets the server choose: one
// while transfers come one at a time, more up to the cores as they come to
// run side by side. N pins N threads, every transfer steered to one of them
// beside the first (1: one thread for everything).
void setReceiveThreadCount(int count);
// This run's --address, in place of ServerAddress (null: none).
void setServerAddressOverride(const std::string* address);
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
void onRetransmitTimer(int timerId);

struct Statistics {
  uint32_t filesSent;
  uint32_t bytesSent;
  uint32_t filesReceived;
  uint32_t bytesReceived;
};
Statistics statistics();

// Bytes moved so far by the transfer in `slot`; read without the engine lock.
uint32_t transferProgress(int slot);

}  // namespace brantlow
