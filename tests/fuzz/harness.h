// What both fuzz targets share: a sandbox (a root with a few files beside a
// folder and a file that must never be touched), a fake socket that checks
// every packet the engine sends, a fake clock and free-space figure, and the
// invariants of the transfer table, checked after every event.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/internal.h"
#include "tests/support/send_recorder.h"

namespace brantlow::fuzz {

inline constexpr Socket kFakeSocket = 0x5EED;
inline constexpr int kPeerCount = 32;

const Address& peerAddress(int index);
// The slot whose transfer `address` holds, or null.
const Connection* slotOfPeer(const Address& address);

// Once per process; safe to call again.
void initialise();
// Resets the engine and the sandbox and applies the four header bytes.
void beginInput(const uint8_t* header);
// Releases every transfer; checks that nothing was left open or written
// outside the root.
void endInput();

// Every packet sent since the last beginEvent(), each already checked for
// form by the fake socket.
using SentPacket = test::SentDatagram;
void beginEvent(std::string description);
std::vector<SentPacket> sentPackets();
// At most `most` packets, all addressed to `to`.
void expectSends(size_t most, const Address& to);

void checkInvariants();
void setFreeSpaceIndex(uint8_t index);
void toggleSendFailure();
void advanceClock(uint32_t ms);
std::string rootPath();  // the real path of the root, no trailing separator

// Counted by the targets and printed at exit, for the figures of a run.
struct Totals {
  uint64_t inputs = 0;
  uint64_t datagrams = 0;
  uint64_t expiries = 0;
};
Totals& totals();

[[noreturn]] void fault(const std::string& what);
// True when `fd` is an open descriptor whose target lies below the root.
bool underRoot(int fd);

}  // namespace brantlow::fuzz
