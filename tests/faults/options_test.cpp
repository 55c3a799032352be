// Option values at the ends of every integer: each request gets one sound
// answer and its transfer goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/retrying_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"

namespace brantlow {
namespace {

struct Extreme {
  const char* name;
  bool write;
  test::Options options;
  const char* oack;
};

TEST(OptionExtremesTest, HugeValuesAreAnsweredAndTheTransferGoesOn) {
  test::ServerFixture server{[](ServerSettings& s) { s.TimeOut = 30; }};
  server.root().write("a.txt", "content\n");
  const std::vector<Extreme> extremes = {
      // A timeout outside 1 to 255 seconds is not acknowledged: no OACK.
      {"timeout of twenty digits", false, {{"timeout", "99999999999999999999"}}, "OACK"},
      {"timeout of minus twenty digits", false, {{"timeout", "-99999999999999999999"}}, "OACK"},
      {"timeout just past 32 bits of milliseconds", false, {{"timeout", "2147484"}}, "OACK"},
      {"timeout of twenty digits beside tsize",
       false,
       {{"timeout", "99999999999999999999"}, {"tsize", "0"}},
       "OACK tsize=8"},
      {"blksize of twenty digits", false, {{"blksize", "99999999999999999999"}}, "OACK blksize=4096"},
      {"tsize of twenty digits on a write", true, {{"tsize", "99999999999999999999"}}, "OACK tsize=999999999999999999"},
  };
  test::RetryPolicy policy;
  policy.lingerQuietMs = 200;
  for (const Extreme& e : extremes) {
    SCOPED_TRACE(e.name);
    auto result = e.write ? test::retryingUpload(server.port(), "up.txt", "uploaded", "octet", e.options, policy)
                          : test::retryingDownload(server.port(), "a.txt", "octet", e.options, policy);
    EXPECT_TRUE(result.ok) << result.failure;
    EXPECT_EQ(test::describe(std::string("\0\6", 2) + result.oack), e.oack);
    EXPECT_EQ(e.write ? server.root().read("up.txt") : result.content, e.write ? "uploaded" : "content\n");
  }
}

}  // namespace
}  // namespace brantlow
