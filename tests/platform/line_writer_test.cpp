// Lines for a reader that stops reading: never a write that waits, a queue
// of bounded size, and a line that tells what was dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/line_writer.h"

namespace brantlow::platform {
namespace {

struct Ends {
  int reader = -1;
  int writer = -1;
};

// A pipe of one page, or a pair of sockets with small buffers.
Ends pipeEnds() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  return {ends[0], ends[1]};
}
Ends socketEnds() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  const int small = 4096;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return {ends[0], ends[1]};
}

std::string readAll(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string all;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(got));
  return all;
}

std::string line(int number) { return "row\t" + std::to_string(number) + "\t" + std::string(40, 'x') + "\n"; }

TEST(LineWriterTest, AStoppedReaderCostsDroppedLinesThatOneLineCounts) {
  struct Case {
    const char* name;
    Ends (*make)();
  };
  for (const Case& c : {Case{"a pipe", pipeEnds}, Case{"a stream socket", socketEnds}}) {
    SCOPED_TRACE(c.name);
    const Ends ends = c.make();
    ASSERT_GE(ends.writer, 0);
    const int flags = ::fcntl(ends.writer, F_GETFL);
    constexpr size_t kCapacity = 2000;
    LineWriter writer(ends.writer, kCapacity);
    EXPECT_EQ(::fcntl(ends.writer, F_GETFL), flags) << "the descriptor others share is left as it was";
    // Nobody reads: every write that the descriptor does not take waits in
    // the queue, and the queue keeps its newest lines.
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) {
      writer.push(line(i));
      writer.writeSome();
    }
    const uint64_t dropped = writer.droppedLines();
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(writer.pending());
    // The reader comes back.
    std::string got;
    for (int round = 0; round < 100 && writer.pending(); ++round) {
      got += readAll(ends.reader);
      writer.writeSome();
    }
    got += readAll(ends.reader);
    EXPECT_FALSE(writer.pending());
    // Lines in order up to the gap, the count of those missing, the newest.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(got.substr(start, end - start + 1));
    }
    EXPECT_EQ(got.back(), '\n');
    int expected = 0;
    uint64_t told = 0;
    for (const std::string& each : lines) {
      if (each.rfind("dropped\t", 0) == 0) {
        const uint64_t count = std::stoull(each.substr(8));
        told += count;
        expected += static_cast<int>(count);
        continue;
      }
      EXPECT_EQ(each, line(expected));
      ++expected;
    }
    EXPECT_EQ(expected, kLines);
    EXPECT_EQ(told, dropped);
    EXPECT_LT(kLines * line(0).size() - dropped * line(0).size(), kCapacity + 16 * 1024 + line(0).size())
        << "no more kept than the queue and what the descriptor took";
    ::close(ends.reader);
    ::close(ends.writer);
  }
}

TEST(LineWriterTest, AReaderGoneForGoodKeepsNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  const Ends ends = pipeEnds();
  ASSERT_GE(ends.writer, 0);
  LineWriter writer(ends.writer, 1 << 16);
  ::close(ends.reader);
  writer.push(line(0));
  writer.writeSome();
  EXPECT_FALSE(writer.pending());
  EXPECT_FALSE(writer.push(line(1)));
  EXPECT_FALSE(writer.pending());
  ::close(ends.writer);
}

}  // namespace
}  // namespace brantlow::platform
