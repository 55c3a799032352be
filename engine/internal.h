// The engine's inside: the transfer table, the steps of the protocol and the
// packet builders. Only engine/ and its tests include this.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/connection.h"
#include "engine/engine.h"
#include "platform/net.h"

namespace brantlow {

using platform::Socket;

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

enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6, kIllegalOpcode = 256 };

// The packet builders; the results are what sendto gave (1 or 0, or the
// number of bytes sent for sendError) and callers ignore them.
int sendAck(Socket socket, const sockaddr_in& address, int addressLength, uint32_t blockNumber);
int sendOack(Socket socket, const sockaddr_in& address, int addressLength, const uint8_t* payload,
             int payloadLength);
int sendError(Socket socket, const sockaddr_in& address, int addressLength, uint32_t code, const char* text);
int sendError(Socket socket, const sockaddr_in& address, int addressLength, TftpError error);

// Text routines of the wire.
int compareNoCase(const char* first, const char* second);
void widenText(const char* source, char16_t* destination);
void narrowText(const char16_t* source, char* destination);
// As atoi reads: white space, a sign, digits up to the first other byte.
// Saturates instead of overflowing.
int64_t parseValue(const char* text, size_t length);

// Joins RootDirectory and the requested name into `pathBuffer` (256 bytes,
// zero-filled by the caller). Returns the offset at which the name's part of
// the path begins.
size_t buildPath(char* pathBuffer, const char* requestedName, size_t nameLength);
// True when a component of `name` is "..", with either separator.
bool leavesRoot(const char* name);

// The program-wide state of the engine.
struct EngineState {
  ConnectionTable table;
  uint8_t* receiveBuffer = nullptr;
  size_t receiveCapacity = 0;
  bool buffersReady = false;
  Socket serverSocket = platform::kInvalidSocket;
  bool serverRunning = false;
  std::atomic<uint32_t> filesSent{0};
  std::atomic<uint32_t> bytesSent{0};
  std::atomic<uint32_t> filesReceived{0};
  std::atomic<uint32_t> bytesReceived{0};
  // A cache line each: every packet of a transfer stores its count here.
  struct alignas(64) Progress {
    std::atomic<uint32_t> bytes{0};
  };
  Progress progress[kSlotCount];
};
EngineState& engineState();

// Locking. EngineGuard holds the engine exclusively: nothing else runs. The
// receive threads hold it shared for each datagram, and within that the
// lock of the one slot that the datagram belongs to, so that transfers of
// different clients proceed in parallel; the table lock covers only finding
// and taking a slot. Order: engine, then table, then slot.
std::shared_mutex& engineMutex();
std::mutex& slotMutex(int slot);
// Who holds a slot, readable without the slot's lock: address and port of
// the client, 0 when free.
uint64_t clientKey(const sockaddr_in& address);
bool slotHeldBy(int slot, uint64_t key);
bool anySlotInUse();
bool slotInUse(int slot);
// The one way to give a slot back; the slot's lock is held.
void freeSlot(Connection& connection);
inline ConnectionTable& connectionTable() { return engineState().table; }

// The receive length for the next datagram: MaxBlockSize + 4, never more than
// the receive buffer holds. Called under the engine lock.
size_t receiveLength();

// Asks the running server to deliver the client's datagrams to the thread
// that serves `slot`, when it receives with several threads. Called when a
// client takes the slot, under the engine lock.
void steerClient(int slot, const sockaddr_in& address);
// With several threads, a client's last datagram of one transfer and its
// request for the next can reach two threads and be handled out of order.
// Before a request is refused for want of a free slot, whatever waits on the
// sockets of the slots in use is handled first; false when there is nothing
// to settle (one thread, or already settling).
bool settleSteeredSlots(Socket reply);

void dispatchPacket(Socket socket, const sockaddr_in& address, int addressLength, const uint8_t* datagram,
                    size_t length);
int findConnection(const sockaddr_in& address, int opcode);
bool initConnection(Connection& connection, const sockaddr_in& address, int slotIndex);
void releaseConnection(Connection& connection);
int slotOf(const Connection& connection);

void handleRequest(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength,
                   const uint8_t* datagram, size_t datagramLength, char requestKind);
int sendNextBlock(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength);
void handleAck(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength,
               const uint8_t* packet);
int handleData(Socket socket, Connection& connection, const sockaddr_in& address, int addressLength,
               const uint8_t* packet, size_t length);
void handleError(Connection& connection, const uint8_t* packet, size_t length);

// Arms the slot's timer with `periodMs`, computed in 64 bits; the timer table
// raises a period below 100 ms to 100 ms.
void armRetransmit(const Connection& connection, int64_t periodMs);
void cancelRetransmit(const Connection& connection);

// Sends a packet of the transfer in sequence and remembers where it went.
void rememberPeer(Connection& connection, const sockaddr_in& address, int addressLength);

}  // namespace brantlow
