// A run of datagrams laid end to end arrives as the datagrams it holds, each
// whole and in order, however the kernel cut it: one segmented send, several,
// or one datagram at a time.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "platform/net.h"

namespace brantlow::platform {
namespace {

struct Loopback {
  int family;
  const char* address;
};

class DatagramRunTest : public ::testing::TestWithParam<Loopback> {};

TEST_P(DatagramRunTest, ARunArrivesAsItsDatagrams) {
  const Loopback loopback = GetParam();
  const Result<Socket> opened[] = {openUdpSocket(loopback.family, true), openUdpSocket(loopback.family, true)};
  ASSERT_TRUE(opened[0]) << opened[0].error();
  ASSERT_TRUE(opened[1]) << opened[1].error();
  const Socket receiver = opened[0].value();
  const Socket sender = opened[1].value();
  Address to = *Address::parse(loopback.address);
  ASSERT_EQ(bindUdpSocket(receiver, to), 0);
  to.setPort(boundPort(receiver));
  int size = 4 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // A datagram lost on the way fails the test instead of hanging it.
  const timeval wait{2, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct Case {
    const char* name;
    size_t each;
    size_t count;  // full datagrams
    size_t last;   // bytes of a shorter last one, 0 for none
  };
  const Case cases[] = {
      {"one window of 1428-byte blocks", 1432, 64, 100},
      {"more than one send's segments", 516, 200, 0},
      {"an empty last block", 516, 10, 4},
      {"one datagram", 516, 1, 0},
      {"blocks too large to segment", 40'004, 3, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string run;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.count + (c.last != 0 ? 1 : 0); ++i) {
      std::string datagram(i < c.count ? c.each : c.last, '\0');
      for (size_t j = 0; j < datagram.size(); ++j) datagram[j] = static_cast<char>(i * 31 + j);
      run += datagram;
      expected.push_back(datagram);
    }
    const SentCount sent =
        sendDatagramRun(sender, reinterpret_cast<const uint8_t*>(run.data()), run.size(), c.each, to);
    ASSERT_EQ(sent.count, static_cast<int>(expected.size())) << sent.error;
    std::vector<char> buffer(65536);
    for (size_t i = 0; i < expected.size(); ++i) {
      Address from;
      const Result<size_t> got = receiveDatagram(receiver, buffer.data(), buffer.size(), from);
      ASSERT_EQ(got.valueOr(0), expected[i].size()) << "datagram " << i;
      EXPECT_TRUE(std::string(buffer.data(), got.value()) == expected[i]) << "datagram " << i;
    }
    Address from;
    EXPECT_FALSE(receiveDatagram(receiver, buffer.data(), buffer.size(), from, false)) << "nothing more";
  }
  closeSocket(sender);
  closeSocket(receiver);
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramRunTest,
                         ::testing::Values(Loopback{AF_INET, "127.0.0.1"}, Loopback{AF_INET6, "::1"}),
                         [](const ::testing::TestParamInfo<Loopback>& param) {
                           return param.param.family == AF_INET ? "IPv4" : "IPv6";
                         });

// This machine's addresses as a client would use them: the families asked
// for, the loopback ones last.
TEST(InterfaceAddressesTest, LoopbackComesLastAndFamiliesAreKeptApart) {
  auto isLoopback = [](const Address& a) { return a.text() == "::1" || a.text().rfind("127.", 0) == 0; };
  const std::vector<Address> all = interfaceAddresses(true, true);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(isLoopback(all.back())) << all.back().text();
  bool seenLoopback = false;
  for (const Address& a : all) {
    if (isLoopback(a)) seenLoopback = true;
    EXPECT_FALSE(seenLoopback && !isLoopback(a)) << a.text() << " after a loopback address";
  }
  for (const Address& a : interfaceAddresses(true, false)) EXPECT_TRUE(a.isV4()) << a.text();
  for (const Address& a : interfaceAddresses(false, true)) EXPECT_TRUE(a.isV6()) << a.text();
  EXPECT_TRUE(interfaceAddresses(false, false).empty());
}

}  // namespace
}  // namespace brantlow::platform
