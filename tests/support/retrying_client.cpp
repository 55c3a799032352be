#include "tests/support/retrying_client.h"

#include <chrono>

namespace brantlow::test {

namespace {

// A request that arrives twice (resent, or duplicated on the way) meets its
// own transfer and is answered with code 5; the transfer itself goes on.
constexpr uint16_t kRepeatedRequestCode = 5;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sends `packet` and resends it until `answer` accepts a datagram: the
// answer returns 1 for progress, 0 to keep waiting, -1 to give up.
class Exchange {
 public:
  Exchange(TftpPeer& peer, const RetryPolicy& policy, TransferResult& result)
      : peer_(peer), policy_(policy), result_(result), deadline_(nowMs() + policy.totalMs) {}

  template <typename Answer>
  bool run(const std::string& packet, Answer answer) {
    peer_.send(packet);
    int resends = 0;
    int64_t resendAt = nowMs() + policy_.resendAfterMs;
    for (;;) {
      int64_t now = nowMs();
      if (now >= deadline_) return fail("out of time");
      if (now >= resendAt) {
        if (++resends > policy_.maxResends) return fail("no answer after " + std::to_string(resends - 1) + " resends");
        peer_.send(packet);
        resendAt = now + policy_.resendAfterMs;
        continue;
      }
      auto datagram = peer_.receive(static_cast<int>(resendAt - now));
      if (!datagram) continue;
      int verdict = answer(*datagram);
      if (verdict > 0) return true;
      if (verdict < 0) return false;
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

// 1 for an ERROR that ends the transfer (recorded), 0 for one to ignore, -1
// for any other packet.
int takeError(const Packet& packet, TransferResult& result) {
  if (packet.opcode != 5) return -1;
  if (packet.number == kRepeatedRequestCode) return 0;
  result.failure = packet.payload;
  result.errorCode = packet.number;
  return 1;
}

}  // namespace

TransferResult retryingDownload(uint16_t serverPort, std::string_view name, std::string_view mode,
                                const Options& options, const RetryPolicy& policy) {
  TransferResult result;
  TftpPeer peer(serverPort);
  Exchange exchange(peer, policy, result);
  size_t blockSize = 512;
  uint16_t expected = 1;
  bool last = false;
  std::string packet = rrq(name, mode, options);
  for (;;) {
    bool progressed = exchange.run(packet, [&](const std::string& datagram) {
      Packet p = parsePacket(datagram);
      if (int error = takeError(p, result); error >= 0) return error > 0 ? -1 : 0;
      if (p.opcode == 6 && expected == 1) {
        // The first OACK, or a repeat of it: ACK 0 answers both.
        result.oack = p.payload;
        blockSize = oackBlockSize(p.payload);
        packet = ackPacket(0);
        return 1;
      }
      if (p.opcode != 3) return 0;
      if (p.number != expected) {
        // A repeat: acknowledged again, in case our ACK went missing.
        if (p.number == static_cast<uint16_t>(expected - 1)) peer.send(ackPacket(p.number));
        return 0;
      }
      result.content += p.payload;
      packet = ackPacket(p.number);
      last = p.payload.size() < blockSize;
      ++expected;
      return 1;
    });
    if (!progressed) return result;
    if (last) break;
  }
  peer.send(packet);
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
  Exchange exchange(peer, policy, result);
  size_t blockSize = 512;
  bool accepted = exchange.run(wrq(name, mode, options), [&](const std::string& datagram) {
    Packet p = parsePacket(datagram);
    if (int error = takeError(p, result); error >= 0) return error > 0 ? -1 : 0;
    if (p.opcode == 6) {
      result.oack = p.payload;
      blockSize = oackBlockSize(p.payload);
      return 1;
    }
    return p.opcode == 4 && p.number == 0 ? 1 : 0;
  });
  if (!accepted) return result;

  size_t offset = 0;
  uint16_t block = 1;
  for (;;) {
    const size_t size = std::min(blockSize, content.size() - offset);
    const bool last = size < blockSize;
    bool acknowledged = exchange.run(dataPacket(block, content.substr(offset, size)), [&](const std::string& datagram) {
      Packet p = parsePacket(datagram);
      if (int error = takeError(p, result); error >= 0) {
        if (error == 0) return 0;
        // After the last block, the server that is already done answers its
        // repeat as a stray packet: our ACK was lost, not the upload.
        if (last) result.ok = true;
        return -1;
      }
      return p.opcode == 4 && p.number == block ? 1 : 0;
    });
    if (!acknowledged) return result;
    offset += size;
    ++block;
    if (last) {
      result.ok = true;
      return result;
    }
  }
}

}  // namespace brantlow::test
