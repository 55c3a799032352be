// The rules of a map file: what each rewrites a requested name to, what
// stops them, and the line that a file which does not parse is refused at.
#include "engine/remap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/server_fixture.h"

namespace brantlow {
namespace {

using Verdict = Remapped::Verdict;

const platform::Address kV4Client = *platform::Address::parse("192.0.2.7", 1069);
const platform::Address kV6Client = *platform::Address::parse("2001:db8::7", 1069);

struct Case {
  const char* what;
  const char* rules;
  const char* name;
  Verdict verdict;
  const char* expected;  // the name served, for Serve
  int line = 0;          // the rule that stopped them, for Refuse and Runaway
  bool write = false;
  const platform::Address* client = &kV4Client;
};

const Case kCases[] = {
    {"no rules", "", "pxelinux.0", Verdict::Serve, "pxelinux.0"},
    {"comments and blank lines only", "# nothing\n\n   \t# here\n", "a", Verdict::Serve, "a"},
    {"the first match only", "r a b", "aaa", Verdict::Serve, "baa"},
    {"a match inside the name", "r cfg config", "pxelinux.cfg/default", Verdict::Serve, "pxelinux.config/default"},
    {"an empty replacement deletes the match", "r ^/srv/tftp/", "/srv/tftp/pxelinux.0", Verdict::Serve, "pxelinux.0"},
    {"global: every backslash", "rg \\\\ /", "boot\\x86\\pxe.0", Verdict::Serve, "boot/x86/pxe.0"},
    {"global repeats until the rule no longer matches", "rg bb b", "abbbbc", Verdict::Serve, "abc"},
    {"letter case counts without i", "r ^PXELINUX\\.CFG/ pxelinux.cfg/", "PxeLinux.Cfg/default", Verdict::Serve,
     "PxeLinux.Cfg/default"},
    {"i ignores it", "ri ^PXELINUX\\.CFG/ pxelinux.cfg/", "PxeLinux.Cfg/default", Verdict::Serve,
     "pxelinux.cfg/default"},
    {"rules run in order, each on the last one's name", "r ^a$ b\nr ^b$ c", "a", Verdict::Serve, "c"},
    {"e ends after a match", "re ^a$ b\nr ^b$ c", "a", Verdict::Serve, "b"},
    {"e without a match ends nothing", "re ^x$ y\nr ^b$ c", "b", Verdict::Serve, "c"},
    {"groups", "r ^([^/]+)/(.*)$ \\2/\\1", "x86/boot", Verdict::Serve, "boot/x86"},
    {"the whole match", "r ^.*$ pre-\\0-post", "name", Verdict::Serve, "pre-name-post"},
    {"a group that took no part adds nothing", "r ^(a)?b$ [\\1]", "b", Verdict::Serve, "[]"},
    {"upper, lower and kept case", "r ^(.*)$ \\U\\1\\E-\\L\\1", "Boot", Verdict::Serve, "BOOT-boot"},
    {"escaped blank, hash and backslash", "r ^x$ a\\ b\\#c\\\\d # comment", "x", Verdict::Serve, "a b#c\\d"},
    {"a comment right after a field", "r ^a$ b#c", "a", Verdict::Serve, "b"},
    {"lines ending in CR LF", "r ^a$ b\r\nr ^b$ c\r\n", "a", Verdict::Serve, "c"},
    {"the client's address", "r ^cfg$ cfg/\\i", "cfg", Verdict::Serve, "cfg/192.0.2.7"},
    {"the client's address in hexadecimal", "r ^cfg$ \\x", "cfg", Verdict::Serve, "C0000207"},
    {"an IPv6 client's address", "r ^cfg$ \\i", "cfg", Verdict::Serve, "2001:db8::7", 0, false, &kV6Client},
    {"an IPv6 client in hexadecimal", "r ^cfg$ \\x", "cfg", Verdict::Serve, "20010DB8000000000000000000000007", 0,
     false, &kV6Client},
    {"G for reads", "rG ^a$ read\nrP ^a$ write", "a", Verdict::Serve, "read"},
    {"P for writes", "rG ^a$ read\nrP ^a$ write", "a", Verdict::Serve, "write", 0, true},
    {"4 for an IPv4 client", "r4 ^a$ v4\nr6 ^a$ v6", "a", Verdict::Serve, "v4"},
    {"6 for an IPv6 client", "r4 ^a$ v4\nr6 ^a$ v6", "a", Verdict::Serve, "v6", 0, false, &kV6Client},
    {"s starts again from the first rule", "r ^b$ c\nrs ^a$ b", "a", Verdict::Serve, "c"},
    {"a refuses", "r ^x$ y\na ^secret/", "secret/key", Verdict::Refuse, "", 2},
    {"~a refuses what does not match", "a~ ^boot/", "etc/passwd", Verdict::Refuse, "", 1},
    {"~a lets a match through", "a~ ^boot/", "boot/x", Verdict::Serve, "boot/x"},
    // The rules rewrite; keeping the name below the root is the later
    // checks' work, as for a name the client sent.
    {"a rewrite that leaves the root is still only a rewrite", "r ^(.*)$ ../../etc/\\1", "passwd", Verdict::Serve,
     "../../etc/passwd"},
    {"a global rule whose replacement matches again runs away", "r ^x$ y\nrg a aa", "a", Verdict::Runaway, "", 2},
    {"a global rule on an empty match runs away", "rg x* -", "ab", Verdict::Runaway, "", 1},
    {"restarting for ever runs away", "s ^", "a", Verdict::Runaway, "", 1},
};

TEST(RemapTest, RulesRewriteRefuseOrRunAway) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RemapFile file = parseRemapRules(c.rules);
    ASSERT_TRUE(file.rules) << file.error;
    Remapped out = file.rules->apply({c.name, c.write, c.client});
    EXPECT_EQ(out.verdict, c.verdict);
    if (c.verdict == Verdict::Serve) {
      EXPECT_EQ(out.name, c.expected);
      EXPECT_EQ(out.rewritten, out.name != c.name);
    } else {
      EXPECT_EQ(out.line, c.line);
    }
  }
}

