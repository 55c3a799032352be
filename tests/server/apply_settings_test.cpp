// Settings edited in the Properties sheet put in force over a running
// server, without the window: the normalisations, and a restart only when
// the port changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core.h"
#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "server/lifecycle.h"
#include "tests/support/busy_clients.h"
#include "tests/support/pattern.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::test {
namespace {

class ApplySettings : public ::testing::Test {
 protected:
  ApplySettings() { server_.root().write("hello.txt", "hello"); }
  ServerFixture server_;
};

TEST_F(ApplySettings, TheRulesRunAndTheServerGoesOnUnlessThePortChanged) {
  const uint16_t port = serverBoundPort();
  ServerSettings edited = serverSettings();
  edited.MaxBlockSize = 0;
  edited.TimeOut = 0;
  edited.MaxRetries = 9;
  edited.OverwriteFile = 0;
  setRootDirectoryUtf8(edited, server_.root().file("elsewhere"));

  EXPECT_FALSE(applySettings(edited));
  const ServerSettings& now = serverSettings();
  EXPECT_EQ(now.MaxBlockSize, 512u);
  EXPECT_EQ(now.TimeOut, 2u);
  EXPECT_EQ(now.MaxRetries, 9u);
  EXPECT_EQ(now.CreateDisposition, static_cast<uint32_t>(platform::CREATE_NEW));
  EXPECT_EQ(rootDirectoryUtf8(now), server_.root().file("elsewhere"));
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), port);

  edited = serverSettings();
  edited.MaxBlockSize = 70000;
  edited.OverwriteFile = 1;
  EXPECT_FALSE(applySettings(edited));
  EXPECT_EQ(serverSettings().MaxBlockSize, kLargestBlockSize);
  EXPECT_EQ(serverSettings().CreateDisposition, static_cast<uint32_t>(platform::CREATE_ALWAYS));
}

TEST_F(ApplySettings, AnotherPortInAnyOfItsBitsRestartsTheServer) {
  struct Case {
    const char* name;
    uint32_t port;
    bool servesIt;  // the bound port is the low 16 bits given
  };
  const uint16_t other = PortHolder().port();
  ASSERT_NE(other, 0);
  const Case cases[] = {
      {"another port", other, true},
      {"the same low 16 bits, another above them", other + 0x10000u, true},
      {"back to any free port", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings edited = serverSettings();
    edited.ServerPort = c.port;
    edited.TimeOut = 0;  // the last rule runs after the restart too
    EXPECT_TRUE(applySettings(edited));
    EXPECT_EQ(serverSettings().ServerPort, c.port);
    EXPECT_EQ(serverSettings().TimeOut, 2u);
    ASSERT_TRUE(serverRunning());
    if (c.servesIt) {
      EXPECT_EQ(serverBoundPort(), c.port & 0xFFFF);
    }
    EXPECT_EQ(download(serverBoundPort(), "hello.txt").content, "hello");
  }
}

TEST_F(ApplySettings, ARestartThatFailsLeavesTheServerStoppedWithItsReason) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  ServerSettings edited = serverSettings();
  edited.ServerPort = holder.port();
  edited.TimeOut = 0;
  EXPECT_TRUE(applySettings(edited));
  EXPECT_FALSE(serverRunning());
  EXPECT_EQ(lastStartFailure().text.rfind("bind() failed", 0), 0u) << lastStartFailure().text;
  EXPECT_EQ(serverSettings().TimeOut, 2u);

  // Nothing else changed: the stopped server stays stopped.
  holder.release();
  EXPECT_FALSE(applySettings(serverSettings()));
  EXPECT_FALSE(serverRunning());
}

TEST_F(ApplySettings, TheAddressAndTheSlotCountRestartTheServerTheWindowSizeDoesNot) {
  struct Case {
    const char* name;
    std::function<void(ServerSettings&)> edit;
    bool restarts;
  };
  const Case cases[] = {
      {"another address", [](ServerSettings& s) { setSettingText(s, kSettingTable[7], u"127.0.0.1", 254); }, true},
      {"the same address again", [](ServerSettings& s) { setSettingText(s, kSettingTable[7], u"127.0.0.1", 254); },
       false},
      {"a 0 that is the default already", [](ServerSettings& s) { s.MaxConnections = 0; }, false},
      {"more connections", [](ServerSettings& s) { s.MaxConnections = 40; }, true},
      {"a larger window", [](ServerSettings& s) { s.WindowSize = 8; }, false},
  };
  ASSERT_EQ(std::u16string_view(kSettingTable[7].name), u"ServerAddress");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings edited = serverSettings();
    c.edit(edited);
    EXPECT_EQ(needsRestart(serverSettings(), edited), c.restarts);
    EXPECT_EQ(applySettings(edited), c.restarts);
    EXPECT_TRUE(serverRunning());
  }
  EXPECT_EQ(serverSettings().MaxConnections, 40u);
  EXPECT_EQ(serverSettings().WindowSize, 8u);
}

