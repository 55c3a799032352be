// Several receive threads on one port: each slot's client is steered to the
// thread that serves the slot, and nothing a client can see changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal.h"
#include "settings/settings.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

// Three threads pinned, every transfer steered; and the server's own
// choice, which steers a transfer that starts while another runs.
class SeveralThreads : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { setReceiveThreadCount(GetParam()); }
  void TearDown() override { setReceiveThreadCount(0); }
};
INSTANTIATE_TEST_SUITE_P(Threads, SeveralThreads, ::testing::Values(3, 0),
                         [](const auto& count) { return std::string(count.param == 0 ? "Chosen" : "Pinned"); });

// Three threads pinned: the counts of threads and sockets are exact.
using PinnedThreads = SeveralThreads;
INSTANTIATE_TEST_SUITE_P(Threads, PinnedThreads, ::testing::Values(3),
                         [](const auto&) { return std::string("Pinned"); });

TEST_P(SeveralThreads, RoundsOfTwentyClientsReuseEverySlotIntact) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 5; });
  constexpr int kClients = 20;
  for (int i = 0; i < kClients; ++i) server.root().write('d' + std::to_string(i), test::pattern(3000 + 997 * i, i));
  // Each round's clients come from new ports, so every slot's socket is
  // steered to a new client three times.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<test::TransferResult> results(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string mode = (i + round) % 3 == 0 ? "netascii" : "octet";
        const test::Options options =
            i % 4 == 0 ? test::Options{} : test::Options{{"blksize", std::to_string(512 + 300 * i)}};
        const std::string text = test::pattern(3000 + 997 * i, i);
        const std::string wire = mode == "netascii" ? test::toNetascii(text) : text;
        if ((i + round) % 2 == 0) {
          results[i] = test::download(server.port(), 'd' + std::to_string(i), mode, options);
          if (results[i].ok && results[i].content != wire) results[i].failure = "wrong content";
        } else {
          results[i] = test::upload(server.port(), 'u' + std::to_string(i), wire, mode, options);
        }
      });
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      EXPECT_TRUE(results[i].ok) << results[i].failure;
      EXPECT_EQ(results[i].failure, "");
      if ((i + round) % 2 == 1) {
        EXPECT_EQ(server.root().read('u' + std::to_string(i)), test::pattern(3000 + 997 * i, i));
      }
    }
    EXPECT_TRUE(test::eventually(test::allSlotsFree));
  }
}

TEST_P(SeveralThreads, AClientThatVanishesLeavesItsSlotAndThreadServing) {
  test::ServerFixture server(
      [](ServerSettings& s) {
        s.TimeOut = 1;
        s.MaxRetries = 1;
      },
      test::TimerClock::Fake);
  server.root().write("three.bin", test::pattern(1400, 1));
  const int threads = test::threadCount();
  {
    test::TftpPeer gone(server.port());
    gone.send(test::rrq("three.bin"));
    std::optional<std::string> first = gone.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(test::describe(*first), "DATA 1 (512 bytes)");
  }
  // Its resends now meet a closed port: the slot's socket, connected to it,
  // gets the system's "port unreachable" as an error. The resend, then the
  // ERROR that gives up, each 700 ms on.
  server.advance(700);
  server.advance(700);
  ASSERT_TRUE(test::eventually(test::allSlotsFree));
  EXPECT_EQ(test::threadCount(), threads);
  // The next client takes the same slot, socket and thread.
  test::TransferResult next = test::download(server.port(), "three.bin");
  ASSERT_TRUE(next.ok) << next.failure;
  EXPECT_EQ(next.content, test::pattern(1400, 1));
}

TEST_P(SeveralThreads, AFullTableServesTheNextTransferOfAClientThatJustEnded) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  server.root().write("one.txt", "one block");
  // Nineteen clients hold their slots, the twentieth goes through transfer
  // after transfer, each from a new port, its request sent the moment its
  // last ACK is. The two reach different threads; the request must still
  // find the slot that the ACK gives back.
  std::vector<std::unique_ptr<test::TftpPeer>> holders;
  for (int i = 0; i < processEngine().slots().limit() - 1; ++i) {
    holders.push_back(std::make_unique<test::TftpPeer>(server.port()));
    holders.back()->send(test::rrq("one.txt"));
    ASSERT_TRUE(holders.back()->receive());
  }
  auto peer = std::make_unique<test::TftpPeer>(server.port());
  peer->send(test::rrq("one.txt"));
  for (int transfer = 0; transfer < 100; ++transfer) {
    SCOPED_TRACE("transfer " + std::to_string(transfer));
    std::optional<std::string> data = peer->receive();
    ASSERT_TRUE(data);
    ASSERT_EQ(test::describe(*data), "DATA 1 (9 bytes)");
    auto next = std::make_unique<test::TftpPeer>(server.port());
    peer->send(test::ackPacket(1));
    next->send(test::rrq("one.txt"));
    peer = std::move(next);
  }
}

TEST_P(SeveralThreads, APortSharedByAnotherGroupOfSocketsIsNotJoined) {
  // Another program's socket that lets others share its port, as the
  // threads' own sockets do: joining it would split the port's datagrams
  // between two servers.
  test::PortHolder holder(INADDR_ANY, true);
  const uint16_t port = holder.port();
  ASSERT_NE(port, 0);

  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 5; });
  stopServer();
  {
    EngineGuard guard;
    serverSettings().ServerPort = port;
  }
  EXPECT_FALSE(startServer());
  EXPECT_EQ(lastStartFailure().error, EADDRINUSE);
  holder.release();
  // Alone on it, the threads share the port among themselves.
  EXPECT_TRUE(startServer());
  server.root().write("a.txt", "a");
  EXPECT_TRUE(test::download(port, "a.txt").ok);
}

TEST_P(PinnedThreads, StopAndStartCloseAndReopenEverySocket) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 5; });
  server.root().write("a.txt", "a");
  const int descriptorsRunning = test::openDescriptors();
  const int threadsRunning = test::threadCount();
  for (int round = 0; round < 10; ++round) {
    server.restart();
    EXPECT_EQ(test::openDescriptors(), descriptorsRunning);
    EXPECT_EQ(test::threadCount(), threadsRunning);
    test::TransferResult got = test::download(server.port(), "a.txt");
    ASSERT_TRUE(got.ok) << got.failure;
  }
  // The run's own sockets, the steered slots' and the workers' pollers are
  // gone with it, and so are its three threads.
  const int held = test::runDescriptors();
  const int open = test::openDescriptors();
  EXPECT_GE(held, 2 + 2);
  server.stop();
  EXPECT_EQ(test::openDescriptors(), open - held);
  EXPECT_EQ(test::threadCount(), threadsRunning - 3);
}

}  // namespace
}  // namespace brantlow
