#include "bench/tftp_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace brantlow::bench {

namespace {

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

// Lock-step transfers read with the endpoint's one slot, which holds any
// datagram; windowed ones read a batch of block-sized slots.
constexpr size_t kMaxBlock = 65464;
constexpr int kMaxWindow = 1024;
// More slots than this per read gain nothing: the kernel hands over what has
// arrived, and a window of 64 blocks is already one read.
constexpr size_t kMaxBatch = 64;
// A whole window of the largest blocks in flight, with the kernel's overhead.
constexpr int kWindowBuffer = 8 << 20;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

class Transfer {
 public:
  explicit Transfer(const TransferPlan& plan)
      : spec_(plan),
        windowed_(plan.windowsize > 0),
        encoder_(*plan.content),
        out_(std::max<size_t>(static_cast<size_t>(plan.blksize), 512) + 4) {}

  TransferResult run() {
    if (spec_.blksize != 0 && (spec_.blksize < 8 || spec_.blksize > static_cast<int>(kMaxBlock)))
      return fail("blksize out of range");
    if (spec_.windowsize < 0 || spec_.windowsize > kMaxWindow) return fail("windowsize out of range");
    if (windowed_ && spec_.upload && spec_.netascii) return fail("windowed uploads are octet only");
    if (std::string error; !endpoint_.openToward(spec_.server, error)) return fail(error);
    if (windowed_) {
      endpoint_.enlargeBuffers(kWindowBuffer);
      size_t block = static_cast<size_t>(std::max(spec_.blksize, 512));
      if (spec_.upload)
        endpoint_.setSlots(8, 1024);  // ACKs, and an OACK or ERROR
      else
        endpoint_.setSlots(std::min<size_t>(static_cast<size_t>(spec_.windowsize), kMaxBatch), block + 5);
    }
    peer_ = spec_.server;
    if (!sendRequest()) return result_;
    while (phase_ != Phase::Done && result_.failure.empty()) step();
    if (result_.failure.empty() && !result_.stopped && !expectingError()) finish();
    result_.ok = result_.failure.empty();
    return result_;
  }

 private:
  enum class Phase { Request, Transfer, Done };

  bool expectingError() const { return spec_.expectError >= 0; }

  TransferResult& fail(std::string text) {
    if (result_.failure.empty()) result_.failure = spec_.name + ": " + std::move(text);
    return result_;
  }

  bool rejected(std::string text) {
    fail(std::move(text));
    return false;
  }

  bool sendRequest() {
    size_t length = 0;
    auto put = [&](std::string_view text) {
      if (length + text.size() + 1 > out_.size()) return false;
      std::memcpy(out_.data() + length, text.data(), text.size());
      length += text.size();
      out_[length++] = 0;
      return true;
    };
    write16(out_.data(), spec_.upload ? kWrq : kRrq);
    length = 2;
    bool fits = put(spec_.name) && put(spec_.netascii ? "netascii" : "octet");
    if (spec_.blksize != 0) fits = fits && put("blksize") && put(std::to_string(spec_.blksize));
    if (spec_.tsize) {
      uint64_t size = 0;
      if (spec_.upload) size = spec_.netascii ? netasciiLength(*spec_.content) : spec_.content->size();
      fits = fits && put("tsize") && put(std::to_string(size));
    }
    if (windowed_) fits = fits && put("windowsize") && put(std::to_string(spec_.windowsize));
    if (!fits || length > 512) {
      fail("request longer than 512 bytes");
      return false;
    }
    return sendInSequence(length);
  }

  // A packet that moves the transfer on: it is the one to resend, and the
  // retry count starts again.
  bool sendInSequence(size_t length) {
    outLength_ = length;
    resends_ = 0;
    restartTimer();
    return resend(!spec_.upload && phase_ == Phase::Transfer);
  }

  void restartTimer() {
    waitUntil_ = std::min(Clock::now() + std::chrono::milliseconds(spec_.timeoutMs), spec_.deadline);
  }

  // `timed`: an ACK sent for the first time, whose answer measures the
  // server's turn-around.
  bool resend(bool timed = false) {
    std::string error;
    ackSentAt_ = timed && spec_.turnarounds != nullptr ? Clock::now() : Clock::time_point{};
    if (endpoint_.send(out_.data(), outLength_, peer_, error)) return true;
    return rejected(error);
  }