// Every status and text that any row ever showed, in order.
class RowTexts {
 public:
  RowTexts() {
    TransferMonitor::instance().setListener([this](int index, const TransferRow& row) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::to_string(index) + " " + row.cells[Status] + " " + row.cells[Elapsed]);
    });
  }
  ~RowTexts() { TransferMonitor::instance().setListener(nullptr); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A restart with transfers running: each transfer runs on when the run can be
// kept (the same address and port) and is cut with "Server stopped" when it
// cannot; no row ever tells of a send that failed on the socket going away.
TEST_F(ApplySettings, TransfersRunOnThroughASlotChangeAndAreCutByAPortChange) {
  server_.root().write("big.bin", pattern(4 << 20, 3));
  RowTexts rows;
  BusyClients clients(serverBoundPort(), 3, "big.bin");
  ASSERT_TRUE(eventually([&] { return clients.runningPast(100) == 3; }, 30000));

  // A client asks for the file again once it has it whole, so a client's
  // transfer is the last of its rows.
  auto outcomes = [] {
    std::vector<std::string> notComplete;
    for (const TransferRow& row : TransferMonitor::instance().rows()) {
      if (row.cells[Status] != "Complete") notComplete.push_back(row.cells[Status] + " " + row.cells[Elapsed]);
    }
    return notComplete;
  };
  ServerSettings edited = serverSettings();
  edited.MaxConnections = 40;
  EXPECT_TRUE(applySettings(edited));
  EXPECT_EQ(processEngine().slots().limit(), 40);
  EXPECT_TRUE(eventually([&] { return clients.runningPast(2000) == 3; }, 30000)) << "a transfer did not run on";
  EXPECT_EQ(outcomes(), std::vector<std::string>(3, "Putting "));

  const uint16_t other = PortHolder().port();
  ASSERT_NE(other, 0);
  edited = serverSettings();
  edited.ServerPort = other;
  EXPECT_TRUE(applySettings(edited));
  EXPECT_EQ(serverBoundPort(), other);
  for (const std::string& ending : clients.endings()) EXPECT_EQ(ending, "ERROR 0 Server stopped");
  EXPECT_EQ(outcomes(), std::vector<std::string>(3, "Abort Server stopped"));
  for (const std::string& seen : rows.seen()) EXPECT_EQ(seen.find("failed"), std::string::npos) << seen;
  EXPECT_EQ(download(other, "hello.txt").content, "hello");
}

TEST(StartFailureAdvice, SaysTheWayOutForEachFace) {
  ServerSettings settings;
  settings.ServerPort = 6980 + 0x10000;  // the socket takes the low 16 bits
  struct Case {
    int error;
    uint32_t port;
    const char* window;
    const char* headless;
  };
  const Case cases[] = {
      {EADDRINUSE, 6980 + 0x10000, "UDP port 6980 is in use by another program. Choose another port in Properties.",
       "UDP port 6980 is in use by another program; choose another with --port or ServerPort"},
      {EACCES, 69,
       "UDP port 69 needs root or the CAP_NET_BIND_SERVICE capability. Choose a port above 1023 in "
       "Properties, or give Brantlow that capability.",
       "UDP port 69 needs root or the CAP_NET_BIND_SERVICE capability; choose a port above 1023 with --port or "
       "ServerPort, or grant that capability"},
      {EMFILE, 6980, "The server could not start: Too many open files. Check the settings in Properties.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    settings.ServerPort = c.port;
    const StartFailure failure{"bind() failed with error " + std::to_string(c.error) + "\n", c.error};
    EXPECT_EQ(startFailureAdvice(failure, settings, Face::Window), c.window);
    EXPECT_EQ(startFailureAdvice(failure, settings, Face::Headless), c.headless);
  }
  EXPECT_EQ(startFailureReason({"bind() failed with error 98\n", EADDRINUSE}),
            std::string("bind() failed with error 98 (") + std::strerror(EADDRINUSE) + ")");
}

}  // namespace
}  // namespace brantlow::test
