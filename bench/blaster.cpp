// The fastest TFTP server the load client can meet: on loopback, it answers
// every ACK of a download with the whole next window of DATA at once, read
// from the file mapped in memory, and ACKs an upload's windows without
// writing anything. A transfer against it measures the load client's own
// ceiling. One thread, one socket, busy-polling while any transfer runs; no
// timers: the client's retransmission covers a loss. A window leaves in
// segmentation-offload sends where the kernel has them (UDP_SEGMENT): on
// loopback the sender pays most of each datagram's cost, and this way the
// blaster is not the limit of what it measures.
#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/endpoint.h"

namespace brantlow::bench {
namespace {

constexpr const char* kUsage =
    "Usage: blaster --port N --root DIR [--host ADDR] [--drop N]\n"
    "Serves the files of DIR over TFTP on loopback (127.0.0.1 by default, or ::1) as fast\n"
    "as it can: each ACK of a download is answered with the next window of blocks at once,\n"
    "uploads are ACKed once a window and thrown away. It takes blksize and windowsize,\n"
    "checks nothing and keeps no timers: it is the ceiling of the load client, not a server.\n"
    "--drop N leaves out every Nth DATA it would send or has received, to try the load\n"
    "client's recovery from loss.\n";

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

constexpr int kMaxWindow = 1024;
constexpr int kMaxBlock = 65464;
// What one segmentation-offload send may carry in all.
constexpr size_t kMaxOffload = 65000;
constexpr size_t kMaxSegments = 64;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// A file mapped once and kept for the blaster's life.
struct File {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct Transfer {
  bool upload = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t block = 512;
  uint64_t window = 1;
  uint64_t acked = 0;      // downloads: the last block ACKed, counted from 1 without wrapping
  uint64_t lastBlock = 0;  // downloads: the short block that ends the file
  uint64_t expected = 1;   // uploads: the next block in order
  uint64_t inWindow = 0;   // uploads: blocks taken since the last ACK
  std::vector<uint8_t> headers;
};

class Blaster {
 public:
  Blaster(std::string root, const Address& local, long drop)
      : root_(std::move(root)), local_(local), drop_(drop), offload_(drop == 0) {}

  bool start(std::string& error) {
    if (!endpoint_.open(local_.family(), local_.port(), error)) return false;
    endpoint_.enlargeBuffers(8 << 20);
    endpoint_.setSlots(64, 65536);
    return true;
  }

  [[noreturn]] void serve() {
    for (;;) {
      // Polls while a transfer runs; sleeps in poll() otherwise.
      int spin = transfers_.empty() ? 0 : 100000;
      int n = endpoint_.receive(Clock::now() + std::chrono::milliseconds(100), spin);
      for (int i = 0; i < n; ++i) take(endpoint_.datagram(static_cast<size_t>(i)));
    }
  }

 private:
  void take(const Datagram& datagram) {
    if (datagram.length < 4 || datagram.length > datagram.capacity) return;
    const uint8_t* packet = datagram.data;
    size_t length = datagram.length;
    std::string key(reinterpret_cast<const char*>(&datagram.from.storage), datagram.from.length);
    uint16_t opcode = read16(packet);
    if (opcode == kRrq || opcode == kWrq) {
      request(datagram.from, key, packet, length);
      return;
    }
    auto found = transfers_.find(key);
    if (found == transfers_.end()) return;
    Transfer& transfer = found->second;
    if (opcode == kError) {
      transfers_.erase(found);
    } else if (opcode == kAck && !transfer.upload) {
      onAck(datagram.from, transfer, read16(packet + 2));
      if (transfer.acked == transfer.lastBlock) transfers_.erase(found);
    } else if (opcode == kData && transfer.upload) {
      if (dropped()) return;
      if (onData(datagram.from, transfer, read16(packet + 2), length - 4)) transfers_.erase(found);
    }
  }

