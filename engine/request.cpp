// A request in three steps: parsed into a Request (request_parse.cpp),
// decided by the checks below in their order, the first refusal answering
// it, and acted on: its file opened or its upload begun, its row made and
// its first packet sent. And the repeats of a request that opened a
// transfer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/internal.h"
#include "engine/request.h"
#include "engine/run.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace brantlow {

namespace {

// A request repeated within this long of the first answer is a copy of the
// same datagram; clients wait longer before they resend (iPXE a quarter of
// a second, most clients seconds).
constexpr uint32_t kDuplicateWithinMs = 100;
// The row of a transfer that its client started again.
constexpr const char* kRestartedText = "Restarted by the client";

bool enoughSpace(const Engine& engine, uint64_t tsize) {
  const std::string& root = engine.settings().root;
  uint64_t available = 0;
  // A query that fails lets the upload go ahead; the write will tell.
  if (!engine.freeBytes(root.c_str(), available)) return true;
  return available >= tsize;
}

// A request as the checks see it: parsed, the name it is served under, and
// that name joined to the root.
struct Asked {
  const Request& request;
  const ServedName& served;
  const char* path;  // empty when it would be too long
  size_t nameOffset;
  bool joined;
  bool write() const { return request.direction == Direction::Upload; }
};

// The checks that decide a request, in their order: each refuses with its
// ERROR, or lets the request on to the next. A new rule is one more here.
using Check = std::optional<TftpError> (*)(const Engine& engine, const Asked& asked);

// Without a root nothing is served, never the working folder.
std::optional<TftpError> hasRoot(const Engine& engine, const Asked&) {
  if (engine.settings().root.empty()) return TftpError::AccessViolation;
  return std::nullopt;
}

// AllowUploads 0, or this run's --read-only: no write request changes the root.
std::optional<TftpError> uploadsAllowed(const Engine& engine, const Asked& asked) {
  if (asked.write() && engine.settings().values.AllowUploads == 0) return TftpError::AccessViolation;
  return std::nullopt;
}

std::optional<TftpError> hasName(const Engine&, const Asked& asked) {
  if (!asked.request.name.complete) return TftpError::FileNotFound;
  return std::nullopt;
}

std::optional<TftpError> hasKnownMode(const Engine&, const Asked& asked) {
  if (!asked.request.modeKnown) return TftpError::BadMode;
  return std::nullopt;
}

std::optional<TftpError> allowedByRules(const Engine&, const Asked& asked) {
  if (asked.served.refused) return TftpError::AccessViolation;
  return std::nullopt;
}

std::optional<TftpError> fitsOnDisk(const Engine& engine, const Asked& asked) {
  const AskedOptions& options = asked.request.options;
  if (!asked.write() || engine.settings().values.CheckDiskSpace == 0 || !options.tsizeSeen) return std::nullopt;
  if (!enoughSpace(engine, options.tsizeMost)) return TftpError::NoDiskSpace;
  return std::nullopt;
}

std::optional<TftpError> pathFits(const Engine&, const Asked& asked) {
  if (!asked.joined) return asked.write() ? TftpError::AccessViolation : TftpError::FileNotFound;
  return std::nullopt;
}

std::optional<TftpError> staysBelowRoot(const Engine&, const Asked& asked) {
  if (leavesRoot(asked.path + asked.nameOffset)) return TftpError::AccessViolation;
  return std::nullopt;
}

// An upload in progress under its hidden name is nobody's to read or to
// replace, where the file system shows it.
std::optional<TftpError> notAnUploadInProgress(const Engine&, const Asked& asked) {
  if (!platform::isHiddenUploadName(asked.path + asked.nameOffset)) return std::nullopt;
  return asked.write() ? TftpError::AccessViolation : TftpError::FileNotFound;
}

// Who may ask, and who may write, come before anything looks at the disk.
constexpr Check kChecks[] = {hasRoot,    uploadsAllowed, hasName,        hasKnownMode,         allowedByRules,
                             fitsOnDisk, pathFits,       staysBelowRoot, notAnUploadInProgress};

std::optional<TftpError> decide(const Engine& engine, const Asked& asked) {
  for (Check check : kChecks) {
    if (std::optional<TftpError> refusal = check(engine, asked)) return refusal;
  }
  return std::nullopt;
}

// Said on stderr at most once a minute: the flood that uses every
// descriptor up would otherwise fill the journal with it.
constexpr int64_t kOutOfDescriptorsEveryMs = 60'000;

// A file that cannot be opened for want of a descriptor is no missing file:
// the client is told that the server is out of resources, and whoever runs
// it reads why.
TftpError noDescriptorLeft(const Engine& engine) {
  static std::atomic<int64_t> lastSaid{INT64_MIN};
  const int64_t now = engine.ops().monotonicMs();
  int64_t last = lastSaid.load(std::memory_order_relaxed);
  if ((last == INT64_MIN || now - last >= kOutOfDescriptorsEveryMs) &&
      lastSaid.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    platform::logMessage("every file descriptor is in use (at most " + std::to_string(platform::descriptorLimit()) +
                         "): requests are refused until transfers end; raise LimitNOFILE or ulimit -n");
  }
  return TftpError::OutOfResources;
}

// Opens the file of a read, or begins the upload of a write into a file of
// its own, put in place at the end; the refusal when the file system says no.
std::optional<TftpError> openTarget(Engine& engine, Connection& connection, const Request& request,
                                    const ServedName& served) {
  if (request.direction == Direction::Download) {
    if (openReadTarget(engine, connection, request, served)) return std::nullopt;
    return platform::outOfDescriptors(errno) ? noDescriptorLeft(engine) : TftpError::FileNotFound;
  }
  const std::optional<size_t> placed = placeWriteTarget(engine, connection, served);
  if (!placed) return TftpError::AccessViolation;
  const size_t nameOffset = *placed;
  connection.replace = engine.settings().values.CreateDisposition != platform::CREATE_NEW;
  const std::string root(connection.fileName, nameOffset);
  switch (platform::startUpload(root.c_str(), connection.fileName + nameOffset, connection.replace,
                                connection.fileHandle, connection.upload)) {
    case platform::UploadStart::Started:
      if (served.rootPrefix) engine.metrics().countQuirk(FirmwareQuirk::RootPrefix);
      return std::nullopt;
    case platform::UploadStart::Exists:
      return TftpError::FileExists;
    case platform::UploadStart::Denied:
      return connection.replace ? TftpError::AccessViolation : TftpError::FileExists;
    case platform::UploadStart::NoDescriptors:
      return noDescriptorLeft(engine);
  }
  return TftpError::AccessViolation;
}

// The first packet of an accepted request: DATA 1 or ACK 0 when no option is
// acknowledged, else the option acknowledgement, built once in the packet
// buffer so that it is resent from there like any other packet until the
// client answers. `fileSize` is a read's.
void sendFirstPacket(Engine& engine, Socket socket, Connection& connection, const Address& address,
                     const Request& request, const Granted& granted, int64_t fileSize) {
  const bool write = request.direction == Direction::Upload;
  if (!granted.tsize && !granted.blksize && granted.timeout == 0 && granted.windowsize == 0) {
    if (!write) return sendNextBlock(engine, socket, connection, address);
    sendAck(engine, socket, address, 0);
    connection.state = TransferState::AckSent;
    restartRetryCount(connection);
    armRetransmit(engine, connection, connection.timeoutMs);
    return;
  }
  OackBuilder oack(connection.dataBuffer);
  // The real size, also beyond 4 GiB, rather than its low 32 bits.
  if (granted.tsize) oack.add("tsize", write ? request.options.tsize : fileSize);
  if (granted.blksize) oack.add("blksize", connection.blockSize);
  if (granted.timeout != 0) oack.add("timeout", granted.timeout);
  if (granted.windowsize != 0) oack.add("windowsize", granted.windowsize);
  sendOack(engine, socket, address, connection.dataBuffer, oack.length());
  connection.lastPacketLength = static_cast<int32_t>(oack.length());
  connection.state = TransferState::OptionsSent;
  restartRetryCount(connection);
  armRetransmit(engine, connection,
                write ? int64_t{connection.timeoutMs} : int64_t{connection.timeoutMs} - kSendTimerLeadMs);
}

// Whether the transfer answers from a port of its own: every transfer with
// a range of TransferPorts, a windowed one when it is empty. Only a run has
// ports to give, and a thread to read them.
bool wantsOwnPort(Engine& engine, const Request& request) {
  if (engine.run() == nullptr) return false;
  switch (engine.settings().transferPorts.kind) {
    case TransferPortRule::Kind::Range:
      return true;
    case TransferPortRule::Kind::ServerPort:
      return false;
    case TransferPortRule::Kind::OwnPortForWindows:
      break;
  }
  const AskedOptions& asked = request.options;
  return asked.windowsizeSeen && asked.windowsize > 1 && asked.windowsize <= 65535 &&
         engine.settings().values.WindowSize > 1;
}

// The grant, bound by the path to the client and by the receive buffer of
// the socket the transfer will hear on: its own, or the run's. The path's
// MTU comes from the transfer's own socket, or, only when the block asked
// for might not fit some path, from a socket connected for the asking.
Granted grantFor(Engine& engine, const Request& request, const Address& client, Socket own, size_t ownBuffer) {
  const ServerSettings& settings = engine.settings().values;
  GrantLimits limits;
  if (own != platform::kInvalidSocket) {
    limits.pathMtu = platform::pathMtu(own);
    limits.receiveBuffer = ownBuffer;
  } else {
    if (blockMayExceedPath(settings, request, client)) limits.pathMtu = platform::pathMtuTo(client);
    if (engine.run() != nullptr) limits.receiveBuffer = engine.run()->receiveBuffer;
  }
  return grant(settings, request, engine.receiveCapacity(), client, limits);
}

// The slot's buffers for what was granted, held while the transfer runs: a
// packet buffer for a block beyond what the slot keeps (cut to that when it
// cannot be had), and a window's. A window without its buffer goes in lock
// step, the option not acknowledged.
void reserveBuffers(Slot& slot, Granted& granted, bool download) {
  if (!slot.reservePacket(static_cast<size_t>(granted.blockSize) + kHeaderSize)) {
    granted.blockSize = std::min(granted.blockSize, kKeptBlockSize);
  }
  if (granted.windowsize <= 1) return;
  const size_t bytes = size_t{granted.windowsize} * (static_cast<size_t>(granted.blockSize) + kHeaderSize);
  if (!slot.reserveWindow(bytes, download)) granted.windowsize = 0;
}

// The port the transfer answers from: its own socket when it has one, else
// kInvalidSocket (the socket its datagrams come on). False when a range
// leaves no port, which refuses the request: with a range no transfer
// answers from ServerPort.
bool choosePort(Engine& engine, int slot, const Request& request, const Address& client, Socket& own,
                Granted& granted) {
  const TransferPortRule::Kind rule = engine.settings().transferPorts.kind;
  const bool range = rule == TransferPortRule::Kind::Range;
  size_t ownBuffer = 0;
  own = wantsOwnPort(engine, request) ? openTransferPort(engine, client, ownBuffer) : platform::kInvalidSocket;
  if (own == platform::kInvalidSocket && range) return false;
  granted = grantFor(engine, request, client, own, ownBuffer);
  if (rule == TransferPortRule::Kind::OwnPortForWindows) {
    // A window never answers from ServerPort: without a port of its own the
    // transfer goes in lock step, and one granted no window needs none.
    if (own == platform::kInvalidSocket && engine.run() != nullptr && granted.windowsize > 1) granted.windowsize = 0;
    if (own != platform::kInvalidSocket && granted.windowsize <= 1) {
      platform::closeSocket(own);
      own = platform::kInvalidSocket;
    }
  }
  if (own != platform::kInvalidSocket && !serveTransferPort(engine, slot, own)) {
    own = platform::kInvalidSocket;
    if (range) return false;
    granted.windowsize = 0;
  }
  return true;
}

// An accepted request becomes a transfer: its file, its port, its record,
// its row, and its first packet. The record is fresh from the slot's taking.
void startTransfer(Engine& engine, Socket socket, Connection& connection, const Address& address,
                   const Request& request, const ServedName& served) {
  if (std::optional<TftpError> refusal = openTarget(engine, connection, request, served)) {
    return refuseRequest(engine, socket, connection, address, *refusal, served.changed ? served.name : "");
  }
  const bool write = request.direction == Direction::Upload;
  const int64_t size = write ? 0 : platform::fileSize(connection.fileHandle);
  if (!write) platform::adviseSequential(connection.fileHandle);
  Granted granted;
  Socket own = platform::kInvalidSocket;
  if (!choosePort(engine, slotOf(connection), request, address, own, granted)) {
    return refuseRequest(engine, socket, connection, address, TftpError::ExceededConnections);
  }
  reserveBuffers(engine.slots().slot(slotOf(connection)), granted, !write);
  connection.ownPort = own != platform::kInvalidSocket;
  connection.ownSocket = own;
  connection.direction = request.direction;
  connection.mode = request.mode;
  connection.blockSize = granted.blockSize;
  connection.timeoutMs = granted.timeoutMs;
  connection.blockNumber = write ? 1 : 0;
  connection.startTick = engine.tickCount();
  const AskedOptions& asked = request.options;
  connection.expectedBytes = write ? (asked.tsizeSeen && asked.tsize > 0 ? asked.tsize : 0)
                                   : static_cast<uint64_t>(std::max<int64_t>(size, 0));
  connection.windowSize = granted.windowsize > 1 ? granted.windowsize : 1;
  if (connection.windowSize > 1) engine.metrics().countWindowGranted();
  engine.metrics().countTransferStarted();
  addTransferRow(engine, connection);
  sendFirstPacket(engine, replySocket(connection, socket), connection, address, request, granted, size);
}

}  // namespace

