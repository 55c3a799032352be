// Sequences of datagrams from a few peers, timer expiries, clock steps and
// changes of the free space, fed to the dispatcher as the receive thread and
// the UI thread would; the harness checks every packet sent and the table
// after every event.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "settings/settings.h"
#include "engine/transfer_monitor.h"
#include "tests/fuzz/harness.h"
#include "tests/fuzz/seed_format.h"

namespace brantlow::fuzz {
namespace {

// What a datagram may change: the slots, the statistics and the rows.
std::string snapshot() {
  std::string state;
  auto add = [&state](const auto& value) { state.append(reinterpret_cast<const char*>(&value), sizeof value); };
  for (int i = 0; i < processEngine().slots().size(); ++i) {
    const Connection& c = processEngine().slots().connection(i);
    add(processEngine().slots().inUse(i));
    state += c.client.textWithPort() + '\0';
    add(c.blockNumber);
    add(c.fileHandle);
    add(c.totalBytes);
    add(c.retryCount);
    add(retransmitTimers().armed(i + 1));
  }
  const Statistics statistics = brantlow::statistics();
  add(statistics);
  for (const TransferRow& row : TransferMonitor::instance().rows()) {
    for (const std::string& cell : row.cells) state += cell + '\0';
  }
  return state;
}

bool isRequest(const uint8_t* bytes, size_t length) {
  return length >= 2 && bytes[0] == 0 && (bytes[1] == RRQ || bytes[1] == WRQ);
}

// As the receive thread hands it over: discarded when longer than the receive
// length or empty, otherwise in a buffer of exactly its size, so that a read
// past its end is caught.
void deliver(int peerIndex, const uint8_t* bytes, size_t length) {
  const Address& from = peerAddress(peerIndex);
  EngineGuard guard;
  if (length == 0 || length > processEngine().receiveLength()) return;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length]);
  std::memcpy(datagram.get(), bytes, length);
  beginEvent("datagram of " + std::to_string(length) + " bytes from peer " + std::to_string(peerIndex));
  // A stranger's packet is answered and changes nothing. A windowed
  // download answers an ACK with a window of blocks, another packet one.
  const Connection* slot = slotOfPeer(from);
  const bool stray = !isRequest(bytes, length) && slot == nullptr;
  const size_t most = slot != nullptr && slot->direction == Direction::Download ? slot->windowSize : 1;
  const std::string before = stray ? snapshot() : std::string();
  ++totals().datagrams;
  processEngine().dispatch(kFakeSocket, from, datagram.get(), length);
  expectSends(most, from);
  if (stray && snapshot() != before) fault("a datagram from a sender without a transfer changed the table");
  checkInvariants();
}

void expire(int id) {
  EngineGuard guard;
  const bool slotTimer = id >= 1 && id <= processEngine().slots().size();
  // The timer table only ever delivers an armed timer of a slot.
  if (slotTimer && !retransmitTimers().armed(id)) return;
  Address to;
  size_t most = 0;
  if (slotTimer) {
    const Connection& c = processEngine().slots().connection(id - 1);
    to = c.client;
    most = c.direction == Direction::Download ? c.windowSize : 1;
  }
  beginEvent("expiry of timer " + std::to_string(id));
  ++totals().expiries;
  processEngine().onRetransmitTimer(id);
  expectSends(most, to);
  checkInvariants();
}

void run(const uint8_t* data, size_t size) {
  if (size < 4) return;
  beginInput(data);
  size_t at = 4;
  while (at < size) {
    const uint8_t op = data[at++];
    if (op < 0x40) {
      size_t length = 0;
      if (op < 0x20) {
        if (at >= size) break;
        length = data[at++];
      } else {
        if (at + 1 >= size) break;
        length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
      }
      length = std::min(length, size - at);
      deliver(op & 0x1F, data + at, length);
      at += length;
    } else if (op < 0x80) {
      const int peer = op & 0x1F;
      std::string packet;
      {
        EngineGuard guard;
        const Connection* c = slotOfPeer(peerAddress(peer));
        uint16_t block = c != nullptr ? c->blockNumber : 1;
        packet = {0, static_cast<char>(op < 0x60 ? 4 : 3), static_cast<char>(block >> 8), static_cast<char>(block)};
        if (op >= 0x60) {
          int32_t full = c != nullptr ? c->blockSize : 512;
          for (int32_t i = 0; i < full; ++i) packet.push_back(static_cast<char>((i * 7 + block) & 0xFF));
        }
      }
      deliver(peer, reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    } else if (op < 0xC0) {
      expire((op & 0x3F) - 8);
    } else if (op == 0xC0) {
      for (int id = 1; id <= processEngine().slots().limit(); ++id) expire(id);
    } else if (op < 0xD0) {
      advanceClock((op & 0x0F) * 1000u);
    } else if (op < 0xE0) {
      setFreeSpaceIndex(op & 0x0F);
    } else if (op == 0xE0) {
      toggleSendFailure();
    } else {
      // The Properties sheet changes MaxBlockSize while transfers run.
      serverSettings().MaxBlockSize = pick(kBlockSizeValues, static_cast<uint8_t>(op - 0xE1));
      useSettings(serverSettings());
    }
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
