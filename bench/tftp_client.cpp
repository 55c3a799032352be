#include "bench/tftp_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace brantlow::bench {

namespace {

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

// Big enough for any UDP datagram on loopback, so that nothing is cut short
// and an oversized DATA is seen as what it is.
constexpr size_t kReceiveCapacity = 65536;
constexpr size_t kMaxBlock = 65464;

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

class Endpoint {
 public:
  ~Endpoint() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = std::string("bind: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool send(const uint8_t* data, size_t length, const sockaddr_in& to, std::string& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      ssize_t sent = ::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent == static_cast<ssize_t>(length)) return true;
      // A full send queue is loss, which the retransmission covers.
      if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) return true;
      if (sent < 0 && errno == EINTR) continue;
      error = std::string("sendto: ") + std::strerror(errno);
      return false;
    }
    error = "sendto interrupted too often";
    return false;
  }

  // The length of the next datagram (possibly above `capacity`: it was cut),
  // -1 when none came before `until`, -2 on a socket error. Spins for up to
  // `spinUs` first, because a wake-up from a blocking wait costs more than
  // the round trip on loopback.
  ssize_t receive(uint8_t* buffer, size_t capacity, sockaddr_in& from, Clock::time_point until,
                  int spinUs) {
    Clock::time_point spinEnd = Clock::now() + std::chrono::microseconds(spinUs);
    for (unsigned i = 0;; ++i) {
      ssize_t n = tryReceive(buffer, capacity, from);
      if (n != -1) return n;
      if ((i & 31) == 0) {
        Clock::time_point now = Clock::now();
        if (now >= spinEnd || now >= until) break;
      }
    }
    for (int wakeups = 0; wakeups < 10000; ++wakeups) {
      Clock::time_point now = Clock::now();
      if (now >= until) return -1;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd entry{fd_, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (ready < 0 && errno != EINTR) return -2;
      if (ready > 0) {
        ssize_t n = tryReceive(buffer, capacity, from);
        if (n != -1) return n;
      }
    }
    return -1;
  }

 private:
  ssize_t tryReceive(uint8_t* buffer, size_t capacity, sockaddr_in& from) {
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
  }

  int fd_ = -1;
};

class Transfer {
 public:
  explicit Transfer(const TransferPlan& plan) : spec_(plan), encoder_(*plan.content) {}

  TransferResult run() {
    if (spec_.blksize != 0 && (spec_.blksize < 8 || spec_.blksize > static_cast<int>(kMaxBlock)))
      return fail("blksize out of range");
    if (std::string error; !endpoint_.open(error)) return fail(error);
    peer_ = spec_.server;
    if (!sendRequest()) return result_;
    while (phase_ != Phase::Done && result_.failure.empty()) step();
    if (result_.failure.empty()) finish();
    result_.ok = result_.failure.empty();
    return result_;
  }