  void resendOrGiveUp() {
    if (Clock::now() >= spec_.deadline) {
      fail("deadline passed");
      return;
    }
    if (resends_ >= spec_.retries) {
      fail(std::string("no answer after ") + std::to_string(resends_) + " resends, " + waitingFor());
      return;
    }
    ++resends_;
    ++result_.retransmits;
    restartTimer();
    if (windowed_ && phase_ == Phase::Transfer) {
      if (spec_.upload) {
        sendWindow();
        return;
      }
      // The server may be waiting for an ACK in the middle of what it sent:
      // say how far the blocks arrived in order.
      writeAck(static_cast<uint16_t>(block_ - 1));
      inWindow_ = 0;
    }
    resend();
  }

  std::string waitingFor() const {
    if (phase_ == Phase::Request) return "waiting for the answer to the request";
    if (spec_.upload && windowed_) return "waiting for ACK " + std::to_string(sentUpTo_ & 0xffff);
    std::string kind = spec_.upload ? "ACK " : "DATA ";
    return "waiting for " + kind + std::to_string(block_);
  }

  void stop() {
    // The server's slot is freed at once instead of by its retries.
    if (portKnown_) {
      static constexpr char kText[] = "stopped by the load client";
      uint8_t packet[4 + sizeof kText];
      write16(packet, kError);
      write16(packet + 2, 0);
      std::memcpy(packet + 4, kText, sizeof kText);
      std::string ignored;
      endpoint_.send(packet, sizeof packet, peer_, ignored);
    }
    result_.stopped = true;
    phase_ = Phase::Done;
  }

