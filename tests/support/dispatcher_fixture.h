// The engine with no socket and no thread: datagrams handed straight to the
// dispatcher, as the receive thread would, from any source address, and
// whatever the engine sends kept instead of sent.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/send_recorder.h"
#include "tests/support/server_fixture.h"

namespace brantlow::test {

// An IPv4 address in dotted form, on `port` (host order).
sockaddr_in ipv4Address(const char* ip, uint16_t port);

class DispatcherTest : public ::testing::Test {
 protected:
  // Default settings, the root a fresh temporary folder, a 30 s timeout
  // (the tests move the time themselves, if at all) and an empty list.
  void SetUp() override;
  void TearDown() override;

  // Dispatches one datagram from `from`, with the settings as they stand;
  // what the server sent for it, each packet described.
  std::vector<std::string> deliver(const sockaddr_in& from, const std::string& datagram);

  TempDir root;
  SendRecorder sender;
};

}  // namespace brantlow::test
