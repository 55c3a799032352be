// One request datagram, walked by handleRequest on a free slot and then
// released: the answer must be one well-formed packet that agrees with what
// the slot will use, and nothing may be opened outside the root.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/fuzz/harness.h"
#include "tests/support/tftp_peer.h"

namespace brantlow::fuzz {
namespace {

// The value of `name` in an OACK, or -1 when it is not there.
long long oackValue(std::string_view packet, std::string_view name) {
  for (const auto& [option, value] : test::readOack(packet.substr(2)).value_or(test::Options{})) {
    if (option == name) return std::atoll(value.c_str());
  }
  return -1;
}

bool equalsNoCase(std::string_view field, std::string_view word) {
  if (field.size() != word.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    char a = field[i] >= 'a' && field[i] <= 'z' ? static_cast<char>(field[i] - 32) : field[i];
    char b = word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 32) : word[i];
    if (a != b) return false;
  }
  return true;
}

void run(const uint8_t* data, size_t size) {
  if (size < 4) return;
  beginInput(data);
  const size_t length = size - 4;
  // A datagram too long for the receive never reaches the dispatcher.
  size_t limit;
  {
    EngineGuard guard;
    limit = processEngine().receiveLength();
  }
  if (length == 0 || length > limit) return endInput();
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length]);
  std::memcpy(datagram.get(), data + 4, length);
  const bool write = length > 1 && datagram[1] == WRQ;
  const char kind = write ? 'W' : 'R';
  const Direction direction = write ? Direction::Upload : Direction::Download;
  const Address& peer = peerAddress(0);

  {
    EngineGuard guard;
    beginEvent(std::string("request of ") + std::to_string(length) + " bytes, kind " + kind);
    const FoundSlot found = findOrTakeSlot(processEngine(), peer, true);
    if (found.slot != 0) fault("a fresh table gave slot " + std::to_string(found.slot));
    Connection& c = processEngine().slots().connection(0);
    ++totals().datagrams;
    handleRequest(processEngine(), kFakeSocket, c, peer, datagram.get(), length, direction);
    expectSends(1, peer);
    checkInvariants();
    const std::vector<SentPacket> sent = sentPackets();
    if (sent.size() != 1) fault("a request got no answer");
    const std::string& answer = sent.front().bytes;
    const uint8_t opcode = static_cast<uint8_t>(answer[1]);
    const int rows = TransferMonitor::instance().rowCount();

    // What any reader of the datagram can tell without the server.
    std::string_view bytes(reinterpret_cast<const char*>(datagram.get()), length);
    size_t nameEnd = length > 2 ? bytes.find('\0', 2) : std::string_view::npos;
    if (rootDirectoryUtf8(serverSettings()).empty()) {
      // Without a root nothing is served, whatever the request says.
      if (answer != std::string("\0\5\0\2Access violation\0", 21)) fault("a request without a root was not refused");
    } else if (nameEnd == std::string_view::npos) {
      if (answer != std::string("\0\5\0\1File not found\0", 19)) fault("a cut-off name was not answered ERROR 1");
    } else {
      size_t modeEnd = std::min(bytes.find('\0', nameEnd + 1), length);
      std::string_view mode = bytes.substr(nameEnd + 1, modeEnd - nameEnd - 1);
      bool known = equalsNoCase(mode, "octet") || equalsNoCase(mode, "netascii");
      if (!known && answer != std::string("\0\5\0\4Mode not netascii or octet\0", 31)) {
        fault("an unknown mode was not answered ERROR 4");
      }
      if (known && opcode == ERROR && processEngine().slots().inUse(0)) fault("an ERROR answered an accepted request");
    }

    if (!processEngine().slots().inUse(0)) {
      // Only a file that fails its first read is accepted, shown and ended.
      if (rows != 0 && answer != std::string("\0\5\0\0File read error\0", 20)) fault("a refused request left a row");
    } else {
      if (rows != 1) fault("an accepted request has " + std::to_string(rows) + " rows");
      if (c.direction != direction) fault("the transfer runs the wrong way");
      if (opcode == OACK) {
        long long blksize = oackValue(answer, "blksize");
        if (blksize >= 0 && blksize != c.blockSize) {
          fault("OACK says blksize " + std::to_string(blksize) + ", the slot uses " + std::to_string(c.blockSize));
        }
        if (blksize < 0 && c.blockSize != 512)
          fault("blksize not acknowledged, yet the slot uses " + std::to_string(c.blockSize));
        long long timeout = oackValue(answer, "timeout");
        if (timeout > 0 && timeout <= 2147483 && c.timeoutMs != timeout * 1000) {
          fault("OACK says timeout " + std::to_string(timeout) + ", the slot waits " + std::to_string(c.timeoutMs) +
                " ms");
        }
        long long tsize = oackValue(answer, "tsize");
        if (kind == 'R' && tsize >= 0 && tsize != platform::fileSize(c.fileHandle)) {
          fault("OACK tsize " + std::to_string(tsize) + " is not the file's size");
        }
      } else if (opcode == DATA) {
        if (kind != 'R' || answer[2] != 0 || answer[3] != 1) fault("the first DATA is not block 1 of a read");
      } else if (opcode == ACK) {
        if (kind != 'W' || answer[2] != 0 || answer[3] != 0) fault("the first ACK is not ACK 0 of a write");
      }
    }
    if (processEngine().slots().inUse(0)) releaseConnection(processEngine(), c);
    checkInvariants();
  }
  endInput();
}

}  // namespace
}  // namespace brantlow::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brantlow::fuzz::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brantlow::fuzz::run(data, size);
  return 0;
}
