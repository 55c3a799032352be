// The TFTP wire: opcodes, the ERRORs the server sends and the packet
// builders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace brantlow {

using platform::Address;
using platform::Socket;
class Engine;

enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6, kIllegalOpcode = 256 };

inline constexpr size_t kHeaderSize = 4;        // opcode and block number (or error code)
inline constexpr size_t kOackCapacity = 256;    // a whole option acknowledgement, opcode included
inline constexpr size_t kErrorTextLimit = 512;  // of a sent ERROR

// An option acknowledgement built in place in `packet` (kOackCapacity bytes
// at least): the opcode, then each option as its name and its value in
// decimal, each ended by a zero byte.
class OackBuilder {
 public:
  explicit OackBuilder(uint8_t* packet);
  void add(const char* name, long long value);
  size_t length() const { return length_; }  // opcode included

 private:
  uint8_t* packet_;
  size_t length_ = 2;
};

// Every ERROR the server sends, by situation.
enum class TftpError {
  ExceededConnections,
  AlreadyActive,
  NoRequest,
  IllegalPacket,
  FileNotFound,
  BadMode,
  NoDiskSpace,
  FileExists,
  AccessViolation,
  DataTooLarge,
  WriteError,
  BlockBehind,
  BlockAhead,
  TooManyRetries,
  ReadError,
  OutOfResources,
  ServerStopped,  // the transfer was cut by a stop or a restart of the server
};
struct ErrorInfo {
  uint16_t code;
  const char* text;
};
const ErrorInfo& errorInfo(TftpError error);

// The packet builders, sending through the engine's sender; the results are
// what it gave (1 or 0, or the number of bytes sent for sendError) and
// callers ignore them.
int sendAck(Engine& engine, Socket socket, const Address& address, uint32_t blockNumber);
// An option acknowledgement is sent as OackBuilder left it in `packet`.
int sendOack(Engine& engine, Socket socket, const Address& address, const uint8_t* packet, size_t length);
int sendError(Engine& engine, Socket socket, const Address& address, uint32_t code, const char* text);
int sendError(Engine& engine, Socket socket, const Address& address, TftpError error);

}  // namespace brantlow
