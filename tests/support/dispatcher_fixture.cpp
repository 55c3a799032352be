#include "tests/support/dispatcher_fixture.h"

#include <arpa/inet.h>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "settings/settings.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {

sockaddr_in ipv4Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

void DispatcherTest::SetUp() {
  serverSettings() = ServerSettings{};
  setRootDirectoryUtf8(serverSettings(), root.path().string());
  serverSettings().TimeOut = 30;
  TransferMonitor::instance().createList();
  allocateBuffers();
}

void DispatcherTest::TearDown() {
  freeBuffers();
  TransferMonitor::instance().clearForTests();
}

std::vector<std::string> DispatcherTest::deliver(const sockaddr_in& from, const std::string& datagram) {
  // The settings as the test left them, as an apply would hand them over.
  useSettings(serverSettings());
  EngineGuard guard;
  sender.clear();
  processEngine().dispatch(0, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  std::vector<std::string> described;
  for (const std::string& packet : sender.sentBytes()) described.push_back(describe(packet));
  return described;
}

}  // namespace brantlow::test
