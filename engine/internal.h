// The engine's inside: the steps of the protocol, the ways a transfer ends
// and the rows it reports, each working on the engine it is given. Only
// engine/ and its tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/connection.h"
#include "engine/core.h"
#include "engine/locks.h"
#include "engine/slots.h"
#include "engine/wire.h"

namespace brantlow {

// What finding the sender's slot gave.
enum class SlotLookup {
  Held,           // the slot the sender holds
  Taken,          // a free slot, taken for the sender's request
  TableFull,      // no slot for the sender and none free
  AlreadyActive,  // a request from an address and port that has a slot
  NoTransfer,     // not a request, from an address and port without a slot
};
struct FoundSlot {
  SlotLookup lookup;
  int slot = kNoSlot;  // when Held or Taken
};

// The sender's slot, found by a hash look-up under the table lock, or for a
// request a free one taken for it: the lowest free slot, or the one at the
// high-water mark.
FoundSlot findOrTakeSlot(Engine& engine, const Address& address, bool request);
// The slot that the sender holds, or kNoSlot.
int slotOfClient(Engine& engine, const Address& address);
// The end that every way out of a transfer shares, in its order: the file
// is closed, the timer cancelled, the slot given back. The slot's lock is
// held.
void releaseConnection(Engine& engine, Connection& connection);

// The socket a transfer answers from, given the one a datagram came on (or,
// for an expiry, the run's): its own when it has a port of its own.
inline Socket replySocket(const Connection& connection, Socket arrived) {
  return connection.ownPort ? connection.ownSocket : arrived;
}

// The handlers, each with the slot's lock held.
// A request from the client of a running transfer that repeats, byte for
// byte, the request that opened it: the first packet is sent again while the
// client has not answered it, and the repeat is dropped later (Handled). A
// client that answered the first packet and then fell silent past a timeout
// has started again: its old transfer ends with the row's "Restarted by the
// client" (ClientRestarted), and the request is a new one. Other: the
// request is another one, and the transfer is left alone.
enum class RepeatedRequest { Handled, ClientRestarted, Other };
RepeatedRequest handleRepeatedRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                                      const uint8_t* datagram, size_t length);
void handleRequest(Engine& engine, Socket socket, Connection& connection, const Address& address,
                   const uint8_t* datagram, size_t datagramLength, Direction direction);
void handleAck(Engine& engine, Socket socket, Connection& connection, const Address& address, const uint8_t* packet);
void handleData(Engine& engine, Socket socket, Connection& connection, const Address& address, const uint8_t* packet,
                size_t length);
void handleError(Engine& engine, Connection& connection, const uint8_t* packet, size_t length);
void sendNextBlock(Engine& engine, Socket socket, Connection& connection, const Address& address);
// A windowed download: the blocks of the window after blocksAcked that have
// not been sent, and the whole window sent again from the first block not
// acknowledged, as the timer, a repeated ACK or a gap wants it.
void sendWindow(Engine& engine, Socket socket, Connection& connection, const Address& address);
void resendWindow(Engine& engine, Socket socket, Connection& connection, const Address& address);

// Block numbers are 16 bits and wrap: they are compared on a circle. Of a
// received number against the one expected, 0 is the block itself, 1 the
// block before it; from 2 to 32768 it lies behind, and above, ahead.
inline uint16_t blocksBehind(uint16_t expected, uint16_t received) {
  return static_cast<uint16_t>(expected - received);
}
inline constexpr uint16_t kFarthestBehind = 32768;

// Every end of a transfer goes through one of these, and each does its part
// in one order: what the client is told, the row, the file, the timer, the
// slot.
//
// A request refused before it became a transfer: the ERROR, and no row.
void refuseRequest(Engine& engine, Socket socket, Connection& connection, const Address& address, TftpError error,
                   std::string_view servedAs = {});
// The transfer completed: the ACK of a download's last block came in, or an
// upload's last block was written and its ACK goes out. The transfer is
// counted and its row shows "Complete".
enum class Completed { Download, Upload };
void finishTransfer(Engine& engine, Socket socket, Connection& connection, const Address& address, Completed what);
// The transfer failed: the client is told why at `address`, and the row
// shows the same text.
void abortTransfer(Engine& engine, Socket socket, Connection& connection, const Address& address, TftpError error);
// The client ended the transfer with an ERROR: nothing is sent, and the row
// shows the client's text.
void abortByClient(Engine& engine, Connection& connection, std::string_view clientText);

// The retransmission timer of a transfer. The periods: a DATA block or an
// option acknowledgement of a download is timed kSendTimerLeadMs short of
// the timeout, as is every resend; an upload's ACK gets the whole timeout.
inline constexpr int64_t kSendTimerLeadMs = 300;
// Arms the slot's timer with `periodMs`, computed in 64 bits; the timer table
// raises a period below 100 ms to 100 ms.
void armRetransmit(Engine& engine, const Connection& connection, int64_t periodMs);
void cancelRetransmit(Engine& engine, const Connection& connection);
// A packet of the transfer went out in sequence: the count of resends
// starts again.
void restartRetryCount(Connection& connection);

// The transfer's row in the engine's monitor.
void addTransferRow(Engine& engine, Connection& connection);
void markComplete(Engine& engine, Connection& connection);
// `errorCode`: the ERROR sent to the client, -1 when none was.
void markAborted(Engine& engine, Connection& connection, std::string_view text, int errorCode = -1);
// A failure the transfer goes on after, under its timer (a send that
// failed): the row shows "Abort" and the text while the transfer runs on.
// `format` holds one %d.
void markAbortedWhileRunning(Engine& engine, Connection& connection, const char* format, int number);
// A request answered with `error` instead of becoming a transfer, or
// dropped without an answer for that reason, for the log of refusals and the
// metrics; `servedAs` is the name the request was looked for under, when the
// rules or a quirk changed it.
enum class Answered { Yes, No };
void reportRefusal(Engine& engine, const Address& client, const uint8_t* request, size_t length, TftpError error,
                   std::string_view servedAs = {}, Answered answered = Answered::Yes);

// Joins `root` (RootDirectory in UTF-8) and the requested name into
// `pathBuffer` (kPathCapacity bytes), and tells where the name's part of the
// path begins. False, with nothing joined, when the path would be longer than
// the system takes (a path is never cut, since the cut one names another
// file) and when there is no root.
bool buildPath(std::string_view root, char* pathBuffer, const char* requestedName, size_t nameLength,
               size_t& nameOffset);
// True when a component of `name` is "..", with either separator.
bool leavesRoot(const char* name);

}  // namespace brantlow