  void step() {
    if (spec_.stop != nullptr && spec_.stop->load(std::memory_order_relaxed)) {
      stop();
      return;
    }
    // Packets that move nothing on (strays, repeats) must not hold the
    // transfer past its timeout.
    if (Clock::now() >= waitUntil_) {
      resendOrGiveUp();
      return;
    }
    int n = endpoint_.receive(waitUntil_, spec_.spinUs);
    if (n < 0) {
      fail(std::string("recvfrom: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      resendOrGiveUp();
      return;
    }
    receivedAt_ = Clock::now();
    for (int i = 0; i < n && phase_ != Phase::Done && result_.failure.empty(); ++i)
      take(endpoint_.datagram(static_cast<size_t>(i)));
  }

  void take(const Datagram& datagram) {
    in_ = datagram.data;
    // Strays: another address, or another port once the transfer has one,
    // or a datagram that cannot be TFTP.
    if (!datagram.from.sameHost(spec_.server)) return;
    if (portKnown_ && datagram.from.port() != peer_.port()) return;
    if (datagram.length < 4) return;
    uint16_t opcode = read16(in_);
    if (opcode < kData || opcode > kOack) return;
    if (datagram.length > datagram.capacity) {
      // Only a block can outgrow the slots, which hold the block size asked for.
      if (opcode == kData && !spec_.upload)
        fail("DATA " + std::to_string(read16(in_ + 2)) + " is longer than the block size " +
             std::to_string(std::max(result_.blockSize, spec_.blksize)));
      return;
    }
    size_t length = datagram.length;
    // A server that answers from its own port may take our resent request
    // for a second one while its first answer is on the way or was lost;
    // its own retransmission brings that answer.
    if (opcode == kError && phase_ == Phase::Request && resends_ > 0 && read16(in_ + 2) == 5) return;
    if (!portKnown_) {
      // The server answers from the port that carries the rest of the
      // transfer: a fresh one for most servers, its own for some.
      peer_.setPort(datagram.from.port());
      portKnown_ = true;
    }
    if (opcode == kError) {
      int code = read16(in_ + 2);
      if (phase_ == Phase::Request) {
        result_.refused = true;
        if (code == spec_.expectError) {
          phase_ = Phase::Done;
          return;
        }
      }
      std::string text(reinterpret_cast<const char*>(in_ + 4), length - 4);
      text = text.substr(0, text.find('\0'));
      fail("ERROR " + std::to_string(code) + " " + text);
      return;
    }
    if (expectingError()) {
      fail("answered with opcode " + std::to_string(opcode) + " where ERROR " + std::to_string(spec_.expectError) +
           " was expected");
      stop();
      return;
    }
    if (spec_.upload) {
      onUploadPacket(opcode, length);
    } else {
      onDownloadPacket(opcode, length);
    }
  }

  bool takeOack(size_t length) {
    size_t at = 2;
    bool sawBlksize = false;
    while (at < length) {
      const char* name = reinterpret_cast<const char*>(in_ + at);
      size_t nameLength = strnlen(name, length - at);
      if (at + nameLength >= length) return rejected("OACK with a cut-off option name");
      at += nameLength + 1;
      const char* value = reinterpret_cast<const char*>(in_ + at);
      size_t valueLength = strnlen(value, length - at);
      if (at + valueLength >= length) return rejected("OACK with a cut-off option value");
      at += valueLength + 1;
      std::string_view key(name, nameLength);
      std::string text(value, valueLength);
      char* end = nullptr;
      long long number = std::strtoll(text.c_str(), &end, 10);
      bool numeric = !text.empty() && end != nullptr && *end == '\0';
      if (equalNoCase(key, "blksize")) {
        if (spec_.blksize == 0) return rejected("OACK has blksize, which was not asked for");
        if (!numeric || number < 8 || number > spec_.blksize)
          return rejected("OACK has blksize " + text + " for " + std::to_string(spec_.blksize));
        result_.blockSize = static_cast<int>(number);
        sawBlksize = true;
      } else if (equalNoCase(key, "windowsize")) {
        if (!windowed_) return rejected("OACK has windowsize, which was not asked for");
        if (!numeric || number < 1 || number > spec_.windowsize)
          return rejected("OACK has windowsize " + text + " for " + std::to_string(spec_.windowsize));
        result_.windowSize = static_cast<int>(number);
      } else if (equalNoCase(key, "tsize")) {
        if (!spec_.tsize) return rejected("OACK has tsize, which was not asked for");
        uint64_t expected = spec_.content->size();
        if (spec_.upload && spec_.netascii) expected = netasciiLength(*spec_.content);
        // A netascii download's size is the server's business: it may give
        // either the file's or the wire's.
        bool checkable = spec_.upload || !spec_.netascii;
        if (!numeric || (checkable && static_cast<uint64_t>(number) != expected))
          return rejected("OACK has tsize " + text + ", the file has " + std::to_string(expected));
      } else {
        return rejected("OACK has an option that was not asked for: " + std::string(key));
      }
    }
    if (!sawBlksize) result_.blockSize = 512;
    return true;
  }

  // Downloads. Lock-step is a window of one block: every block is ACKed.
  // With a window, the last block of each window is ACKed, and a gap is
  // answered once with an ACK of the last block that came in order, from
  // which the server sends again.
  void onDownloadPacket(uint16_t opcode, size_t length) {
    if (opcode == kOack) {
      if (phase_ != Phase::Request) return;  // an answer to a resent request
      if (!takeOack(length)) return;
      phase_ = Phase::Transfer;
      block_ = 1;
      sendAck(0);
      return;
    }
    if (opcode != kData) return;
    uint16_t number = read16(in_ + 2);
    if (phase_ == Phase::Request) {
      if (number != 1) return;
      phase_ = Phase::Transfer;  // options, if any, were not taken
      block_ = 1;
    }
    if (number != block_) {
      if (number == lastAcked_) {
        // Our ACK was lost or late; say it again.
        resend();
      } else if (windowed_ && static_cast<uint16_t>(number - block_) < 0x8000 && !gapAnswered_) {
        writeAck(static_cast<uint16_t>(block_ - 1));
        inWindow_ = 0;
        gapAnswered_ = true;
        resend();
      }
      return;
    }
    gapAnswered_ = false;
    if (ackSentAt_ != Clock::time_point{}) {
      spec_.turnarounds->push_back(static_cast<uint32_t>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(receivedAt_ - ackSentAt_).count(), UINT32_MAX)));
      ackSentAt_ = Clock::time_point{};
    }
    size_t payload = length - 4;
    if (payload > static_cast<size_t>(result_.blockSize)) {
      fail("DATA " + std::to_string(number) + " has " + std::to_string(payload) + " bytes, more than the block size " +
           std::to_string(result_.blockSize));
      return;
    }
    if (spec_.netascii) {
      decoder_.decode(in_ + 4, payload, scratch_);
      if (!compare(scratch_.data(), scratch_.size())) return;
    } else if (!compare(in_ + 4, payload)) {
      return;
    }
    ++block_;
    bool last = payload < static_cast<size_t>(result_.blockSize);
    if (++inWindow_ >= result_.windowSize || last) {
      sendAck(number);
    } else {
      // The window's blocks keep coming; the timer waits for the next one.
      restartTimer();
    }
    if (last) phase_ = Phase::Done;
  }

