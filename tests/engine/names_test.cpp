// The name a request is served under, over real sockets: the remap rules,
// the firmware quirks and the client's own folder, with the rules that keep
// a name below the root applied to what is served, and the refusal log
// showing both names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/remap.h"
#include "engine/transfer_monitor.h"
#include "platform/unicode.h"
#include "settings/settings.h"
#include "tests/support/server_fixture.h"
#include "tests/support/tftp_peer.h"
#include "tests/support/veth_path.h"

namespace brantlow::test {
namespace {

// The refusals the engine reports, as the window's log hears them.
class HeardRefusals {
 public:
  HeardRefusals() {
    TransferMonitor::instance().setRefusalListener([this](const Refusal& refusal) {
      std::lock_guard lock(mutex_);
      heard_.push_back(refusal);
    });
  }
  ~HeardRefusals() { TransferMonitor::instance().setRefusalListener(nullptr); }
  Refusal last() {
    std::lock_guard lock(mutex_);
    return heard_.empty() ? Refusal{} : heard_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<Refusal> heard_;
};

// The settings in force with other values, the remap rules in force kept
// unless `rules` replaces them.
void serveWith(void (*change)(ServerSettings&)) {
  change(serverSettings());
  useSettings(serverSettings());
}
void serveWithRules(std::string_view rules) {
  const RemapFile parsed = parseRemapRules(rules);
  ASSERT_EQ(parsed.error, "");
  useSettings(serverSettings(), parsed.rules);
}

std::string lastRowFile() {
  const std::vector<TransferRow> rows = TransferMonitor::instance().rows();
  return rows.empty() ? std::string() : rows.back().cells[File];
}

constexpr const char* kRules =
    "# a site's rules, as tftpd-hpa reads them\n"
    "rg  \\\\              /              # either separator\n"
    "ri  ^pxelinux\\.cfg/  boot/cfg/\n"
    "r   ^(.*)\\.EFI$      efi/\\1.efi\n"
    "r   ^up/(.*)         ../\\1          # a rewrite that would leave the root\n"
    "a   ^secret\n"
    "rg  ^loop            loop           # never settles\n"
    "rP  ^drop/           uploads/\n";

TEST(Names, RemapRulesRewriteWhatIsServedAndTheRootStillHoldsIt) {
  ServerFixture server;
  const TempDir& root = server.root();
  root.write("boot/cfg/default", "cfg");
  root.write("efi/shim.efi", "efi");
  root.write("plain.txt", "plain");
  std::filesystem::create_directory(root.path() / "uploads");
  serveWithRules(kRules);
  HeardRefusals refusals;

  struct Case {
    const char* sent;
    const char* content;   // served, or null when refused
    uint16_t error;        // the ERROR when refused
    const char* servedAs;  // the other name the refusal log shows
    const char* rowFile;   // the end of the row's path when served
  };
  const Case cases[] = {
      {"pxelinux.cfg/default", "cfg", 0, "", "/boot/cfg/default"},
      {"PXELINUX.CFG\\default", "cfg", 0, "", "/boot/cfg/default"},
      {"shim.EFI", "efi", 0, "", "/efi/shim.efi"},
      {"plain.txt", "plain", 0, "", "/plain.txt"},
      {"pxelinux.cfg/missing", nullptr, 1, "boot/cfg/missing", ""},
      {"up/etc/passwd", nullptr, 2, "../etc/passwd", ""},
      {"secret.txt", nullptr, 2, "", ""},
      {"loop.bin", nullptr, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const TransferResult got = download(server.port(), c.sent);
    if (c.content != nullptr) {
      EXPECT_TRUE(got.ok) << got.failure;
      EXPECT_EQ(got.content, c.content);
      EXPECT_TRUE(lastRowFile().ends_with(c.rowFile)) << lastRowFile();
      continue;
    }
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.errorCode, c.error) << got.failure;
    ASSERT_TRUE(eventually([&] { return refusals.last().file == c.sent; }));
    EXPECT_EQ(refusals.last().servedAs, c.servedAs);
  }
  // A rule for writes alone moves an upload, and leaves reads of the name as
  // they were.
  const TransferResult up = upload(server.port(), "drop/report.txt", "up");
  EXPECT_TRUE(up.ok) << up.failure;
  EXPECT_EQ(root.read("uploads/report.txt"), "up");
  EXPECT_FALSE(root.exists("drop"));
  EXPECT_EQ(download(server.port(), "drop/report.txt").errorCode, 1);
}

TEST(Names, AMapFileThatDoesNotParseFailsTheStartNamingTheLine) {
  ServerFixture server;
  server.root().write("site.map", "r ^old/ new/\nrx ^a b\n");
  server.root().write("new/file.txt", "new");
  const std::string map = server.root().file("site.map");
  auto setMap = [](const std::string& path) {
    EngineGuard guard;
    for (const SettingInfo& info : kSettingTable) {
      if (std::u16string_view(info.name) == u"RemapFile") {
        setSettingText(serverSettings(), info, platform::utf8ToUtf16(path), info.sheet.editLimit);
      }
    }
  };
  stopServer();
  setMap(map);
  StartResult started = startServer();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.failure->setting, StartFailure::Setting::RemapFile);
  EXPECT_NE(started.failure->text.find(map + ", line 2: unknown operation 'x'"), std::string::npos)
      << started.failure->text;
  EXPECT_EQ(lastStartFailure().text, started.failure->text);
  EXPECT_FALSE(serverRunning());

