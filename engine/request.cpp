#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/internal.h"
#include "engine/text.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

// One zero-terminated field of a request. A field is cut off when the
// datagram ends before its zero byte; nothing past the datagram is read.
struct Field {
  const char* text;
  size_t length;
  bool complete;
};

Field takeField(const uint8_t* datagram, size_t length, size_t& position) {
  size_t start = position;
  while (position < length && datagram[position] != 0) ++position;
  Field field{reinterpret_cast<const char*>(datagram) + start, position - start, position < length};
  if (field.complete) ++position;
  return field;
}

// A short field as a terminated text for comparing; a longer one can match
// none of the words the server knows and comes back empty-handed.
bool fieldEquals(const Field& field, const char* word) {
  char text[16];
  if (field.length >= sizeof text) return false;
  std::memcpy(text, field.text, field.length);
  text[field.length] = 0;
  return compareNoCase(text, word) == 0;
}

constexpr int64_t kShortestTimeout = 1;  // seconds
// A request repeated within this long of the first answer is a copy of the
// same datagram; clients wait longer before they resend (iPXE a quarter of
// a second, most clients seconds).
constexpr uint32_t kDuplicateWithinMs = 100;
constexpr int64_t kLongestTimeout = 255;

int32_t clampToInt32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// Seconds to milliseconds; a product beyond 32 bits leaves 0, which the
// timers raise to their floor. Tested before multiplying: a value of many
// digits would overflow even 64 bits.
int32_t secondsToMs(int64_t seconds) {
  if (seconds > INT32_MAX / 1000 || seconds < INT32_MIN / 1000) return 0;
  return static_cast<int32_t>(seconds * 1000);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

struct RequestOptions {
  bool tsizeSeen;
  int64_t tsizeValue;
  int32_t blksizeValue;
  int32_t timeoutValue;
  uint16_t windowsizeValue;  // granted; 0 is not acknowledged
};

// A window of 1 to 65535 blocks (RFC 7440).
constexpr int64_t kLargestWindow = 65535;

bool enoughSpace(const Engine& engine, int64_t tsize) {
  const std::string& root = engine.settings().root;
  uint64_t available = 0;
  // A query that fails lets the upload go ahead; the write will tell.
  if (!engine.freeBytes(root.empty() ? "." : root.c_str(), available)) return true;
  return available >= static_cast<uint64_t>(tsize);
}

// Appends "name\0value\0" to the option acknowledgement being built in
// `packet`, `used` bytes long so far, opcode included; returns its new length.
size_t appendOption(uint8_t* packet, size_t used, const char* name, long long value) {
  int written = std::snprintf(reinterpret_cast<char*>(packet) + used, kOackCapacity - used, "%s%c%lld", name, 0, value);
  return used + static_cast<size_t>(written) + 1;  // and the zero byte snprintf left
}

}  // namespace

bool leavesRoot(const char* name) {
  const char* p = name;
  while (*p != 0) {
    while (isSeparator(*p)) ++p;
    const char* start = p;
    while (*p != 0 && !isSeparator(*p)) ++p;
    if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
  }
  return false;
}

bool buildPath(std::string root, char* pathBuffer, const char* requestedName, size_t nameLength, size_t& nameOffset) {
  std::string join;
  join.reserve(root.size() + nameLength + 1);
  nameOffset = 0;
  if (root.empty()) {
    // No root is the working directory, never the top of the file system.
    size_t skip = 0;
    while (skip < nameLength && isSeparator(requestedName[skip])) ++skip;
    join.assign(requestedName + skip, nameLength - skip);
  } else {
    if (root.back() == '\\') root.back() = '/';
    std::string name(requestedName, nameLength);
    if (!name.empty() && name.front() == '\\') name.front() = '/';
    bool rootSlash = root.back() == '/';
    bool nameSlash = !name.empty() && name.front() == '/';
    if (rootSlash && nameSlash) root.pop_back();
    join = root;
    if (!rootSlash && !nameSlash) join.push_back('/');
    nameOffset = join.size();
    join += name;
  }
  pathBuffer[0] = 0;
  if (join.size() >= static_cast<size_t>(kPathCapacity)) return false;
  std::memcpy(pathBuffer, join.data(), join.size());
  pathBuffer[join.size()] = 0;
  return true;
}