  bool compare(const uint8_t* data, size_t length) {
    const Bytes& content = *spec_.content;
    if (result_.fileBytes + length > content.size()) {
      fail("longer than the " + std::to_string(content.size()) + " bytes expected");
      return false;
    }
    const uint8_t* expected = content.data() + result_.fileBytes;
    if (std::memcmp(expected, data, length) != 0) {
      size_t at = 0;
      while (at < length && expected[at] == data[at]) ++at;
      fail("differs at byte " + std::to_string(result_.fileBytes + at) + " (DATA " + std::to_string(block_) + ")");
      return false;
    }
    result_.fileBytes += length;
    return true;
  }

  void writeAck(uint16_t number) {
    write16(out_.data(), kAck);
    write16(out_.data() + 2, number);
    outLength_ = 4;
    lastAcked_ = number;
  }

  void sendAck(uint16_t number) {
    if (spec_.ackDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spec_.ackDelayMs));
    writeAck(number);
    inWindow_ = 0;
    sendInSequence(4);
  }

  void onUploadPacket(uint16_t opcode, size_t length) {
    if (phase_ == Phase::Request) {
      if (opcode == kOack) {
        if (!takeOack(length)) return;
      } else if (opcode == kAck && read16(in_ + 2) == 0) {
        result_.blockSize = 512;
      } else {
        return;
      }
      phase_ = Phase::Transfer;
      if (windowed_) {
        startWindows();
      } else {
        sendBlock(1);
      }
      return;
    }
    if (opcode != kAck) return;
    if (windowed_) {
      onWindowAck(read16(in_ + 2));
      return;
    }
    // A repeated ACK is not answered: resending on it would double every
    // packet from then on (the Sorcerer's Apprentice).
    if (read16(in_ + 2) != block_) return;
    if (lastBlockSent_) {
      phase_ = Phase::Done;
      return;
    }
    sendBlock(static_cast<uint16_t>(block_ + 1));
  }

  void sendBlock(uint16_t number) {
    block_ = number;
    size_t capacity = static_cast<size_t>(result_.blockSize);
    size_t payload = 0;
    if (spec_.netascii) {
      payload = encoder_.fill(out_.data() + 4, capacity);
    } else {
      const Bytes& content = *spec_.content;
      payload = std::min(capacity, static_cast<size_t>(content.size() - result_.fileBytes));
      std::memcpy(out_.data() + 4, content.data() + result_.fileBytes, payload);
      result_.fileBytes += payload;
    }
    lastBlockSent_ = payload < capacity;
    write16(out_.data(), kData);
    write16(out_.data() + 2, number);
    sendInSequence(payload + 4);
  }

  // Windowed uploads, octet only, so that any block can be sent again
  // straight from the content: blocks counted from 1 without wrapping, the
  // last one shorter than the block size (empty when the size divides).
  void startWindows() {
    uint64_t block = static_cast<uint64_t>(result_.blockSize);
    lastBlock_ = spec_.content->size() / block + 1;
    size_t window = static_cast<size_t>(result_.windowSize);
    headers_.assign(window * 4, 0);
    headerPointers_.resize(window);
    payloads_.resize(window);
    payloadLengths_.resize(window);
    for (size_t i = 0; i < window; ++i) headerPointers_[i] = headers_.data() + 4 * i;
    acked_ = 0;
    resends_ = 0;
    restartTimer();
    sendWindow();
  }

