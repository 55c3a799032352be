// Engines of a test's own: two in one process, each made with its own
// sender, clock, list and settings, share nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

// Per engine: what its sender was given, and the time on its clock.
std::vector<std::string> g_sent[2];
int64_t g_nowMs[2] = {1'000'000, 5'000'000};

template <int N>
platform::Result<size_t> record(Socket, const void* data, size_t length, const Address&) {
  g_sent[N].push_back(test::describe(std::string(static_cast<const char*>(data), length)));
  return length;
}

template <int N>
int64_t clock() {
  return g_nowMs[N];
}

template <int N>
EngineOps opsOf() {
  EngineOps ops;
  ops.send = record<N>;
  ops.monotonicMs = clock<N>;
  ops.freeBytes = EngineOps::system().freeBytes;
  return ops;
}

Address client(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void deliver(Engine& engine, const Address& from, const std::string& datagram) {
  std::shared_lock lock(engine.mutex());
  engine.dispatch(-1, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
}

TEST(Engines, TwoInOneProcessShareNothing) {
  test::TempDir roots[2];
  roots[0].write("boot.img", std::string(700, 'a'));
  roots[1].write("boot.img", std::string(300, 'b'));
  TransferMonitor lists[2];
  for (TransferMonitor& list : lists) list.createList();
  Engine engines[2] = {Engine(opsOf<0>(), lists[0]), Engine(opsOf<1>(), lists[1])};
  for (int i = 0; i < 2; ++i) {
    ServerSettings settings;
    setRootDirectoryUtf8(settings, roots[i].path().string());
    settings.TimeOut = 10;
    settings.MaxBlockSize = i == 0 ? 4096 : 1024;
    engines[i].useSettings(settings);
    ASSERT_TRUE(engines[i].allocateBuffers());
  }

  const std::string request = test::rrq("boot.img", "octet", {{"tsize", "0"}, {"blksize", "2048"}});
  deliver(engines[0], client(2000), request);
  deliver(engines[1], client(2000), request);
  // Each answers from its own root and with its own bounds, through its own
  // sender, and keeps the transfer in its own table and list.
  EXPECT_EQ(g_sent[0], std::vector<std::string>{"OACK tsize=700 blksize=2048"});
  EXPECT_EQ(g_sent[1], std::vector<std::string>{"OACK tsize=300 blksize=1024"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engines[i].slots().inUseCount(), 1);
    EXPECT_EQ(lists[i].rowCount(), 1);
    EXPECT_EQ(lists[i].row(0).cells[File], roots[i].file("boot.img"));
  }
  EXPECT_EQ(processEngine().slots().inUseCount(), 0);

  // The first engine's clock reaches its timer; the second's does not move.
  g_nowMs[0] += 10'000;
  for (Engine& engine : engines) engine.runDueTimers();
  EXPECT_EQ(g_sent[0], (std::vector<std::string>{"OACK tsize=700 blksize=2048", "OACK tsize=700 blksize=2048"}));
  EXPECT_EQ(g_sent[1].size(), 1u);

  // A transfer of one engine ends there alone.
  deliver(engines[1], client(2000), test::errorPacket(0, "enough"));
  EXPECT_EQ(engines[0].slots().inUseCount(), 1);
  EXPECT_EQ(engines[1].slots().inUseCount(), 0);
  EXPECT_EQ(lists[1].row(0).cells[Status], "Abort");
  EXPECT_EQ(lists[0].row(0).cells[Status], "Putting");
}

}  // namespace
}  // namespace brantlow
