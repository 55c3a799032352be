// What the headless server writes, line by line: the refusal lines and the
// bound on how many of them a second may bring, on a clock of the test's.
#include <gtest/gtest.h>

#include "platform/address.h"
#include "server/output_lines.h"

namespace brantlow {
namespace {

Refusal refusal(std::string address, uint16_t port, bool write, std::string file, uint16_t code, std::string text) {
  Refusal r;
  r.client = platform::Address::parse(address, port).value().textWithPort();
  r.write = write;
  r.file = std::move(file);
  r.code = code;
  r.text = std::move(text);
  return r;
}

Refusal rewritten(Refusal r, std::string servedAs) {
  r.servedAs = std::move(servedAs);
  return r;
}

TEST(RefusalLine, NamesTheClientTheRequestAndTheErrorWithItsCellsEscaped) {
  struct Case {
    const char* name;
    Refusal refusal;
    const char* line;
  };
  const Case cases[] = {
      {"a missing file", refusal("192.0.2.7", 2070, false, "pxelinux.0", 1, "File not found"),
       "refused\t192.0.2.7:2070\tRRQ\tpxelinux.0\tERROR 1 File not found\n"},
      {"an IPv6 client", refusal("2001:db8::5", 49152, true, "up.bin", 6, "File already exists"),
       "refused\t[2001:db8::5]:49152\tWRQ\tup.bin\tERROR 6 File already exists\n"},
      {"a name that would steer the terminal or split the line",
       refusal("127.0.0.1", 9, false, "a\tb\\c\nd\x1b[2J\xc2\x9b", 2, "Access violation"),
       "refused\t127.0.0.1:9\tRRQ\ta\\tb\\\\c\\nd\\x1b[2J\\x9b\tERROR 2 Access violation\n"},
      {"a name the remap rules rewrote",
       rewritten(refusal("192.0.2.7", 2070, false, "pxelinux.cfg/x", 1, "File not found"), "boot/cfg/x\t"),
       "refused\t192.0.2.7:2070\tRRQ\tpxelinux.cfg/x -> boot/cfg/x\\t\tERROR 1 File not found\n"},
      // A right-to-left override makes "exe.txt" read "txt.exe"; the others
      // hide or break the name. Their neighbours, such as the per mille sign
      // and a quotation mark, stay.
      {"format characters that reorder or hide the name",
       refusal("127.0.0.1", 9, false,
               "a\u202Etxt.exe\u200B\u2028\u2029\u202A\u202D\u2066\u2069\uFEFF\u2030\u201C\u200D", 1, "File not found"),
       "refused\t127.0.0.1:9\tRRQ\ta\\u202etxt.exe\\u200b\\u2028\\u2029\\u202a\\u202d\\u2066\\u2069\\ufeff"
       "\u2030\u201C\u200D\tERROR 1 File not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusalLine(c.refusal), c.line);
  }
}

TEST(RefusalRateLimit, FiftyLinesASecondThenOneLineForWhatWasLeftOut) {
  RefusalRateLimit limit;
  int printed = 0;
  int firstLeftOut = 0;
  // 120 refusals in the first 600 ms.
  for (int i = 0; i < 120; ++i) {
    RefusalRateLimit::Verdict verdict = limit.admit(i * 5);
    EXPECT_FALSE(verdict.before.has_value());
    printed += verdict.print;
    firstLeftOut += verdict.firstLeftOut;
  }
  EXPECT_EQ(printed, RefusalRateLimit::kLinesPerSecond);
  EXPECT_EQ(firstLeftOut, 1) << "one timer per second that left some out";
  EXPECT_EQ(limit.dueAtMs(), 1000);
  EXPECT_EQ(limit.flush(999), std::nullopt) << "the second has not ended";
  EXPECT_EQ(limit.flush(1000), "suppressed\t70\n");
  EXPECT_EQ(limit.flush(1500), std::nullopt) << "told once";

  // A new second starts with the next refusal; one that ends with nothing
  // left out says nothing.
  EXPECT_TRUE(limit.admit(5000).print);
  EXPECT_EQ(limit.flush(6000), std::nullopt);

  // A second flood whose count is told by the refusal after it.
  for (int i = 0; i < 55; ++i) limit.admit(7000 + i);
  RefusalRateLimit::Verdict after = limit.admit(8000);
  EXPECT_EQ(after.before, "suppressed\t5\n");
  EXPECT_TRUE(after.print);
  EXPECT_EQ(limit.flush(9000), std::nullopt);

  // The end of the run tells the second under way.
  for (int i = 0; i < 52; ++i) limit.admit(10000);
  EXPECT_EQ(limit.finish(), "suppressed\t2\n");
  EXPECT_EQ(limit.finish(), std::nullopt);
}

}  // namespace
}  // namespace brantlow
