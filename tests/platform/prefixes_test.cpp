// Lists of addresses and prefixes: what each entry lets in, IPv4, IPv6, an
// IPv4 address mapped into IPv6, link-local ones with and without their
// interface, and the entries that do not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prefixes.h"

namespace brantlow::platform {
namespace {

Address address(const std::string& text) {
  std::optional<Address> parsed = Address::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Address());
}

TEST(PrefixSet, EachListLetsInItsAddressesAlone) {
  struct Case {
    const char* list;
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  // Interfaces by index: "%1" and "%2" name them without their having to
  // exist here.
  const Case cases[] = {
      {"192.168.1.0/24", {"192.168.1.0", "192.168.1.255", "::ffff:192.168.1.7"}, {"192.168.2.7", "::1", "::"}},
      {"10.0.0.7", {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8", "::a00:7"}},
      {"fd00::/8", {"fd00::", "fdff:ffff::1"}, {"fe00::1", "fc00::1", "10.0.0.7"}},
      {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.255.0.1"}, {"11.0.0.1", "::a01:203"}},
      {"2001:db8::7", {"2001:db8::7"}, {"2001:db8::8"}},
      {"fe80::/10", {"fe80::1%1", "fe80::1%2", "febf::1%2"}, {"fec0::1", "fd00::1"}},
      {"fe80::%1/64", {"fe80::1%1", "fe80::ffff%1"}, {"fe80::1%2", "fe80:0:0:1::1%1"}},
      {"fe80::7%2", {"fe80::7%2"}, {"fe80::7%1", "fe80::8%2"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
      {"::/0", {"::1", "1.2.3.4", "fe80::1%1"}, {}},
      {"192.168.1.77/24", {"192.168.1.1"}, {"192.168.0.77"}},  // bits beyond the length count for nothing
      {" 127.0.0.1,::1\t10.0.0.0/8 ,, 192.0.2.1\n",
       {"127.0.0.1", "::1", "10.200.0.1", "192.0.2.1"},
       {"127.0.0.2", "192.0.2.2"}},
      {"", {}, {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\"");
    const PrefixSet::Read read = PrefixSet::read(c.list);
    ASSERT_TRUE(read.set.has_value()) << read.badEntry;
    for (const char* client : c.in) EXPECT_TRUE(read.set->contains(address(client))) << client;
    for (const char* client : c.out) EXPECT_FALSE(read.set->contains(address(client))) << client;
  }
}

TEST(PrefixSet, OverlappingAndAdjacentEntriesAreOneRange) {
  const PrefixSet::Read read = PrefixSet::read("10.0.0.0/8, 10.1.0.0/16, 10.0.0.5, 11.0.0.0/8, 12.0.0.1, ::/0");
  ASSERT_TRUE(read.set.has_value());
  // 10/8 and 11/8 follow on; 12.0.0.1 lies inside ::/0, which holds them all.
  EXPECT_EQ(read.set->rangeCount(), 1u);
  const PrefixSet::Read apart = PrefixSet::read("10.0.0.0/8, 12.0.0.0/8, 11.0.0.1");
  ASSERT_TRUE(apart.set.has_value());
  EXPECT_EQ(apart.set->rangeCount(), 3u);
  EXPECT_FALSE(apart.set->contains(address("11.0.0.2")));
}

TEST(PrefixSet, AnEntryThatDoesNotReadIsNamedAndNoSetIsMade) {
  const char* const bad[] = {
      "10.0.0.300",
      "10.0.0.0/33",
      "fd00::/129",
      "10.0.0.0/",
      "/8",
      "10.1",
      "host.example",
      "10.0.0.0/8x",
      "10.0.0.1/-1",
      "10.0.0.1%1",
      "fd00::1%1",
      "fe80::1%",
      "fe80::1%nosuchinterface0",
      "fe80::1%0",
      "10.0.0.0/0008",
  };
  for (const char* entry : bad) {
    SCOPED_TRACE(entry);
    const PrefixSet::Read read = PrefixSet::read(std::string("192.0.2.0/24, ") + entry + ", fd00::/8");
    EXPECT_FALSE(read.set.has_value());
    EXPECT_EQ(read.badEntry, entry);
  }
}

}  // namespace
}  // namespace brantlow::platform
