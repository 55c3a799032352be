// The bytes that the packet builders put on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/text.h"
#include "tests/support/send_recorder.h"

namespace brantlow {
namespace {

class WireTest : public ::testing::Test {
 protected:
  test::SendRecorder sender;
  sockaddr_in to{};
};

TEST_F(WireTest, PacketsAreExactlyTheirBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    int (*send)(const platform::Address&);
    std::string bytes;
    int result;
  };
  const Case cases[] = {
      {"ACK 0", [](const platform::Address& a) { return sendAck(processEngine(), -1, a, 0); }, "\0\4\0\0"s, 1},
      {"ACK 65535", [](const platform::Address& a) { return sendAck(processEngine(), -1, a, 65535); }, "\0\4\xff\xff"s,
       1},
      {"ACK takes the low 16 bits",
       [](const platform::Address& a) { return sendAck(processEngine(), -1, a, 65536 + 2); }, "\0\4\0\2"s, 1},
      {"Illegal Packet is 19 bytes",
       [](const platform::Address& a) { return sendError(processEngine(), -1, a, TftpError::IllegalPacket); },
       "\0\5\0\0Illegal Packet\0"s, 19},
      {"ERROR code in network order",
       [](const platform::Address& a) { return sendError(processEngine(), -1, a, 0x0102, "x"); }, "\0\5\1\2x\0"s, 6},
      {"OACK of blksize 1024 is 15 bytes",
       [](const platform::Address& a) {
         uint8_t packet[kOackCapacity];
         OackBuilder oack(packet);
         oack.add("blksize", 1024);
         return sendOack(processEngine(), -1, a, packet, oack.length());
       },
       "\0\6blksize\0"
       "1024\0"s,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.clear();
    EXPECT_EQ(c.send(to), c.result);
    EXPECT_EQ(sender.sentBytes(), std::vector<std::string>{c.bytes});
  }
}

TEST_F(WireTest, AFailedSendReturnsZero) {
  sender.failWith(101);
  EXPECT_EQ(sendAck(processEngine(), -1, to, 1), 0);
  EXPECT_EQ(sendError(processEngine(), -1, to, TftpError::FileNotFound), 0);
  uint8_t packet[kOackCapacity];
  OackBuilder oack(packet);
  oack.add("tsize", 1);
  EXPECT_EQ(sendOack(processEngine(), -1, to, packet, oack.length()), 0);
}

TEST(ErrorTable, CodesAndTexts) {
  struct Row {
    TftpError error;
    uint16_t code;
    const char* text;
  };
  const Row rows[] = {
      {TftpError::ExceededConnections, 0, "Exceeded number of connections"},
      {TftpError::AlreadyActive, 5, "Connection already active on this port"},
      {TftpError::NoRequest, 0, "No WRQ or RRQ received"},
      {TftpError::IllegalPacket, 0, "Illegal Packet"},
      {TftpError::FileNotFound, 1, "File not found"},
      {TftpError::BadMode, 4, "Mode not netascii or octet"},
      {TftpError::NoDiskSpace, 3, "Not enough disk space available"},
      {TftpError::FileExists, 6, "File already exists"},
      {TftpError::AccessViolation, 2, "Access violation"},
      {TftpError::DataTooLarge, 0, "Data packet size > max size"},
      {TftpError::WriteError, 3, "File write error"},
      {TftpError::BlockBehind, 0, "Block # < Next Block - 1"},
      {TftpError::BlockAhead, 0, "Block # > Next Block"},
      {TftpError::TooManyRetries, 0, "Too many retries"},
      {TftpError::ReadError, 0, "File read error"},
      {TftpError::ServerStopped, 0, "Server stopped"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errorInfo(row.error).code, row.code) << row.text;
    EXPECT_STREQ(errorInfo(row.error).text, row.text);
  }
}

TEST(Text, CompareNoCaseFoldsAsciiLettersOnly) {
  EXPECT_EQ(compareNoCase("NetASCII", "netascii"), 0);
  EXPECT_EQ(compareNoCase("OCTET", "octet"), 0);
  EXPECT_NE(compareNoCase("octets", "octet"), 0);
  EXPECT_NE(compareNoCase("\xe9", "\xc9"), 0);  // no folding above 127
  EXPECT_LT(compareNoCase("a", "b"), 0);
  EXPECT_GT(compareNoCase("\xff", "a"), 0);  // bytes compare unsigned
}

TEST(Text, WidenAndNarrowKeepTheLowByte) {
  char16_t wide[8];
  widenText("a\xe9z", wide);
  EXPECT_EQ(std::u16string(wide), u"a\u00e9z");
  char narrow[8];
  narrowText(u"a\u0141z", narrow);  // U+0141 loses its high byte
  EXPECT_STREQ(narrow, "aAz");
  narrowText(u"a\u0100z", narrow);  // a zero low byte ends the text
  EXPECT_STREQ(narrow, "a");
}

TEST(Text, ValuesParseAsAtoiDoes) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {{"1024", 1024}, {"  42", 42}, {"-5", -5}, {"+7", 7}, {"12ab", 12},
                        {"abc", 0},     {"", 0},      {"\t9", 9}, {"- 3", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseValue(c.text, std::char_traits<char>::length(c.text)), c.value) << c.text;
  }
  EXPECT_EQ(parseValue("123", 2), 12);                                     // never reads past the field
  EXPECT_GT(parseValue("99999999999999999999999", 23), int64_t{1} << 40);  // saturates, never wraps
}

}  // namespace
}  // namespace brantlow