bool leavesRoot(const char* name) {
  for (std::string_view part : platform::PathComponents(name)) {
    if (part == "..") return true;
  }
  return false;
}

bool buildPath(std::string_view root, char* path, const char* requestedName, size_t nameLength, size_t& nameOffset) {
  std::string_view name(requestedName, nameLength);
  path[0] = 0;
  nameOffset = 0;
  // No root joins nothing: it is no folder, never the working one.
  if (root.empty()) return false;
  // Where root and name meet, one '/' separates them, whichever separator
  // either brought.
  const bool rootSlash = platform::isSeparator(root.back());
  const bool nameSlash = !name.empty() && platform::isSeparator(name.front());
  if (rootSlash && nameSlash) root.remove_suffix(1);
  nameOffset = root.size() + (rootSlash || nameSlash ? 0 : 1);
  if (nameOffset + name.size() >= static_cast<size_t>(kPathCapacity)) return false;
  std::memcpy(path, root.data(), root.size());
  std::memcpy(path + nameOffset, name.data(), name.size());
  if (rootSlash && !nameSlash) path[nameOffset - 1] = '/';
  if (!rootSlash && !nameSlash) path[root.size()] = '/';
  if (nameSlash) path[nameOffset] = '/';
  path[nameOffset + name.size()] = 0;
  return true;
}

