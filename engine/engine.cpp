// The front over the process's engine.
#include "engine/engine.h"

#include "engine/core.h"
#include "engine/remap.h"
#include "platform/unicode.h"
#include "settings/settings.h"

namespace brantlow {

EngineGuard::EngineGuard() { processEngine().mutex().lock(); }  // exclusive
EngineGuard::~EngineGuard() { processEngine().mutex().unlock(); }

// The UI thread's record is the one the settings are written to, on that
// thread alone; the engine is handed a copy of it.
void useSettings(const ServerSettings& settings) { processEngine().useSettings(settings); }
void useSettings(const ServerSettings& settings, std::shared_ptr<const RemapRules> remap) {
  processEngine().useSettings(settings, std::move(remap));
}

RemapFile readRemapRules(const ServerSettings& settings) {
  const std::u16string_view name(settings.RemapFile);
  if (name.empty()) return {};
  return loadRemapFile(platform::utf16ToUtf8(name));
}

void allocateBuffers() {
  Engine& engine = processEngine();
  engine.useSettings(serverSettings());
  if (!engine.allocateBuffers()) serverSettings().MaxBlockSize = 512;
}

void freeBuffers() { processEngine().freeBuffers(); }

StartResult startServer() {
  Engine& engine = processEngine();
  if (engine.running()) return {};
  allocateBuffers();
  // Read at every start, so that a map file edited while the server was
  // stopped is in force when it serves again, and never half of one.
  RemapFile remap = readRemapRules(serverSettings());
  if (!remap.error.empty()) {
    return engine.refuseStart({"remap file " + remap.error, 0, {}, StartFailure::Setting::RemapFile});
  }
  engine.useSettings(serverSettings(), std::move(remap.rules));
  return engine.start();
}

void stopServer() { processEngine().stop(); }

StartResult restartServer() {
  Engine& engine = processEngine();
  // A stopped server starts as any start does, its rules read afresh; a
  // running one keeps the rules in force until the new settings bring theirs.
  if (!engine.running()) return startServer();
  allocateBuffers();
  return engine.restart();
}

bool serverRunning() { return processEngine().running(); }
uint16_t serverBoundPort() { return processEngine().boundPort(); }
StartFailure lastStartFailure() { return processEngine().lastFailure(); }

void setReceiveThreadCount(int count) { processEngine().setReceiveThreadCount(count); }
void setServerAddressOverride(const std::string* address) { processEngine().setAddressOverride(address); }
void setInheritedSocket(int socket) { processEngine().setInheritedSocket(socket); }
bool servingInheritedSocket() { return processEngine().servesInheritedSocket(); }
std::string serverBoundAddress() { return processEngine().boundAddress(); }
bool servingIpv4Only() { return processEngine().ipv4Only(); }

platform::TimerTable& retransmitTimers() { return processEngine().timers(); }
void runDueTimers() { processEngine().runDueTimers(); }

Statistics statistics() { return processEngine().statistics(); }

uint32_t engineTickCount() { return processEngine().tickCount(); }
uint64_t transferProgress(int slot) { return processEngine().progress(slot); }
MetricsSnapshot metricsSnapshot() { return processEngine().metricsSnapshot(); }

}  // namespace brantlow
