#include "tests/support/retrying_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace brantlow::test {

namespace {

// The answers to a packet of no transfer: the second once the table has
// been full.
bool answersAStray(const std::string& text) {
  return text == "No WRQ or RRQ received" || text == "Exceeded number of connections";
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sends `packets` and resends them, as they are at the time, until `answer` accepts a datagram: the
// answer returns 1 for progress, 2 for progress that keeps waiting (the
// resend timer starts again), 0 to keep waiting, -1 to give up. `resent`, if
// set, hears of every resend.
class Exchange {
 public:
  Exchange(TftpPeer& peer, const RetryPolicy& policy, TransferResult& result)
      : peer_(peer), policy_(policy), result_(result), deadline_(nowMs() + policy.totalMs) {}

  template <typename Answer>
  bool run(const std::vector<std::string>& packets, Answer answer, const std::function<void()>& resent = {}) {
    for (const std::string& packet : packets) peer_.send(packet);
    int resends = 0;
    int64_t resendAt = nowMs() + policy_.resendAfterMs;
    for (;;) {
      int64_t now = nowMs();
      if (now >= deadline_) return fail("out of time");
      if (now >= resendAt) {
        if (++resends > policy_.maxResends) return fail("no answer after " + std::to_string(resends - 1) + " resends");
        for (const std::string& packet : packets) peer_.send(packet);
        if (resent) resent();
        resendAt = now + policy_.resendAfterMs;
        continue;
      }
      auto datagram = peer_.receive(static_cast<int>(resendAt - now));
      if (!datagram) continue;
      int verdict = answer(*datagram);
      if (verdict == 1) return true;
      if (verdict < 0) return false;
      if (verdict == 2) {
        resends = 0;
        resendAt = nowMs() + policy_.resendAfterMs;
      }
    }
  }

  bool fail(const std::string& why) {
    if (result_.failure.empty()) result_.failure = why;
    return false;
  }

 private:
  TftpPeer& peer_;
  const RetryPolicy& policy_;
  TransferResult& result_;
  int64_t deadline_;
};

// The window that an OACK grants: its windowsize, else 1 (lock step).
int oackWindow(std::string_view payload) {
  std::optional<Options> options = readOack(payload);
  if (!options) return 1;
  for (const auto& [name, value] : *options) {
    if (name == "windowsize") return std::max(1, std::atoi(value.c_str()));
  }
  return 1;
}

// Records an ERROR, which ends the transfer, and says whether it was one. A
// request that arrives twice, resent or duplicated on the way, is no error:
// the server sends its first answer again or lets the repeat be. Code 5 means
// that another transfer holds this port.
bool takeError(const Packet& packet, TransferResult& result) {
  if (packet.opcode != 5) return false;
  result.failure = packet.payload;
  result.errorCode = packet.number;
  return true;
}

}  // namespace

TransferResult retryingDownload(uint16_t serverPort, std::string_view name, std::string_view mode,
                                const Options& options, const RetryPolicy& policy) {
  TransferResult result;
  TftpPeer peer(serverPort);
  peer.followTransferPort(policy.followsTransferPort);
  Exchange exchange(peer, policy, result);
  size_t blockSize = 512;
  int window = 1;
  uint16_t expected = 1;
  // Blocks in order since the last ACK went out, and whether the gap after
  // them has had its ACK (RFC 7440: the receiver reports a gap at once).
  int sinceAck = 0;
  bool gapAnswered = false;
  bool last = false;
  // What goes (again) to the server: the request, then the ACK of the last
  // block in order, which a resend repeats as it stands at the time.
  std::vector<std::string> packet = {rrq(name, mode, options)};
  for (;;) {
    bool progressed = exchange.run(
        packet,
        [&](const std::string& datagram) {
          Packet p = parsePacket(datagram);
          if (takeError(p, result)) return -1;
          if (p.opcode == 6 && expected == 1) {
            // The first OACK, or a repeat of it: ACK 0 answers both.
            result.oack = p.payload;
            blockSize = oackBlockSize(p.payload);
            window = oackWindow(p.payload);
            packet[0] = ackPacket(0);
            sinceAck = 0;
            return 1;
          }
          if (p.opcode != 3) return 0;
          if (p.number != expected) {
            const uint16_t ahead = static_cast<uint16_t>(p.number - expected);
            if (window > 1 && ahead < 0x8000 && !gapAnswered) {
              gapAnswered = true;
              sinceAck = 0;
              return 1;  // the ACK of the last block in order
            }
            // A repeat: acknowledged again in lock step, in case our ACK went
            // missing; a windowed sender resends from our last ACK on its own.
            if (window == 1 && p.number == static_cast<uint16_t>(expected - 1)) peer.send(ackPacket(p.number));
            return 0;
          }
          result.content += p.payload;
          packet[0] = ackPacket(p.number);
          last = p.payload.size() < blockSize;
          ++expected;
          gapAnswered = false;
          if (last || ++sinceAck == window) {
            sinceAck = 0;
            return 1;
          }
          return 2;
        },
        [&] { sinceAck = 0; });
    if (!progressed) return result;
    if (last) break;
  }
  peer.send(packet[0]);
  // The server resends the last block until it has our ACK; answer until it
  // has been quiet for a while.
  const uint16_t lastBlock = static_cast<uint16_t>(expected - 1);
  int64_t quietUntil = nowMs() + policy.lingerQuietMs;
  for (int64_t now = nowMs(); now < quietUntil; now = nowMs()) {
    auto datagram = peer.receive(static_cast<int>(quietUntil - now));
    if (!datagram) break;
    Packet p = parsePacket(*datagram);
    if (p.opcode == 3 && p.number == lastBlock) {
      peer.send(ackPacket(lastBlock));
      quietUntil = nowMs() + policy.lingerQuietMs;
    }
  }
  result.ok = true;
  return result;
}

TransferResult retryingUpload(uint16_t serverPort, std::string_view name, std::string_view content,
                              std::string_view mode, const Options& options, const RetryPolicy& policy) {
  TransferResult result;
  TftpPeer peer(serverPort);
  peer.followTransferPort(policy.followsTransferPort);
  Exchange exchange(peer, policy, result);
  size_t blockSize = 512;
  bool accepted = exchange.run({wrq(name, mode, options)}, [&](const std::string& datagram) {
    Packet p = parsePacket(datagram);
    if (takeError(p, result)) return -1;
    if (p.opcode == 6) {
      result.oack = p.payload;
      blockSize = oackBlockSize(p.payload);
      return 1;
    }
    return p.opcode == 4 && p.number == 0 ? 1 : 0;
  });
  if (!accepted) return result;

  // Go back N: a window of blocks from the first one not acknowledged, sent
  // again on every resend; an ACK that acknowledges some of it moves the
  // window past them.
  const int window = oackWindow(result.oack);
  const size_t blocks = content.size() / blockSize + 1;  // the last one short, perhaps empty
  size_t acked = 0;
  while (acked < blocks) {
    std::vector<std::string> packets;
    for (size_t i = acked; i < blocks && packets.size() < static_cast<size_t>(window); ++i) {
      const size_t offset = i * blockSize;
      packets.push_back(dataPacket(static_cast<uint16_t>(i + 1),
                                   content.substr(offset, std::min(blockSize, content.size() - offset))));
    }
    const bool holdsLast = acked + packets.size() == blocks;
    bool acknowledged = exchange.run(packets, [&](const std::string& datagram) {
      Packet p = parsePacket(datagram);
      if (takeError(p, result)) {
        // After the last block, the server that is already done answers its
        // repeat as a stray packet: our ACK was lost, not the upload. Any
        // other ERROR ended the upload.
        if (holdsLast && answersAStray(result.failure)) {
          result.ok = true;
          result.failure.clear();
          result.errorCode = 0;
        }
        return -1;
      }
      if (p.opcode != 4) return 0;
      const size_t ahead = static_cast<uint16_t>(p.number - static_cast<uint16_t>(acked));
      if (ahead == 0 || ahead > packets.size()) return 0;
      acked += ahead;
      return 1;
    });
    if (!acknowledged) return result;
  }
  result.ok = true;
  return result;
}

}  // namespace brantlow::test
