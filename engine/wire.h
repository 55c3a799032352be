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
int sendOack(Engine& engine, Socket socket, const Address& address, const uint8_t* payload, int payloadLength);
int sendError(Engine& engine, Socket socket, const Address& address, uint32_t code, const char* text);
int sendError(Engine& engine, Socket socket, const Address& address, TftpError error);

}  // namespace brantlow
