// A request as the server reads it: the datagram parsed into a record
// before anything is decided about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/connection.h"
#include "platform/address.h"
#include "settings/settings.h"

namespace brantlow {

// One zero-terminated field of a request, pointing into the datagram. A
// field is cut off when the datagram ends before its zero byte; nothing past
// the datagram is read.
struct Field {
  const char* text = nullptr;
  size_t length = 0;
  bool complete = false;
};

// The options the server knows, each as its last occurrence left it; a
// value is the option's text read as a number.
struct AskedOptions {
  bool tsizeSeen = false;
  int64_t tsize = 0;
  // The largest size any occurrence named, as the free-space test compares
  // it: a request is refused when one of its sizes does not fit, whatever
  // the others say.
  uint64_t tsizeMost = 0;
  bool blksizeSeen = false;
  int64_t blksize = 0;
  bool timeoutSeen = false;
  int64_t timeout = 0;
  bool windowsizeSeen = false;
  int64_t windowsize = 0;
};

struct Request {
  Direction direction = Direction::Download;  // RRQ downloads, WRQ uploads
  Field name;
  bool modeKnown = false;  // "octet" or "netascii" in any letter case
  TransferMode mode = TransferMode::Octet;
  AskedOptions options;
};

// The fields of an RRQ or WRQ datagram, `direction` saying which: the name,
// the mode, and the options in their order until one is cut off, unknown
// ones passed over.
Request parseRequest(const uint8_t* datagram, size_t length, Direction direction);

// What the server grants of the options asked, and what the transfer runs
// with: a value of 0 is not acknowledged.
struct Granted {
  bool tsize = false;
  bool blksize = false;
  int32_t blockSize = 512;
  int32_t timeout = 0;  // seconds
  int32_t timeoutMs = 0;
  uint16_t windowsize = 0;
};

// A window holds at most this many bytes of blocks, so that a client's
// socket takes a whole window into a receive buffer of Linux's default size
// (208 KiB, some of which goes to the system's bookkeeping).
inline constexpr uint32_t kMostWindowBytes = 128 * 1024;

// What the grant is bound by beyond the settings and the request.
struct GrantLimits {
  // The path's MTU to the client; 0 when unknown, which bounds nothing.
  int pathMtu = 0;
  // An upload's: what the socket that receives it holds, as the system
  // counts it; 0 when unknown.
  size_t receiveBuffer = 0;
};

// The options a request is granted: a block no larger than MaxBlockSize, the
// receive buffer and the path allow, and a window no larger than WindowSize,
// kMostWindowBytes and (for an upload) half the receive buffer allow.
Granted grant(const ServerSettings& settings, const Request& request, size_t receiveCapacity,
              const platform::Address& client, const GrantLimits& limits);
// Whether the block asked for could be more than the smallest MTU of an
// Internet path to `client` carries: only then does the path's own MTU
// matter.
bool blockMayExceedPath(const ServerSettings& settings, const Request& request, const platform::Address& client);
// The largest block whose DATA datagram to `client` fits in `mtu`, with the
// IP, UDP and TFTP headers; 0 when none does.
uint32_t blockForMtu(int mtu, const platform::Address& client);
// The receive buffer that holds two of the largest windows `settings` may
// grant, as the system counts it.
size_t receiveBufferForWindows(const ServerSettings& settings);
class Engine;
struct ServingSettings;

// The name a request is served under, below the root and not yet joined to
// it: the name as sent, rewritten by the remap rules, then, with
// FirmwareQuirks, without the root folder's own path in front
// (/srv/tftp/pxelinux.0 under the root /srv/tftp). The checks that keep a
// name below the root apply to this name.
struct ServedName {
  std::string name;
  bool refused = false;     // a rule refused the request, or the rules ran away
  bool rootPrefix = false;  // the root's own path was taken off its front
  bool changed = false;     // it differs from the name as sent
};
ServedName serveAs(const ServingSettings& settings, std::string_view sent, Direction direction,
                   const platform::Address& client);

// A read's file opened, its path left in connection.fileName: the served
// name in the client's own folder first (ClientFolders), then in the root;
// and with FirmwareQuirks, for a name sent with 0xFF bytes after it that
// opened neither way, the same again for the name without them. False when
// none opened.
bool openReadTarget(Engine& engine, Connection& connection, const Request& request, const ServedName& served);
// Where an upload goes: the served name in the client's own folder when
// that folder exists, else in the root; its path in connection.fileName.
// Where the name's part of the path begins, or nothing when the path would
// be too long.
std::optional<size_t> placeWriteTarget(Engine& engine, Connection& connection, const ServedName& served);

}  // namespace brantlow
