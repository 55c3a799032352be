// The front over the process's engine.
#include "engine/engine.h"

#include "engine/core.h"
#include "settings/settings.h"

namespace brantlow {

EngineGuard::EngineGuard() { processEngine().mutex().lock(); }  // exclusive
EngineGuard::~EngineGuard() { processEngine().mutex().unlock(); }

// The UI thread's record is the one the settings are written to, on that
// thread alone; the engine is handed a copy of it.
void useSettings(const ServerSettings& settings) { processEngine().useSettings(settings); }

void allocateBuffers() {
  Engine& engine = processEngine();
  engine.useSettings(serverSettings());
  if (!engine.allocateBuffers()) serverSettings().MaxBlockSize = 512;
}

void freeBuffers() { processEngine().freeBuffers(); }

StartResult startServer() {
  allocateBuffers();
  return processEngine().start();
}

void stopServer() { processEngine().stop(); }

StartResult restartServer() {
  allocateBuffers();
  return processEngine().restart();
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

uint32_t engineTickCount() { return processEngine().tickCount(); }
uint32_t transferProgress(int slot) { return processEngine().progress(slot); }

}  // namespace brantlow
