// The front over the process's engine.
#include "engine/engine.h"

#include "engine/core.h"

namespace brantlow {

EngineGuard::EngineGuard() { processEngine().mutex().lock(); }  // exclusive
EngineGuard::~EngineGuard() { processEngine().mutex().unlock(); }

void allocateBuffers() { processEngine().allocateBuffers(); }
void freeBuffers() { processEngine().freeBuffers(); }

int startServer() { return processEngine().start() ? 0 : -1; }

int stopServer() {
  processEngine().stop();
  return 0;
}

bool serverRunning() { return processEngine().running(); }
uint16_t serverBoundPort() { return processEngine().boundPort(); }
StartFailure lastStartFailure() { return processEngine().lastFailure(); }

void setReceiveThreadCount(int count) { processEngine().setReceiveThreadCount(count); }
void setServerAddressOverride(const std::string* address) { processEngine().setAddressOverride(address); }
std::string serverBoundAddress() { return processEngine().boundAddress(); }
bool servingIpv4Only() { return processEngine().ipv4Only(); }

platform::TimerTable& retransmitTimers() { return processEngine().timers(); }
void runDueTimers() { processEngine().runDueTimers(); }

Statistics statistics() { return processEngine().statistics(); }
uint32_t transferProgress(int slot) { return processEngine().progress(slot); }

}  // namespace brantlow
