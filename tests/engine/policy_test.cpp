// Who may read and write: uploads refused while AllowUploads is 0, and
// clients outside AllowedClients refused or ignored, over 127.0.0.1, ::1 and
// a second loopback address, 127.0.0.2.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "platform/unicode.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::Loopback;

// The refusals the monitor hears, as "RRQ name: ERROR n text".
class Refusals {
 public:
  Refusals() {
    TransferMonitor::instance().setRefusalListener([this](const Refusal& refusal) {
      std::lock_guard lock(mutex_);
      heard_.push_back(std::string(refusal.write ? "WRQ " : "RRQ ") + refusal.file + ": ERROR " +
                       std::to_string(refusal.code) + " " + refusal.text);
    });
  }
  ~Refusals() { TransferMonitor::instance().setRefusalListener(nullptr); }
  // What was heard once `count` refusals were (a refusal is told just after
  // its ERROR went out), or after 3 s.
  std::vector<std::string> take(size_t count) {
    test::eventually([&] {
      std::lock_guard lock(mutex_);
      return heard_.size() >= count;
    });
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

// Every file below the root with its content.
std::map<std::string, std::string> contentsOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    files[std::filesystem::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? test::readFile(entry.path().string()) : "(folder)";
  }
  return files;
}

void setAllowedClients(ServerSettings& settings, const std::string& list) {
  for (const SettingInfo& info : kSettingTable) {
    if (std::u16string_view(info.name) == u"AllowedClients") {
      setSettingText(settings, info, platform::utf8ToUtf16(list), kAllowedClientsCapacity);
    }
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    server.root().write("a.txt", "a");
    server.root().write("old.bin", "the old content");
  }
  static void put(const std::function<void(ServerSettings&)>& change) {
    change(serverSettings());
    useSettings(serverSettings());
  }
  std::string firstAnswer(const std::string& request, Loopback from = Loopback::V4) {
    test::TftpPeer peer(server.port(), from);
    peer.send(request);
    std::optional<std::string> answer = peer.receive(1000);
    // Whatever began is ended, so that no slot stays taken.
    if (answer && test::parsePacket(*answer).opcode != ERROR) peer.send(test::errorPacket(0, "done"));
    return answer ? describe(*answer) : "nothing";
  }

  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
  Refusals refusals;
};

TEST_F(PolicyTest, WithUploadsOffEveryWriteIsRefusedAndTheRootStaysAsItWas) {
  put([](ServerSettings& s) { s.AllowUploads = 0; });
  const auto before = contentsOf(server.root().path());
  const std::string requests[] = {
      test::wrq("new.bin"),
      test::wrq("old.bin"),
      test::wrq("old.bin", "netascii", {{"tsize", "3"}, {"blksize", "1024"}}),
      test::wrq("sub/new.bin"),
      test::wrq("old.bin", "nonsense"),  // every write request, whatever else is wrong with it
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(describe(request));
    EXPECT_EQ(firstAnswer(request), "ERROR 2 Access violation");
  }
  EXPECT_EQ(refusals.take(std::size(requests)).size(), std::size(requests));
  EXPECT_EQ(contentsOf(server.root().path()), before);
  EXPECT_TRUE(test::allSlotsFree());
  // Downloads go on, and uploads come back with the setting.
  EXPECT_EQ(test::download(server.port(), "old.bin").content, "the old content");
  put([](ServerSettings& s) { s.AllowUploads = 1; });
  EXPECT_TRUE(test::upload(server.port(), "new.bin", "new").ok);
}

TEST_F(PolicyTest, AClientOutsideTheListIsRefusedAndItsOtherPacketsDropped) {
  struct Client {
    const char* name;
    Loopback loopback;
  };
  const Client clients[] = {{"127.0.0.1", Loopback::V4}, {"::1", Loopback::V6}, {"127.0.0.2", Loopback::V4Second}};
  struct Case {
    const char* list;
    bool allowed[3];  // in the order of `clients`
  };
  const Case cases[] = {
      {"", {true, true, true}},
      {"127.0.0.1", {true, false, false}},
      {"::1", {false, true, false}},
      {"127.0.0.0/8", {true, false, true}},
      {"::ffff:127.0.0.2", {false, false, true}},  // an IPv4 client is its mapped address too
      {"::ffff:0:0/96", {true, false, true}},
      {"127.0.0.2, ::1", {false, true, true}},
      {"fe80::/10 192.0.2.0/24", {false, false, false}},
      {"::/0", {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("AllowedClients \"") + c.list + "\"");
    put([&c](ServerSettings& s) { setAllowedClients(s, c.list); });
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(clients[i].name);
      const bool allowed = c.allowed[i];
      // A packet that is no request gets its answer from an allowed client
      // and none from another: the request behind it is answered first.
      test::TftpPeer peer(server.port(), clients[i].loopback);
      peer.send(test::ackPacket(1));
      peer.send(test::rrq("a.txt"));
      if (allowed) {
        EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 0 No WRQ or RRQ received");
        EXPECT_EQ(describe(peer.receive().value_or("")), "DATA 1 (1 bytes)");
        peer.send(test::ackPacket(1));
      } else {
        EXPECT_EQ(describe(peer.receive().value_or("")), "ERROR 2 Access violation");
      }
      EXPECT_EQ(firstAnswer(test::wrq("up.bin"), clients[i].loopback), allowed ? "ACK 0" : "ERROR 2 Access violation");
      const std::vector<std::string> heard = refusals.take(allowed ? 0 : 2);
      if (allowed) {
        EXPECT_TRUE(heard.empty());
      } else {
        EXPECT_EQ(heard, (std::vector<std::string>{"RRQ a.txt: ERROR 2 Access violation",
                                                   "WRQ up.bin: ERROR 2 Access violation"}));
      }
    }
  }
  EXPECT_TRUE(test::eventually(test::allSlotsFree));
  EXPECT_FALSE(server.root().exists("up.bin")) << "every upload here was cut by its client";
}

// A list that does not read lets nobody in, and the server does not start
// with it; the failure names the entry.
TEST_F(PolicyTest, AListThatDoesNotReadNeverOpensTheServer) {
  put([](ServerSettings& s) { setAllowedClients(s, "127.0.0.1, 10.0.0.300"); });
  EXPECT_EQ(firstAnswer(test::rrq("a.txt")), "ERROR 2 Access violation");
  server.stop();
  const StartResult started = startServer();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.failure->setting, StartFailure::Setting::AllowedClients);
  EXPECT_EQ(started.failure->text, "AllowedClients: \"10.0.0.300\" is not an address or a prefix\n");
  put([](ServerSettings& s) { setAllowedClients(s, "127.0.0.1"); });
  server.start();
  EXPECT_EQ(firstAnswer(test::rrq("a.txt")), "DATA 1 (1 bytes)");
}

}  // namespace
}  // namespace brantlow
