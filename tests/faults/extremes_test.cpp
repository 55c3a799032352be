// Settings at their extremes: transfers go on, or end as they should, and
// nothing reads or writes past a buffer (the ASan build watches).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/pattern.h"
#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

using test::describe;
using test::TftpPeer;

test::RetryPolicy quickPolicy() {
  test::RetryPolicy policy;
  policy.resendAfterMs = 250;
  policy.lingerQuietMs = 400;
  policy.totalMs = 30'000;
  return policy;
}

// A download and an upload in each mode, with and without a large block.
void transfersWork(test::ServerFixture& server) {
  const std::string text = test::pattern(7000);
  server.root().write("file.txt", text);
  for (const std::string mode : {"octet", "netascii"}) {
    for (const test::Options& options : {test::Options{}, test::Options{{"blksize", "6144"}, {"tsize", "0"}}}) {
      SCOPED_TRACE(mode + (options.empty() ? "" : " with options"));
      const std::string wire = mode == "netascii" ? test::toNetascii(text) : text;
      test::TransferResult down = test::retryingDownload(server.port(), "file.txt", mode, options, quickPolicy());
      EXPECT_TRUE(down.ok) << down.failure;
      EXPECT_EQ(down.content, wire);
      test::TransferResult up = test::retryingUpload(server.port(), "up-" + mode, wire, mode, options, quickPolicy());
      EXPECT_TRUE(up.ok) << up.failure;
      EXPECT_EQ(server.root().read("up-" + mode), text);
    }
  }
}

// A client that asks and then says nothing: every packet it is sent until
// the server gives up, or `most` of them.
std::vector<std::string> silentClient(test::ServerFixture& server, const std::string& request, size_t most,
                                      int waitMs) {
  TftpPeer peer(server.port());
  peer.send(request);
  std::vector<std::string> seen;
  while (seen.size() < most) {
    auto packet = peer.receive(waitMs);
    if (!packet) break;
    seen.push_back(describe(*packet));
    if (test::parsePacket(*packet).opcode == 5) break;
  }
  if (seen.size() == most) peer.send(test::errorPacket(0, "enough"));
  return seen;
}

struct Extreme {
  const char* name;
  void (*configure)(ServerSettings&);
  std::function<void(test::ServerFixture&)> scenario;
};

const std::vector<Extreme>& extremes() {
  static const std::vector<Extreme> rows = {
      {"MaxBlockSize raised past the fallback receive buffer",
       [](ServerSettings& s) {
         // As when the large receive buffer could not be had; the Properties
         // sheet may raise MaxBlockSize again afterwards.
         s.TimeOut = 30;
         s.MaxBlockSize = 512;
         allocateBuffers();
         processEngine().replaceReceiveBufferForTesting(kSmallPacketBufferSize);
       },
       [](test::ServerFixture& server) {
         serverSettings().MaxBlockSize = kLargestBlockSize;
         useSettings(serverSettings());
         transfersWork(server);
         TftpPeer peer(server.port());
         peer.send(test::wrq("big.bin", "octet", {{"blksize", "6144"}}));
         auto answer = peer.receive();
         ASSERT_TRUE(answer);
         EXPECT_EQ(describe(*answer), "OACK blksize=533");
         // Too long for the receive buffer: dropped unanswered, the upload
         // goes on.
         peer.send(test::dataPacket(1, std::string(6144, 'x')));
         EXPECT_FALSE(peer.receive(300));
         peer.send(test::dataPacket(1, std::string(533, 'y')));
         answer = peer.receive();
         ASSERT_TRUE(answer);
         EXPECT_EQ(describe(*answer), "ACK 1");
         peer.send(test::dataPacket(2, "z"));
         answer = peer.receive();
         ASSERT_TRUE(answer);
         EXPECT_EQ(describe(*answer), "ACK 2");
         EXPECT_EQ(server.root().read("big.bin"), std::string(533, 'y') + "z");
       }},
      {"TimeOut 0", [](ServerSettings& s) { s.TimeOut = 0; },
       [](test::ServerFixture& server) {
         transfersWork(server);
         EXPECT_EQ(silentClient(server, test::wrq("quiet.bin"), 10, 3000),
                   (std::vector<std::string>{"ACK 0", "ACK 0", "ACK 0", "ERROR 0 Too many retries"}));
       }},
      {"TimeOut 4294967295 and a client's timeout 0", [](ServerSettings& s) { s.TimeOut = 4294967295u; },
       [](test::ServerFixture& server) {
         transfersWork(server);
         server.root().write("one.bin", "1");
         auto seen = silentClient(server, test::rrq("one.bin", "octet", {{"timeout", "0"}, {"tsize", "0"}}), 10, 3000);
         EXPECT_EQ(seen, (std::vector<std::string>{"OACK tsize=1", "OACK tsize=1", "OACK tsize=1",
                                                   "ERROR 0 Too many retries"}));
       }},
      {"MaxRetries 0",
       [](ServerSettings& s) {
         s.MaxRetries = 0;
         s.TimeOut = 1;
       },
       [](test::ServerFixture& server) {
         transfersWork(server);
         server.root().write("one.bin", "1");
         EXPECT_EQ(silentClient(server, test::rrq("one.bin"), 10, 3000),
                   (std::vector<std::string>{"DATA 1 (1 bytes)", "ERROR 0 Too many retries"}));
       }},
      {"MaxRetries 4294967295",
       [](ServerSettings& s) {
         s.MaxRetries = 4294967295u;
         s.TimeOut = 0;
       },
       [](test::ServerFixture& server) {
         transfersWork(server);
         server.root().write("one.bin", "1");
         // Resent for as long as the client stays; its ERROR ends it.
         auto seen = silentClient(server, test::rrq("one.bin"), 6, 3000);
         EXPECT_EQ(seen, std::vector<std::string>(6, "DATA 1 (1 bytes)"));
       }},
      {"ServerPort 0 in its low 16 bits", [](ServerSettings& s) { s.ServerPort = 65536; },
       [](test::ServerFixture& server) {
         EXPECT_NE(server.port(), 0);
         transfersWork(server);
       }},
  };
  return rows;
}

class ExtremeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ExtremeTest, TransfersSurviveTheSetting) {
  const Extreme& row = extremes()[GetParam()];
  test::ServerFixture server{row.configure};
  row.scenario(server);
  EXPECT_TRUE(test::eventually(test::allSlotsFree, 10000));
}

INSTANTIATE_TEST_SUITE_P(Settings, ExtremeTest, ::testing::Range<size_t>(0, 6), [](const auto& row) {
  std::string name;
  for (const char* c = extremes()[row.param].name; *c != 0; ++c) {
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) name.push_back(*c);
  }
  return name;
});

}  // namespace
}  // namespace brantlow