  setMap(server.root().file("missing.map"));
  started = startServer();
  ASSERT_FALSE(started);
  EXPECT_NE(started.failure->text.find("missing.map: No such file or directory"), std::string::npos);

  // Mended, the file is read at the next start and its rules serve.
  server.root().write("site.map", "r ^old/ new/\n");
  setMap(map);
  server.start();
  const TransferResult got = download(server.port(), "old/file.txt");
  EXPECT_TRUE(got.ok) << got.failure;
  EXPECT_EQ(got.content, "new");
}

TEST(Names, FirmwareQuirksServeNamesAsTheirFirmwareMeantThem) {
  ServerFixture server;
  const TempDir& root = server.root();
  root.write("netboot.xyz.efi", "ipxe");
  root.write("efi/shim.efi", "shim");
  root.write("odd\xff", "odd");
  serveWithRules("r ^(.*)\\.EFI$ efi/\\1.efi\n");
  const std::string absolute = root.path().string() + "/netboot.xyz.efi";
  struct Case {
    std::string sent;
    const char* withQuirks;  // what is served, or null for "File not found"
    const char* without;
  };
  const Case cases[] = {
      {"netboot.xyz.efi\xff", "ipxe", nullptr},
      {"netboot.xyz.efi\xff\xff\xff", "ipxe", nullptr},
      // The rules see the name without the bytes, as the client meant it.
      {"shim.EFI\xff", "shim", nullptr},
      // A name that exists as sent is served as sent.
      {"odd\xff", "odd", "odd"},
      {absolute, "ipxe", nullptr},
      {"\\" + absolute.substr(1), "ipxe", nullptr},
      {root.path().string() + "netboot.xyz.efi", nullptr, nullptr},  // no separator after the root
  };
  for (bool quirks : {true, false}) {
    if (!quirks) serveWith([](ServerSettings& settings) { settings.FirmwareQuirks = 0; });
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sent + (quirks ? " with quirks" : " without"));
      const char* expected = quirks ? c.withQuirks : c.without;
      const TransferResult got = download(server.port(), c.sent);
      EXPECT_EQ(got.ok, expected != nullptr) << got.failure;
      if (expected != nullptr) {
        EXPECT_EQ(got.content, expected);
      } else {
        EXPECT_EQ(got.errorCode, 1);
      }
    }
    if (quirks) {
      const MetricsSnapshot metrics = metricsSnapshot();
      EXPECT_EQ(metrics.quirks[static_cast<size_t>(FirmwareQuirk::TrailingFf)], 3u);
      EXPECT_EQ(metrics.quirks[static_cast<size_t>(FirmwareQuirk::RootPrefix)], 2u);
    }
  }
  // An upload under an absolute name lands below the root.
  serveWith([](ServerSettings& settings) { settings.FirmwareQuirks = 1; });
  std::filesystem::create_directory(root.path() / "logs");
  const TransferResult up = upload(server.port(), root.path().string() + "/logs/boot.log", "log");
  EXPECT_TRUE(up.ok) << up.failure;
  EXPECT_EQ(root.read("logs/boot.log"), "log");
}

