// Starting and stopping the server: one receive thread per run, never more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/internal.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/support/busy_clients.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

TEST(ServerRuns, StopThenStartOnAnotherPortLeavesOneThreadOnTheNewPort) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  server.root().write("hello.txt", "hello");
  const uint16_t oldPort = server.port();
  const int threadsWhileRunning = test::threadCount();
  for (int round = 0; round < 20; ++round) {
    const uint16_t newPort = test::PortHolder().port();
    stopServer();
    {
      EngineGuard guard;
      serverSettings().ServerPort = newPort;
    }
    ASSERT_TRUE(startServer());
    ASSERT_EQ(serverBoundPort(), newPort);
    EXPECT_EQ(test::threadCount(), threadsWhileRunning);
    test::TransferResult got = test::download(newPort, "hello.txt");
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(got.content, "hello");
  }
  test::TftpPeer old(oldPort);
  old.send(test::rrq("hello.txt"));
  EXPECT_FALSE(old.receive(300));
  stopServer();
  EXPECT_EQ(test::threadCount(), threadsWhileRunning - 1);
  EXPECT_FALSE(serverRunning());
}

// With downloads running as fast as loopback carries them, on threads of the
// server's choice, a stop returns (it used to wait for the engine lock for
// as long as the receive threads kept taking it), tells every client, and
// leaves none of the run's threads and sockets behind.
TEST(ServerRuns, AStopUnderFullSpeedReturnsAndLeavesNoThreadNorSocket) {
  std::thread([] {}).join();  // ThreadSanitizer's own thread, which stays
  const int threadsBefore = test::threadCount();
  test::ServerFixture server;
  server.root().write("big.bin", test::pattern(4 << 20, 1));
  const int threadsIdle = test::threadCount();
  const int descriptorsIdle = test::openDescriptors() - test::runDescriptors();
  constexpr int kClients = 12;
  test::BusyClients clients(server.port(), kClients, "big.bin", {{"blksize", "1428"}});
  ASSERT_TRUE(test::eventually([&] { return clients.runningPast(200) == kClients; }, 30000));
  ASSERT_GT(test::threadCount(), threadsIdle + kClients) << "no worker started";

  stopServer();
  EXPECT_FALSE(serverRunning());
  for (const std::string& ending : clients.endings()) EXPECT_EQ(ending, "ERROR 0 Server stopped");
  EXPECT_TRUE(test::allSlotsFree());
  EXPECT_EQ(test::runDescriptors(), 0);
  EXPECT_EQ(test::openDescriptors(), descriptorsIdle) << "a socket or a file of the run is still open";
  // The test's own thread and the fixture's timer thread.
  EXPECT_EQ(test::threadCount(), threadsIdle - 1);
  EXPECT_EQ(threadsIdle - 1, threadsBefore + 1);
}

TEST(ServerRuns, APortAlreadyTakenFailsAndLeavesTheRowsAlone) {
  test::ServerFixture server([](ServerSettings& s) { s.TimeOut = 30; });
  server.root().write("a.txt", "a");
  ASSERT_TRUE(test::download(server.port(), "a.txt").ok);  // row 0, carried by slot 0
  // The client is done once it has sent the last ACK; the server, once it
  // has handled it and let slot 0 go.
  auto slotBusy = [] {
    EngineGuard guard;
    return processEngine().slots().inUse(0);
  };
  for (int i = 0; i < 200 && slotBusy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(slotBusy());
  const TransferRow before = TransferMonitor::instance().row(0);

  test::PortHolder holder(INADDR_ANY);

  stopServer();
  {
    EngineGuard guard;
    serverSettings().ServerPort = holder.port();
  }
  const StartResult started = startServer();
  EXPECT_FALSE(started);
  EXPECT_FALSE(serverRunning());
  StartFailure failure = lastStartFailure();
  EXPECT_EQ(failure.error, EADDRINUSE);
  EXPECT_EQ(failure.text, "bind() failed with error " + std::to_string(EADDRINUSE) + "\n");
  // The result carries the same failure.
  ASSERT_TRUE(started.failure.has_value());
  EXPECT_EQ(started.failure->text, failure.text);
  // The failure is the start's, told through its own channel: the row of
  // the transfer that slot 0 carried last stays as it was.
  TransferRow row = TransferMonitor::instance().row(0);
  EXPECT_EQ(row.cells, before.cells);
  EXPECT_NE(row.cells[Status], "Abort");
  EXPECT_NE(row.cells[Elapsed], failure.text);
}

TEST(ServerRuns, AFailedStartWithAnEmptyListShowsNothing) {
  TransferMonitor::instance().createList();
  test::TempDir root;
  setRootDirectoryUtf8(serverSettings(), root.path().string());
  test::PortHolder holder(INADDR_ANY);
  serverSettings().ServerPort = holder.port();
  allocateBuffers();
  EXPECT_FALSE(startServer());
  EXPECT_EQ(lastStartFailure().error, EADDRINUSE);
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 0);
  stopServer();  // stopping a stopped server does nothing
  freeBuffers();
}

// An empty RootDirectory is no folder: the engine does not start, whatever
// front end asks, so that it can never serve the folder it was started in.
TEST(ServerRuns, WithoutARootTheServerDoesNotStart) {
  TransferMonitor::instance().createList();
  const int threadsBefore = test::threadCount();
  serverSettings().ServerPort = 0;
  setRootDirectoryUtf8(serverSettings(), "");
  const StartResult started = startServer();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.failure->setting, StartFailure::Setting::RootDirectory);
  EXPECT_EQ(lastStartFailure().text, "no root folder\n");
  EXPECT_FALSE(serverRunning());
  EXPECT_EQ(test::threadCount(), threadsBefore);
  freeBuffers();
}

}  // namespace
}  // namespace brantlow