bool handleRepeatedRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                           const uint8_t* datagram, size_t length) {
  if (length != connection.requestLength || std::memcmp(datagram, connection.request, length) != 0) return false;
  if (connection.answered) return true;
  // A copy right behind the request is the network's duplicate, not a client
  // that waited for an answer: answering it too would hand the client its
  // first packet twice, which some clients take for a new exchange (atftp
  // aborts, curl sends its first block twice over).
  if (engine.tickCount() - connection.startTick < kDuplicateWithinMs) return true;
  // Resent at once, as it was; the timer and the count of resends go on as
  // they were.
  if (connection.state == TransferState::AckSent) {
    sendAck(engine, socket, address, 0);
  } else {
    engine.send(socket, connection.dataBuffer, static_cast<size_t>(connection.lastPacketLength), address);
  }
  return true;
}

void handleRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                   const uint8_t* datagram, size_t datagramLength, Direction direction) {
  const ServerSettings& settings = engine.settings().values;
  const bool write = direction == Direction::Upload;
  connection.blockSize = 512;
  connection.timeoutMs = secondsToMs(settings.TimeOut);
  RequestOptions options{false, 0, 0, 0, 0};

  std::memcpy(connection.request, datagram, datagramLength);
  connection.requestLength = static_cast<uint32_t>(datagramLength);

  size_t position = 2;
  Field name = takeField(datagram, datagramLength, position);
  if (datagramLength <= 2 || !name.complete)
    return refuseRequest(engine, socket, connection, address, TftpError::FileNotFound);

  char pathBuffer[kPathCapacity];
  size_t nameOffset = 0;
  const bool joined = buildPath(engine.settings().root, pathBuffer, name.text, name.length, nameOffset);
  std::memcpy(connection.fileName, pathBuffer, std::strlen(pathBuffer) + 1);

  Field mode = takeField(datagram, datagramLength, position);
  if (fieldEquals(mode, "netascii")) {
    connection.mode = TransferMode::Netascii;
  } else if (fieldEquals(mode, "octet")) {
    connection.mode = TransferMode::Octet;
  } else {
    return refuseRequest(engine, socket, connection, address, TftpError::BadMode);
  }

  while (position < datagramLength) {
    Field optionName = takeField(datagram, datagramLength, position);
    if (!optionName.complete) break;
    Field value = takeField(datagram, datagramLength, position);
    if (!value.complete) break;
    int64_t number = parseValue(value.text, value.length);
    if (fieldEquals(optionName, "tsize")) {
      options.tsizeValue = number;
      options.tsizeSeen = true;
      if (write && settings.CheckDiskSpace != 0 && !enoughSpace(engine, number)) {
        return refuseRequest(engine, socket, connection, address, TftpError::NoDiskSpace);
      }
    } else if (fieldEquals(optionName, "blksize")) {
      // The last occurrence decides both the size in use and what the
      // acknowledgement tells the client.
      if (number <= 8) {
        options.blksizeValue = 0;
        connection.blockSize = 512;
      } else {
        uint64_t limit = std::min<uint64_t>(settings.MaxBlockSize, kLargestBlockSize);
        // An upload's blocks must fit the receive buffer too.
        if (write) limit = std::min<uint64_t>(limit, engine.receiveCapacity() - 4);
        options.blksizeValue = clampToInt32(number);
        connection.blockSize = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(number), limit));
        if (connection.blockSize < 1) connection.blockSize = 1;
      }
    } else if (fieldEquals(optionName, "windowsize")) {
      // Granted as the smaller of the client's and WindowSize, which at 1
      // keeps every transfer in lock step; the last occurrence decides.
      const bool valid = number >= 1 && number <= kLargestWindow && settings.WindowSize > 1;
      options.windowsizeValue =
          valid ? static_cast<uint16_t>(std::min<int64_t>(number, std::min(settings.WindowSize, kLargestWindowSize)))
                : 0;
    } else if (fieldEquals(optionName, "timeout")) {
      // Seconds from 1 to 255 (RFC 2349); any other value is neither
      // acknowledged nor used, and the last occurrence decides.
      const bool inRange = number >= kShortestTimeout && number <= kLongestTimeout;
      options.timeoutValue = inRange ? static_cast<int32_t>(number) : 0;
      connection.timeoutMs = secondsToMs(inRange ? number : int64_t{settings.TimeOut});
    }
  }

  if (!joined) {
    return refuseRequest(engine, socket, connection, address,
                         write ? TftpError::AccessViolation : TftpError::FileNotFound);
  }
  if (leavesRoot(pathBuffer + nameOffset)) {
    return refuseRequest(engine, socket, connection, address, TftpError::AccessViolation);
  }
  if (write) {
    // The blocks go into a file of their own, put in place at the end.
    connection.replace = settings.CreateDisposition != platform::CREATE_NEW;
    const std::string root(pathBuffer, nameOffset);
    switch (platform::startUpload(root.c_str(), pathBuffer + nameOffset, connection.replace, connection.fileHandle,
                                  connection.upload)) {
      case platform::UploadStart::Started:
        break;
      case platform::UploadStart::Exists:
        return refuseRequest(engine, socket, connection, address, TftpError::FileExists);
      case platform::UploadStart::Denied:
        return refuseRequest(engine, socket, connection, address,
                             connection.replace ? TftpError::AccessViolation : TftpError::FileExists);
    }
  } else {
    connection.fileHandle = platform::openForReading(pathBuffer);
    if (connection.fileHandle == platform::kInvalidFile) {
      return refuseRequest(engine, socket, connection, address, TftpError::FileNotFound);
    }
  }

  int64_t size = write ? 0 : platform::fileSize(connection.fileHandle);
  if (!write) platform::adviseSequential(connection.fileHandle);
  connection.pendingByte = kNoPendingByte;
  connection.pendingCr = 0;
  connection.totalBytes = 0;
  connection.blockNumber = write ? 1 : 0;
  connection.startTick = engine.tickCount();
  connection.direction = direction;
  connection.expectedBytes = write ? (options.tsizeSeen && options.tsizeValue > 0 ? options.tsizeValue : 0)
                                   : static_cast<uint64_t>(std::max<int64_t>(size, 0));
  addTransferRow(engine, connection);

  // A window needs the slot's window buffers; without them the transfer
  // goes in lock step, the option not acknowledged.
  if (options.windowsizeValue > 1 && !engine.slots().slot(slotOf(connection)).reserveWindow()) {
    options.windowsizeValue = 0;
  }
  connection.windowSize = options.windowsizeValue > 1 ? options.windowsizeValue : 1;
  const bool acknowledge =
      options.tsizeSeen || options.blksizeValue != 0 || options.timeoutValue != 0 || options.windowsizeValue != 0;
  if (!acknowledge) {
    if (!write) {
      sendNextBlock(engine, socket, connection, address);
      return;
    }
    sendAck(engine, socket, address, 0);
    connection.state = TransferState::AckSent;
    restartRetryCount(connection);
    armRetransmit(engine, connection, connection.timeoutMs);
    return;
  }

  // The acknowledgement is kept in the packet buffer so that it can be resent
  // like any other packet until the client answers.
  uint8_t* packet = connection.dataBuffer;
  packet[0] = 0;
  packet[1] = OACK;
  size_t length = 2;
  if (options.tsizeSeen) {
    // The real size, also beyond 4 GiB, rather than its low 32 bits.
    length = appendOption(packet, length, "tsize", write ? options.tsizeValue : size);
  }
  if (options.blksizeValue != 0) length = appendOption(packet, length, "blksize", connection.blockSize);
  if (options.timeoutValue != 0) length = appendOption(packet, length, "timeout", options.timeoutValue);
  if (options.windowsizeValue != 0) length = appendOption(packet, length, "windowsize", options.windowsizeValue);
  sendOack(engine, socket, address, packet + 2, static_cast<int>(length - 2));
  connection.lastPacketLength = static_cast<int32_t>(length);
  connection.state = TransferState::OptionsSent;
  restartRetryCount(connection);
  armRetransmit(engine, connection,
                write ? int64_t{connection.timeoutMs} : int64_t{connection.timeoutMs} - kSendTimerLeadMs);
}

}  // namespace brantlow