  // Sends the blocks after the last one ACKed, a window's worth.
  void sendWindow() {
    uint64_t block = static_cast<uint64_t>(result_.blockSize);
    uint64_t first = acked_ + 1;
    uint64_t last = std::min(acked_ + static_cast<uint64_t>(result_.windowSize), lastBlock_);
    const Bytes& content = *spec_.content;
    size_t count = 0;
    for (uint64_t number = first; number <= last; ++number, ++count) {
      uint64_t offset = (number - 1) * block;
      write16(headers_.data() + 4 * count, kData);
      write16(headers_.data() + 4 * count + 2, static_cast<uint16_t>(number));
      payloads_[count] = content.data() + offset;
      payloadLengths_[count] = static_cast<size_t>(std::min<uint64_t>(block, content.size() - offset));
    }
    sentUpTo_ = last;
    std::string error;
    if (!endpoint_.sendBatch(headerPointers_.data(), 4, payloads_.data(), payloadLengths_.data(), count, peer_, error))
      fail(error);
  }

  void onWindowAck(uint16_t number) {
    // The ACKed block in the count from 1; one beyond what was sent is a
    // stray or a very old repeat.
    uint64_t acked = acked_ + static_cast<uint16_t>(number - static_cast<uint16_t>(acked_));
    if (acked > sentUpTo_) return;
    if (acked == acked_) {
      // The server saw a gap in the window just sent. Answered once: the
      // rest of that window still on its way brings more of these.
      if (result_.windowSize > 1 && sentUpTo_ > acked_ && !gapAnswered_) {
        gapAnswered_ = true;
        sendWindow();
      }
      return;
    }
    acked_ = acked;
    gapAnswered_ = false;
    if (acked_ == lastBlock_) {
      result_.fileBytes = spec_.content->size();
      phase_ = Phase::Done;
      return;
    }
    resends_ = 0;
    restartTimer();
    sendWindow();
  }

  void finish() {
    if (spec_.upload) {
      if (spec_.netascii) result_.fileBytes = spec_.content->size();
      return;
    }
    if (spec_.netascii) {
      decoder_.finish(scratch_);
      if (!compare(scratch_.data(), scratch_.size())) return;
    }
    if (result_.fileBytes != spec_.content->size())
      fail("received " + std::to_string(result_.fileBytes) + " of " + std::to_string(spec_.content->size()) + " bytes");
  }

  const TransferPlan& spec_;
  const bool windowed_;
  Endpoint endpoint_;
  Address peer_;
  bool portKnown_ = false;
  Phase phase_ = Phase::Request;
  size_t outLength_ = 0;
  uint16_t block_ = 0;           // downloads: the block expected; lock-step uploads: the block sent last
  uint16_t lastAcked_ = 0xffff;  // downloads: the block named by the last ACK sent
  int inWindow_ = 0;             // downloads: blocks taken since that ACK
  bool gapAnswered_ = false;
  bool lastBlockSent_ = false;
  uint64_t acked_ = 0;      // windowed uploads: the last block ACKed
  uint64_t sentUpTo_ = 0;   // windowed uploads: the last block sent
  uint64_t lastBlock_ = 0;  // windowed uploads: the short block that ends it
  int resends_ = 0;
  Clock::time_point waitUntil_{};
  Clock::time_point ackSentAt_{};   // an ACK in sequence, sent once: the turn-around runs
  Clock::time_point receivedAt_{};  // when the datagrams being taken were read
  NetasciiDecoder decoder_;
  NetasciiEncoder encoder_;
  Bytes scratch_;
  TransferResult result_;
  std::vector<uint8_t> out_;
  const uint8_t* in_ = nullptr;
  std::vector<uint8_t> headers_;
  std::vector<const uint8_t*> headerPointers_;
  std::vector<const uint8_t*> payloads_;
  std::vector<size_t> payloadLengths_;
};

}  // namespace

TransferResult runTransfer(const TransferPlan& plan) {
  if (plan.content == nullptr) {
    TransferResult result;
    result.failure = plan.name + ": no content given";
    return result;
  }
  // The transfer and its buffers live on the heap: too big for a thread's
  // stack to hold comfortably.
  auto transfer = std::make_unique<Transfer>(plan);
  return transfer->run();
}

}  // namespace brantlow::bench
