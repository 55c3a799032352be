// A client's MAC address from the real neighbour table, in a network
// namespace of the test's own with entries that `ip neigh add` put there,
// and the folder names a client is given.
#include "platform/neighbours.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace brantlow::platform {
namespace {

Address address(const char* text) { return *Address::parse(text, 1069); }

TEST(NeighboursTest, FolderNamesByAddressAndByMac) {
  struct Row {
    const char* client;
    const char* folder;
  };
  const Row rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // a dual-stack socket's IPv4 client
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"fe80::7%1", "fe80::7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    EXPECT_EQ(addressFolderName(address(row.client)), row.folder);
    EXPECT_EQ(clientFolderName(ClientFolders::ByAddress, address(row.client)), row.folder);
    EXPECT_EQ(clientFolderName(ClientFolders::Off, address(row.client)), "");
  }
  EXPECT_EQ(pxelinuxName({0x02, 0x00, 0x5E, 0xAB, 0x0C, 0xFF}), "01-02-00-5e-ab-0c-ff");
}

// A namespace with a veth pair and known neighbours, named after this
// process so that parallel runs never meet; deleted at the end.
class NeighbourNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip is missing (iproute2)";
    name_ = "brantlow-neigh-" + std::to_string(::getpid());
    if (!ip("netns add " + name_)) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
    made_ = true;
    for (const char* command : {
             "link add nb0 type veth peer name nb1",
             "link set nb0 up",
             "addr add 192.0.2.1/24 dev nb0",
             "neigh add 192.0.2.7 lladdr 02:00:5e:10:00:07 dev nb0 nud permanent",
             "neigh add 192.0.2.8 lladdr 02:00:5e:10:00:08 dev nb0 nud stale",
             "-6 neigh add 2001:db8::7 lladdr 02:00:5e:10:00:99 dev nb0 nud permanent",
             // The same link-local address on two links: two machines.
             "-6 neigh add fe80::7 lladdr 02:00:5e:10:00:77 dev nb0 nud permanent",
             "-6 neigh add fe80::7 lladdr 02:00:5e:10:00:88 dev nb1 nud permanent",
         }) {
      ASSERT_TRUE(ip("-n " + name_ + " " + command)) << command;
    }
  }
  void TearDown() override {
    if (made_) ip("netns del " + name_);
  }

  static bool ip(const std::string& arguments) { return std::system(("ip " + arguments + " >&2").c_str()) == 0; }

  // Runs `work` on a thread that has entered the namespace: a network
  // namespace belongs to a thread, so the rest of the test stays outside.
  void inNamespace(const std::function<void()>& work) {
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      work();
    });
    thread.join();
  }

  std::string name_;
  bool made_ = false;
};

TEST_F(NeighbourNamespace, TheTableGivesEachClientItsOwnMac) {
  inNamespace([] {
    auto folder = [](const std::string& client) {
      return clientFolderName(ClientFolders::ByMac, address(client.c_str()));
    };
    EXPECT_EQ(folder("192.0.2.7"), "01-02-00-5e-10-00-07");
    EXPECT_EQ(folder("::ffff:192.0.2.7"), "01-02-00-5e-10-00-07");
    EXPECT_EQ(folder("192.0.2.8"), "01-02-00-5e-10-00-08") << "a stale entry still names its machine";
    EXPECT_EQ(folder("2001:db8::7"), "01-02-00-5e-10-00-99");
    EXPECT_EQ(folder("fe80::7%nb0"), "01-02-00-5e-10-00-77");
    EXPECT_EQ(folder("fe80::7%nb1"), "01-02-00-5e-10-00-88");
    // Unknown to the table: no folder of its own, so the root serves it.
    EXPECT_EQ(folder("192.0.2.9"), "");
    EXPECT_EQ(folder("2001:db8::9"), "");
    EXPECT_EQ(folder("127.0.0.1"), "");
  });
}

}  // namespace
}  // namespace brantlow::platform