TEST(RemapTest, FamilyRulesSkipARequestWithoutAClient) {
  RemapFile file = parseRemapRules("r4 ^a$ v4\nr6 ^a$ v6\nr ^a$ any");
  ASSERT_TRUE(file.rules) << file.error;
  EXPECT_EQ(file.rules->apply({"a", false, nullptr}).name, "any");
}

struct BadFile {
  const char* text;
  const char* error;
};

const BadFile kBadFiles[] = {
    {"r ^a$ b\n# fine\nx ^a$ b", "line 3: unknown operation 'x'"},
    {"r (unclosed x", "line 1: the expression (unclosed does not compile: missing closing parenthesis"},
    {"\n\nr", "line 3: a rule needs a regular expression"},
    {"~r ^a$ b", "line 1: ~ cannot be used with r"},
    {"r ^(a)$ \\2", "line 1: \\2 names a group that the expression does not have (it has 1)"},
    {"r ^a$ b c", "line 1: more than a replacement follows the expression"},
    {"r ^a$ b\\", "line 1: the line ends in a lone \\"},
};

TEST(RemapTest, AFileThatDoesNotParseIsRefusedAtItsLine) {
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.text);
    RemapFile file = parseRemapRules(bad.text);
    EXPECT_FALSE(file.rules);
    EXPECT_EQ(file.error.rfind(bad.error, 0), 0u) << file.error;
  }
}

TEST(RemapTest, LoadingNamesTheFile) {
  test::TempDir folder;
  const std::string path = (folder.path() / "brantlow.map").string();
  std::ofstream(path) << "# the rules\nrg \\\\ /\nr ^pxelinux.0$\t\tboot/pxelinux.0\n";
  RemapFile good = loadRemapFile(path);
  ASSERT_TRUE(good.rules) << good.error;
  EXPECT_EQ(good.rules->size(), 2u);
  EXPECT_EQ(good.rules->apply({"pxelinux.0", false, &kV4Client}).name, "boot/pxelinux.0");

  std::ofstream(path) << "r ^a$ b\nq a b\n";
  RemapFile bad = loadRemapFile(path);
  EXPECT_FALSE(bad.rules);
  EXPECT_EQ(bad.error.rfind(path + ", line 2: unknown operation 'q'", 0), 0u) << bad.error;

  RemapFile missing = loadRemapFile(path + ".gone");
  EXPECT_FALSE(missing.rules);
  EXPECT_EQ(missing.error, path + ".gone: No such file or directory");
}

// Every receive thread applies the same rules; each application has its own
// match data, so none sees another's groups.
TEST(RemapTest, ThreadsApplyTheSameRulesAtOnce) {
  RemapFile file = parseRemapRules("rg \\\\ /\nri ^([a-z]+)/([0-9]+)$ \\2/\\U\\1");
  ASSERT_TRUE(file.rules) << file.error;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string number = std::to_string(t * kRounds + i);
        const std::string letters(static_cast<size_t>(1 + t), static_cast<char>('a' + t));
        Remapped out = file.rules->apply({letters + "\\" + number, false, &kV4Client});
        std::string upper = letters;
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        if (out.name != number + "/" + upper) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace brantlow
