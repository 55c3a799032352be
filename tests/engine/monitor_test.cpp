// The rows of the transfer list as the engine's calls leave them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"

namespace brantlow {
namespace {

int64_t g_now = 0;
int64_t fakeClock() { return g_now; }

EngineOps onFakeClock() {
  EngineOps ops = EngineOps::system();
  ops.monotonicMs = fakeClock;
  return ops;
}

// The rows of an engine of the test's own, on a clock the test sets, in the
// process's list.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferMonitor::instance().createList();
    std::strcpy(connection.clientIpText, "10.0.0.7");
    connection.fileName = name;
    std::strcpy(name, "/srv/tftp/boot.img");
    connection.timerId = 3;
  }
  void TearDown() override { TransferMonitor::instance().clearForTests(); }
  Engine engine{onFakeClock()};
  char name[256] = {};
  Connection connection{};
};

TEST_F(MonitorTest, RowsAreAppendedAndCompletedWithElapsedTimeAndBytes) {
  struct Case {
    TransferMode transferMode;
    Direction direction;
    const char* status;
    const char* mode;
    uint32_t elapsedMs;
    uint32_t bytes;
    const char* elapsed;
  };
  const Case cases[] = {
      {TransferMode::Netascii, Direction::Download, "Putting", "Asc-Snd", 83456, 1000, "01:23.45, 1000 bytes"},
      {TransferMode::Octet, Direction::Upload, "Getting", "Bin-Rcv", 0, 0, "00:00.00, 0 bytes"},
      {TransferMode::Octet, Direction::Download, "Putting", "Bin-Snd", 3723456, 7,
       "02:03.45, 7 bytes"},  // hours are dropped
      {TransferMode::Netascii, Direction::Upload, "Getting", "Asc-Rcv", 1000, 4000000000u,
       "00:01.00, 4000000000 bytes"},
  };
  int index = 0;
  for (const Case& c : cases) {
    connection.mode = c.transferMode;
    connection.direction = c.direction;
    g_now = 0xFFFFFF00u;  // across the wrap of the tick count
    connection.startTick = engine.tickCount();
    addTransferRow(engine, connection);
    ASSERT_EQ(connection.monitorRow, index);
    TransferRow row = TransferMonitor::instance().row(index);
    EXPECT_EQ(row.cells[Status], c.status);
    EXPECT_EQ(row.cells[Mode], c.mode);
    EXPECT_EQ(row.cells[ClientIp], "10.0.0.7");
    EXPECT_EQ(row.cells[File], "/srv/tftp/boot.img");
    EXPECT_EQ(row.cells[Elapsed], "");
    EXPECT_EQ(row.slot, 2);
    g_now += c.elapsedMs;
    connection.totalBytes = c.bytes;
    markComplete(engine, connection);
    row = TransferMonitor::instance().row(index);
    EXPECT_EQ(row.cells[Status], "Complete");
    EXPECT_EQ(row.cells[Elapsed], c.elapsed);
    ++index;
  }
}

TEST_F(MonitorTest, AbortsAndReportedErrorsOverwriteStatusAndElapsed) {
  connection.direction = Direction::Download;
  addTransferRow(engine, connection);
  markAbortedWhileRunning(engine, connection, "send() failed: error %d\n", 111);
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Status], "Abort");
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Elapsed], "send() failed: error 111\n");
  EXPECT_TRUE(TransferMonitor::instance().row(0).running) << "a failed send does not end the transfer";
  markAborted(engine, connection, "");
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Elapsed], "");
  EXPECT_FALSE(TransferMonitor::instance().row(0).running);
  markComplete(engine, connection);
  EXPECT_EQ(TransferMonitor::instance().row(0).cells[Status], "Complete");
}

TEST_F(MonitorTest, WithoutAListNothingIsRecorded) {
  TransferMonitor::instance().clearForTests();
  connection.monitorRow = 0;
  connection.direction = Direction::Download;
  addTransferRow(engine, connection);
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 0);
  markAbortedWhileRunning(engine, connection, "bind() failed with error %d\n", 98);  // to a row that does not exist
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 0);
}

TEST_F(MonitorTest, ListenersSeeEveryChange) {
  std::vector<std::string> seen;
  TransferMonitor::instance().setListener(
      [&seen](int index, const TransferRow& row) { seen.push_back(std::to_string(index) + row.cells[Status]); });
  connection.direction = Direction::Upload;
  addTransferRow(engine, connection);
  markAborted(engine, connection, "client gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"0Getting", "0Abort"}));
}

TEST(DisplayText, Utf8StaysAndOtherBytesBecomeTheirCharacters) {
  EXPECT_EQ(displayText("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(displayText("caf\xe9"), "caf\xc3\xa9");  // Latin-1 byte 0xE9
  EXPECT_EQ(displayText("\xc3"), "\xc3\x83");        // a cut sequence
  EXPECT_EQ(displayText("a\tb"), "a\tb");
}

}  // namespace
}  // namespace brantlow

namespace brantlow {
namespace {

TEST_F(MonitorTest, WithoutKeepingOnlyRowsThatUpdatesCanReachStay) {
  TransferMonitor& monitor = TransferMonitor::instance();
  monitor.keepFinishedRows(false);
  Connection other = connection;
  other.timerId = 5;
  for (int i = 0; i < 1000; ++i) {
    addTransferRow(engine, i % 2 == 0 ? connection : other);
    markComplete(engine, i % 2 == 0 ? connection : other);
  }
  EXPECT_EQ(monitor.rowCount(), 1000);
  EXPECT_EQ(monitor.retainedRowCount(), 2);  // the latest of each slot
  EXPECT_EQ(connection.monitorRow, 998);
  markAbortedWhileRunning(engine, connection, "send() failed: error %d\n", 9);
  EXPECT_EQ(monitor.row(998).cells[Status], "Abort");
  EXPECT_EQ(monitor.row(10).cells[Status], "");  // long gone
}

}  // namespace
}  // namespace brantlow