TEST(Names, EachLoopbackAddressGetsItsOwnFolderAndTheRootBehindIt) {
  ServerFixture server([](ServerSettings& settings) { settings.ClientFolders = 1; });
  if (servingIpv4Only()) GTEST_SKIP() << "this system has no IPv6: one loopback address only";
  const TempDir& root = server.root();
  root.write("boot.cfg", "for anyone");
  root.write("127.0.0.1/boot.cfg", "for 127.0.0.1");
  root.write("::1/boot.cfg", "for ::1");
  root.write("shared.img", "shared");

  EXPECT_EQ(download(server.port(), "boot.cfg", "octet", {}, Loopback::V4).content, "for 127.0.0.1");
  EXPECT_EQ(download(server.port(), "boot.cfg", "octet", {}, Loopback::V6).content, "for ::1");
  EXPECT_TRUE(lastRowFile().ends_with("/::1/boot.cfg")) << lastRowFile();
  EXPECT_EQ(download(server.port(), "shared.img", "octet", {}, Loopback::V6).content, "shared");

  // An upload goes to the client's folder where it has one.
  EXPECT_TRUE(upload(server.port(), "/report.txt", "v4", "octet", {}, Loopback::V4).ok);
  EXPECT_EQ(root.read("127.0.0.1/report.txt"), "v4");
  std::filesystem::remove_all(root.path() / "::1");
  EXPECT_TRUE(upload(server.port(), "report.txt", "v6", "octet", {}, Loopback::V6).ok);
  EXPECT_EQ(root.read("report.txt"), "v6");

  // By MAC address, a client the neighbour table does not know (loopback
  // has no neighbours) is served from the root; off, everyone is.
  serveWith([](ServerSettings& settings) { settings.ClientFolders = 2; });
  EXPECT_EQ(download(server.port(), "boot.cfg", "octet", {}, Loopback::V4).content, "for anyone");
  serveWith([](ServerSettings& settings) { settings.ClientFolders = 0; });
  EXPECT_EQ(download(server.port(), "boot.cfg", "octet", {}, Loopback::V4).content, "for anyone");
}

// A client on the link, whose MAC address the server's neighbour table
// learns from its ARP, as a machine on the room's network.
TEST(Names, ByMacAddressAClientOnTheLinkGetsTheFolderPxelinuxNamesAfterIt) {
  VethPath path;
  if (!path.available()) GTEST_SKIP() << path.reason();
  using Side = VethPath::Side;
  std::string mac;
  ASSERT_EQ(path.run(Side::Client, {"cat", "/sys/class/net/veth-client/address"}, &mac), 0);
  mac.erase(std::remove(mac.begin(), mac.end(), '\n'), mac.end());
  std::replace(mac.begin(), mac.end(), ':', '-');
  ASSERT_EQ(mac.size(), 17u) << mac;
  // The server's sockets and threads are made in its namespace.
  std::optional<ServerFixture> server;
  ASSERT_TRUE(path.within(Side::Server, [&] { server.emplace([](ServerSettings& s) { s.ClientFolders = 2; }); }));
  server->root().write("boot.cfg", "for anyone");
  server->root().write("01-" + mac + "/boot.cfg", "for this machine");

  const int client = path.openSocket(Side::Client, AF_INET);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->port());
  ::inet_pton(AF_INET, VethPath::kServer4, &to.sin_addr);
  const std::string request = rrq("boot.cfg");
  ASSERT_EQ(::sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));
  pollfd ready{client, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char answer[1024];
  const ssize_t got = ::recv(client, answer, sizeof answer, 0);
  ::close(client);
  ASSERT_GT(got, 0);
  const Packet packet = parsePacket(std::string(answer, static_cast<size_t>(got)));
  EXPECT_EQ(packet.opcode, 3);
  EXPECT_EQ(packet.payload, "for this machine");
  server.reset();
}

}  // namespace
}  // namespace brantlow::test