RepeatedRequest handleRepeatedRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                                      const uint8_t* datagram, size_t length) {
  if (length != connection.requestLength || std::memcmp(datagram, connection.request, length) != 0) {
    return RepeatedRequest::Other;
  }
  if (connection.answered) {
    // A client that answered and then heard nothing it wanted for a whole
    // timeout, and asks again from the same port, has given the old
    // transfer up without an ERROR: it is served anew at once, rather than
    // ignored until the old transfer's retries run out.
    if (connection.expiredSinceHeard) {
      abortByClient(engine, connection, kRestartedText);
      return RepeatedRequest::ClientRestarted;
    }
    // The client is there: it has not given up on the transfer.
    restartRetryCount(connection);
    return RepeatedRequest::Handled;
  }
  // The client is there, waiting for the first answer.
  restartRetryCount(connection);
  // A copy right behind the request is the network's duplicate, not a client
  // that waited for an answer: answering it too would hand the client its
  // first packet twice, which some clients take for a new exchange (atftp
  // aborts, curl sends its first block twice over).
  if (engine.tickCount() - connection.startTick < kDuplicateWithinMs) return RepeatedRequest::Handled;
  // Resent at once, as it was; the timer goes on as it was.
  if (connection.state == TransferState::AckSent) {
    sendAck(engine, socket, address, 0);
  } else {
    engine.send(socket, connection.dataBuffer, static_cast<size_t>(connection.lastPacketLength), address);
  }
  return RepeatedRequest::Handled;
}

void handleRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                   const uint8_t* datagram, size_t datagramLength, Direction direction) {
  // Kept as it came: a repeat is compared with it, and a refusal logged from it.
  std::memcpy(connection.request, datagram, datagramLength);
  connection.requestLength = static_cast<uint32_t>(datagramLength);
  const Request request = parseRequest(datagram, datagramLength, direction);
  engine.metrics().countRequest(direction == Direction::Upload ? RequestKind::Write : RequestKind::Read);
  const ServedName served = serveAs(engine.settings(), {request.name.text, request.name.length}, direction, address);
  size_t nameOffset = 0;
  const bool joined =
      buildPath(engine.settings().root, connection.fileName, served.name.data(), served.name.size(), nameOffset);
  if (std::optional<TftpError> refusal = decide(engine, {request, served, connection.fileName, nameOffset, joined})) {
    return refuseRequest(engine, socket, connection, address, *refusal, served.changed ? served.name : "");
  }
  startTransfer(engine, socket, connection, address, request, served);
}

}  // namespace brantlow