  void request(const Address& from, const std::string& key, const uint8_t* packet, size_t length) {
    std::vector<std::string_view> fields;
    for (size_t at = 2; at < length;) {
      const char* text = reinterpret_cast<const char*>(packet + at);
      size_t size = strnlen(text, length - at);
      if (at + size >= length) return;  // not ended by a NUL
      fields.emplace_back(text, size);
      at += size + 1;
    }
    if (fields.size() < 2) return;
    Transfer transfer;
    transfer.upload = read16(packet) == kWrq;
    std::string name(fields[0]);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (!transfer.upload) {
      const File* file = name.find("..") == std::string::npos ? open(name) : nullptr;
      if (file == nullptr) {
        sendError(from, 1, "File not found");
        return;
      }
      transfer.data = file->data;
      transfer.size = file->size;
    }
    uint8_t oack[512];
    size_t oackLength = 2;
    write16(oack, kOack);
    auto put = [&](std::string_view text) {
      if (oackLength + text.size() + 1 > sizeof oack) return;
      std::memcpy(oack + oackLength, text.data(), text.size());
      oackLength += text.size();
      oack[oackLength++] = 0;
    };
    for (size_t i = 2; i + 1 < fields.size(); i += 2) {
      std::string option(fields[i]);
      for (char& c : option) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      long value = std::strtol(std::string(fields[i + 1]).c_str(), nullptr, 10);
      if (option == "blksize") {
        transfer.block = static_cast<uint64_t>(std::clamp<long>(value, 8, kMaxBlock));
        put("blksize");
        put(std::to_string(transfer.block));
      } else if (option == "windowsize") {
        transfer.window = static_cast<uint64_t>(std::clamp<long>(value, 1, kMaxWindow));
        put("windowsize");
        put(std::to_string(transfer.window));
      } else if (option == "tsize") {
        put("tsize");
        put(transfer.upload ? std::string(fields[i + 1]) : std::to_string(transfer.size));
      }
    }
    transfer.lastBlock = transfer.size / transfer.block + 1;
    transfer.headers.assign(static_cast<size_t>(transfer.window) * 4, 0);
    Transfer& stored = transfers_[key] = std::move(transfer);
    if (oackLength > 2) {
      send(from, oack, oackLength);
    } else if (stored.upload) {
      uint8_t ack[4];
      write16(ack, kAck);
      write16(ack + 2, 0);
      send(from, ack, sizeof ack);
    } else {
      sendWindow(from, stored);
    }
  }

  const File* open(const std::string& name) {
    auto found = files_.find(name);
    if (found != files_.end()) return &found->second;
    std::string path = root_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    File file;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      file.size = static_cast<size_t>(status.st_size);
      if (file.size > 0) {
        void* mapped = ::mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        file.data = mapped == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(mapped);
      }
    }
    ::close(fd);
    if (file.size > 0 && file.data == nullptr) return nullptr;
    return &(files_[name] = file);
  }

  void onAck(const Address& to, Transfer& transfer, uint16_t number) {
    uint64_t acked = transfer.acked + static_cast<uint16_t>(number - static_cast<uint16_t>(transfer.acked));
    // Beyond what can have been sent: a stray.
    if (acked > std::min(transfer.acked + transfer.window, transfer.lastBlock)) return;
    transfer.acked = acked;
    if (acked < transfer.lastBlock) sendWindow(to, transfer);
  }

  void sendWindow(const Address& to, Transfer& transfer) {
    if (offload_ && offloadWindow(to, transfer)) return;
    const uint8_t* headers[kMaxWindow];
    const uint8_t* payloads[kMaxWindow];
    size_t lengths[kMaxWindow];
    uint64_t last = std::min(transfer.acked + transfer.window, transfer.lastBlock);
    size_t count = 0;
    for (uint64_t number = transfer.acked + 1; number <= last; ++number) {
      if (dropped()) continue;
      uint8_t* header = transfer.headers.data() + 4 * count;
      write16(header, kData);
      write16(header + 2, static_cast<uint16_t>(number));
      uint64_t offset = (number - 1) * transfer.block;
      headers[count] = header;
      payloads[count] = transfer.data + offset;
      lengths[count] = static_cast<size_t>(std::min<uint64_t>(transfer.block, transfer.size - offset));
      ++count;
    }
    std::string ignored;
    endpoint_.sendBatch(headers, 4, payloads, lengths, count, to, ignored);
  }