 private:
  enum class Phase { Request, Transfer, Done };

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
      if (length + text.size() + 1 > sizeof out_) return false;
      std::memcpy(out_ + length, text.data(), text.size());
      length += text.size();
      out_[length++] = 0;
      return true;
    };
    write16(out_, spec_.upload ? kWrq : kRrq);
    length = 2;
    bool fits = put(spec_.name) && put(spec_.netascii ? "netascii" : "octet");
    if (spec_.blksize != 0) fits = fits && put("blksize") && put(std::to_string(spec_.blksize));
    if (spec_.tsize) {
      uint64_t size = 0;
      if (spec_.upload) size = spec_.netascii ? netasciiLength(*spec_.content) : spec_.content->size();
      fits = fits && put("tsize") && put(std::to_string(size));
    }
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
    waitUntil_ = std::min(Clock::now() + std::chrono::milliseconds(spec_.timeoutMs), spec_.deadline);
    return resend();
  }

  bool resend() {
    std::string error;
    if (endpoint_.send(out_, outLength_, peer_, error)) return true;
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
    waitUntil_ = std::min(Clock::now() + std::chrono::milliseconds(spec_.timeoutMs), spec_.deadline);
    resend();
  }

  std::string waitingFor() const {
    if (phase_ == Phase::Request) return "waiting for the answer to the request";
    std::string kind = spec_.upload ? "ACK " : "DATA ";
    return "waiting for " + kind + std::to_string(block_);
  }

  void step() {
    // Packets that move nothing on (strays, repeats) must not hold the
    // transfer past its timeout.
    if (Clock::now() >= waitUntil_) {
      resendOrGiveUp();
      return;
    }
    sockaddr_in from{};
    ssize_t n = endpoint_.receive(in_, sizeof in_, from, waitUntil_, spec_.spinUs);
    if (n == -2) {
      fail(std::string("recvfrom: ") + std::strerror(errno));
      return;
    }
    if (n == -1) {
      resendOrGiveUp();
      return;
    }
    // Strays: another address, or another port once the transfer has one,
    // or a datagram that cannot be TFTP.
    if (from.sin_addr.s_addr != spec_.server.sin_addr.s_addr) return;
    if (portKnown_ && from.sin_port != peer_.sin_port) return;
    if (n < 4 || static_cast<size_t>(n) > sizeof in_) return;
    size_t length = static_cast<size_t>(n);
    uint16_t opcode = read16(in_);
    if (opcode < kData || opcode > kOack) return;
    // A server that answers from its own port may take our resent request
    // for a second one while its first answer is on the way or was lost;
    // its own retransmission brings that answer.
    if (opcode == kError && phase_ == Phase::Request && resends_ > 0 && read16(in_ + 2) == 5) return;
    if (!portKnown_) {
      // The server answers from the port that carries the rest of the
      // transfer: a fresh one for most servers, its own for some.
      peer_.sin_port = from.sin_port;
      portKnown_ = true;
    }
    if (opcode == kError) {
      std::string text(reinterpret_cast<const char*>(in_ + 4), length - 4);
      text = text.substr(0, text.find('\0'));
      fail("ERROR " + std::to_string(read16(in_ + 2)) + " " + text);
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
    if (number == static_cast<uint16_t>(block_ - 1)) {
      // Our ACK was lost or late; say it again.
      resend();
      return;
    }
    if (number != block_) return;
    size_t payload = length - 4;
    if (payload > static_cast<size_t>(result_.blockSize)) {
      fail("DATA " + std::to_string(number) + " has " + std::to_string(payload) +
           " bytes, more than the block size " + std::to_string(result_.blockSize));
      return;
    }
    if (spec_.netascii) {
      decoder_.decode(in_ + 4, payload, scratch_);
      if (!compare(scratch_.data(), scratch_.size())) return;
    } else if (!compare(in_ + 4, payload)) {
      return;
    }
    sendAck(number);
    ++block_;
    if (payload < static_cast<size_t>(result_.blockSize)) phase_ = Phase::Done;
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
      fail("differs at byte " + std::to_string(result_.fileBytes + at) + " (DATA " +
           std::to_string(block_) + ")");
      return false;
    }
    result_.fileBytes += length;
    return true;
  }

  void sendAck(uint16_t number) {
    write16(out_, kAck);
    write16(out_ + 2, number);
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
      sendBlock(1);
      return;
    }
    // A repeated ACK is not answered: resending on it would double every
    // packet from then on (the Sorcerer's Apprentice).
    if (opcode != kAck || read16(in_ + 2) != block_) return;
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
      payload = encoder_.fill(out_ + 4, capacity);
    } else {
      const Bytes& content = *spec_.content;
      payload = std::min(capacity, static_cast<size_t>(content.size() - result_.fileBytes));
      std::memcpy(out_ + 4, content.data() + result_.fileBytes, payload);
      result_.fileBytes += payload;
    }
    lastBlockSent_ = payload < capacity;
    write16(out_, kData);
    write16(out_ + 2, number);
    sendInSequence(payload + 4);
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
      fail("received " + std::to_string(result_.fileBytes) + " of " +
           std::to_string(spec_.content->size()) + " bytes");
  }

  const TransferPlan& spec_;
  Endpoint endpoint_;
  sockaddr_in peer_{};
  bool portKnown_ = false;
  Phase phase_ = Phase::Request;
  size_t outLength_ = 0;
  uint16_t block_ = 0;  // downloads: the block expected; uploads: the block sent last
  bool lastBlockSent_ = false;
  int resends_ = 0;
  Clock::time_point waitUntil_{};
  NetasciiDecoder decoder_;
  NetasciiEncoder encoder_;
  Bytes scratch_;
  TransferResult result_;
  uint8_t out_[kMaxBlock + 4];
  uint8_t in_[kReceiveCapacity];
};

}  // namespace

TransferResult runTransfer(const TransferPlan& plan) {
  // The packet buffers are too big for a thread's stack to hold comfortably.
  if (plan.content == nullptr) {
    TransferResult result;
    result.failure = plan.name + ": no content given";
    return result;
  }
  auto transfer = std::make_unique<Transfer>(plan);
  return transfer->run();
}

}  // namespace brantlow::bench