  // Sends the window as runs of equal segments, each a DATA packet, copied
  // together into one buffer; false when the kernel will not take them.
  bool offloadWindow(const Address& to, const Transfer& transfer) {
    size_t segment = static_cast<size_t>(transfer.block) + 4;
    size_t perSend = std::min(kMaxSegments, kMaxOffload / segment);
    if (perSend < 2) return false;
    uint64_t last = std::min(transfer.acked + transfer.window, transfer.lastBlock);
    for (uint64_t first = transfer.acked + 1; first <= last;) {
      size_t length = 0;
      uint64_t number = first;
      for (; number <= last && number < first + perSend; ++number) {
        uint64_t offset = (number - 1) * transfer.block;
        size_t payload = static_cast<size_t>(std::min<uint64_t>(transfer.block, transfer.size - offset));
        write16(offloadBuffer_ + length, kData);
        write16(offloadBuffer_ + length + 2, static_cast<uint16_t>(number));
        std::memcpy(offloadBuffer_ + length + 4, transfer.data + offset, payload);
        length += payload + 4;
      }
      iovec vector{offloadBuffer_, length};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr message{};
      message.msg_name = const_cast<sockaddr*>(to.raw());
      message.msg_namelen = to.length;
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(header), &size, sizeof size);
      if (::sendmsg(endpoint_.fd(), &message, 0) < 0) {
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) return true;  // lost, as on a network
        if (first == transfer.acked + 1) {
          std::fprintf(stderr, "blaster: no segmentation offload (%s); sending datagram by datagram\n",
                       std::strerror(errno));
          offload_ = false;
          return false;
        }
        return true;
      }
      first = number;
    }
    return true;
  }

  // True when the upload has ended.
  bool onData(const Address& to, Transfer& transfer, uint16_t number, size_t payload) {
    uint8_t ack[4];
    write16(ack, kAck);
    if (number != static_cast<uint16_t>(transfer.expected)) {
      // A gap: the last block in order, from which the client sends again.
      if (static_cast<uint16_t>(number - transfer.expected) < 0x8000 && transfer.inWindow != 0) {
        write16(ack + 2, static_cast<uint16_t>(transfer.expected - 1));
        send(to, ack, sizeof ack);
        transfer.inWindow = 0;
      }
      return false;
    }
    ++transfer.expected;
    bool last = payload < transfer.block;
    if (++transfer.inWindow >= transfer.window || last) {
      write16(ack + 2, number);
      send(to, ack, sizeof ack);
      transfer.inWindow = 0;
    }
    return last;
  }

  bool dropped() { return drop_ > 0 && ++packets_ % static_cast<uint64_t>(drop_) == 0; }

  void sendError(const Address& to, uint16_t code, const char* text) {
    uint8_t packet[128];
    write16(packet, kError);
    write16(packet + 2, code);
    size_t length = std::strlen(text) + 1;
    std::memcpy(packet + 4, text, length);
    send(to, packet, 4 + length);
  }

  void send(const Address& to, const uint8_t* packet, size_t length) {
    std::string ignored;
    endpoint_.send(packet, length, to, ignored);
  }

  std::string root_;
  Address local_;
  Endpoint endpoint_;
  std::map<std::string, Transfer> transfers_;
  std::map<std::string, File> files_;
  long drop_ = 0;
  uint64_t packets_ = 0;
  bool offload_ = true;
  alignas(8) uint8_t offloadBuffer_[kMaxOffload + 65536];
};

}  // namespace
}  // namespace brantlow::bench

int main(int argc, char** argv) {
  std::string root, host = "127.0.0.1";
  long port = 0, drop = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(brantlow::bench::kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) break;
    if (argument == "--port")
      port = std::strtol(argv[++i], nullptr, 10);
    else if (argument == "--root")
      root = argv[++i];
    else if (argument == "--host")
      host = argv[++i];
    else if (argument == "--drop")
      drop = std::strtol(argv[++i], nullptr, 10);
    else
      break;
  }
  brantlow::bench::Address local;
  if (root.empty() || port < 1 || port > 65535 ||
      !brantlow::bench::parseLoopback(host, static_cast<uint16_t>(port), local)) {
    std::fputs(brantlow::bench::kUsage, stderr);
    return 2;
  }
  brantlow::bench::Blaster blaster(root, local, std::max(drop, 0L));
  std::string error;
  if (!blaster.start(error)) {
    std::fprintf(stderr, "blaster: %s\n", error.c_str());
    return 1;
  }
  blaster.serve();
}
