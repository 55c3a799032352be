#include "tests/support/tftp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace brantlow::test {

namespace {

std::string request(uint16_t opcode, std::string_view name, std::string_view mode, const Options& options) {
  std::string packet;
  packet.push_back(0);
  packet.push_back(static_cast<char>(opcode));
  packet.append(name);
  packet.push_back(0);
  packet.append(mode);
  packet.push_back(0);
  packet += oackPayload(options);
  return packet;
}

std::string header(uint16_t opcode, uint16_t number) {
  return {0, static_cast<char>(opcode), static_cast<char>(number >> 8), static_cast<char>(number & 0xFF)};
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string rrq(std::string_view name, std::string_view mode, const Options& options) {
  return request(1, name, mode, options);
}
std::string wrq(std::string_view name, std::string_view mode, const Options& options) {
  return request(2, name, mode, options);
}
std::string dataPacket(uint16_t block, std::string_view payload) { return header(3, block) + std::string(payload); }
std::string ackPacket(uint16_t block) { return header(4, block); }
std::string errorPacket(uint16_t code, std::string_view message) {
  return header(5, code) + std::string(message) + std::string(1, '\0');
}

std::string oackPayload(const Options& options) {
  std::string payload;
  for (const auto& [name, value] : options) {
    payload += name;
    payload.push_back(0);
    payload += value;
    payload.push_back(0);
  }
  return payload;
}

std::optional<Options> readOack(std::string_view payload) {
  Options options;
  size_t at = 0;
  while (at < payload.size()) {
    size_t nameEnd = payload.find('\0', at);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    size_t valueEnd = payload.find('\0', nameEnd + 1);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    options.emplace_back(payload.substr(at, nameEnd - at), payload.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    at = valueEnd + 1;
  }
  return options;
}

size_t oackBlockSize(std::string_view payload) {
  for (const auto& [name, value] : readOack(payload).value_or(Options{})) {
    if (name == "blksize") return static_cast<size_t>(std::atoll(value.c_str()));
  }
  return 512;
}

Packet parsePacket(const std::string& datagram) {
  Packet packet;
  if (datagram.size() >= 2)
    packet.opcode = static_cast<uint16_t>((static_cast<uint8_t>(datagram[0]) << 8) | static_cast<uint8_t>(datagram[1]));
  if (packet.opcode == 6) {
    packet.payload = datagram.substr(2);
    return packet;
  }
  if (datagram.size() >= 4) {
    packet.number = static_cast<uint16_t>((static_cast<uint8_t>(datagram[2]) << 8) | static_cast<uint8_t>(datagram[3]));
    packet.payload = datagram.substr(4);
  }
  if (packet.opcode == 5) {
    size_t end = packet.payload.find('\0');
    if (end != std::string::npos) packet.payload.resize(end);
  }
  return packet;
}

std::string describe(const std::string& datagram) {
  Packet p = parsePacket(datagram);
  switch (p.opcode) {
    case 3:
      return "DATA " + std::to_string(p.number) + " (" + std::to_string(p.payload.size()) + " bytes)";
    case 4:
      return "ACK " + std::to_string(p.number);
    case 5:
      return "ERROR " + std::to_string(p.number) + " " + p.payload;
    case 6: {
      std::optional<Options> options = readOack(p.payload);
      if (!options) return "OACK cut off (" + std::to_string(p.payload.size()) + " bytes)";
      std::string text = "OACK";
      for (const auto& [name, value] : *options) text += ' ' + name + '=' + value;
      return text;
    }
    default:
      return "opcode " + std::to_string(p.opcode) + " (" + std::to_string(datagram.size()) + " bytes)";
  }
}

sockaddr_storage loopbackAddress(Loopback loopback, uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  if (loopback == Loopback::V6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    length = sizeof v4;
  }
  return address;
}

namespace {

uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

TftpPeer::TftpPeer(int socket, const sockaddr_storage& server)
    : fd_(socket), server_(server), serverPort_(portOf(server)) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  localPort_ = portOf(local);
}

TftpPeer::TftpPeer(uint16_t serverPort, Loopback loopback) : serverPort_(serverPort) {
  socklen_t serverLength = 0;
  server_ = loopbackAddress(loopback, serverPort, serverLength);
  fd_ = ::socket(loopback == Loopback::V6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  socklen_t length = 0;
  sockaddr_storage local = loopbackAddress(loopback, 0, length);
  if (loopback == Loopback::V4Second) reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(0x7F000002);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) std::abort();
  length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  localPort_ = portOf(local);
}

TftpPeer::~TftpPeer() { ::close(fd_); }

void TftpPeer::send(std::string_view datagram) {
  const bool request = datagram.size() >= 2 && datagram[0] == 0 && (datagram[1] == 1 || datagram[1] == 2);
  // A request opens a transfer, which answers from a port of its choosing.
  if (request) transferPort_ = 0;
  sendTo(request ? serverPort_ : transferPort(), datagram);
}

void TftpPeer::sendTo(uint16_t port, std::string_view datagram) {
  sockaddr_storage server = server_;
  socklen_t length = sizeof(sockaddr_in);
  if (server.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(server).sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in&>(server).sin_port = htons(port);
  }
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server), length);
}

std::optional<std::string> TftpPeer::receive(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left < 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return std::nullopt;
    const uint16_t port = portOf(from);
    if (follows_ && port != serverPort_ && transferPort_ == 0) transferPort_ = port;
    if (port != serverPort_ && port != transferPort_) continue;
    return std::string(buffer, static_cast<size_t>(got));
  }
}

std::vector<std::string> TftpPeer::drain(int ms) {
  std::vector<std::string> packets;
  int64_t deadline = nowMs() + ms;
  while (nowMs() < deadline) {
    auto packet = receive(static_cast<int>(std::max<int64_t>(deadline - nowMs(), 0)));
    if (packet) packets.push_back(*packet);
  }
  return packets;
}

TransferResult download(uint16_t serverPort, std::string_view name, std::string_view mode, const Options& options,
                        Loopback loopback) {
  TransferResult result;
  TftpPeer peer(serverPort, loopback);
  peer.send(rrq(name, mode, options));
  size_t blockSize = 512;
  uint16_t expected = 1;
  for (int packets = 0; packets < 10'000'000; ++packets) {
    auto datagram = peer.receive(5000);
    if (!datagram) {
      result.failure = "timed out waiting for block " + std::to_string(expected);
      return result;
    }
    Packet packet = parsePacket(*datagram);
    if (packet.opcode == 5) {
      result.failure = packet.payload;
      result.errorCode = packet.number;
      return result;
    }
    if (packet.opcode == 6 && expected == 1) {
      result.oack = packet.payload;
      blockSize = oackBlockSize(packet.payload);
      peer.send(ackPacket(0));
      continue;
    }
    if (packet.opcode != 3) {
      result.failure = "unexpected " + describe(*datagram);
      return result;
    }
    if (packet.number != expected) continue;  // a duplicate
    result.content += packet.payload;
    peer.send(ackPacket(packet.number));
    ++expected;
    if (packet.payload.size() < blockSize) {
      result.ok = true;
      return result;
    }
  }
  result.failure = "too many packets";
  return result;
}

TransferResult upload(uint16_t serverPort, std::string_view name, std::string_view content, std::string_view mode,
                      const Options& options, Loopback loopback) {
  TransferResult result;
  TftpPeer peer(serverPort, loopback);
  peer.send(wrq(name, mode, options));
  auto first = peer.receive(5000);
  if (!first) {
    result.failure = "no answer to the write request";
    return result;
  }
  Packet answer = parsePacket(*first);
  size_t blockSize = 512;
  if (answer.opcode == 5) {
    result.failure = answer.payload;
    result.errorCode = answer.number;
    return result;
  }
  if (answer.opcode == 6) {
    result.oack = answer.payload;
    blockSize = oackBlockSize(answer.payload);
  } else if (!(answer.opcode == 4 && answer.number == 0)) {
    result.failure = "unexpected " + describe(*first);
    return result;
  }
  size_t offset = 0;
  uint16_t block = 1;
  for (;;) {
    size_t size = std::min(blockSize, content.size() - offset);
    peer.send(dataPacket(block, content.substr(offset, size)));
    auto reply = peer.receive(5000);
    if (!reply) {
      result.failure = "timed out waiting for ACK " + std::to_string(block);
      return result;
    }
    Packet ack = parsePacket(*reply);
    if (ack.opcode == 5) {
      result.failure = ack.payload;
      result.errorCode = ack.number;
      return result;
    }
    if (ack.opcode != 4 || ack.number != block) {
      result.failure = "unexpected " + describe(*reply);
      return result;
    }
    offset += size;
    ++block;
    if (size < blockSize) {
      result.ok = true;
      return result;
    }
  }
}

std::string toNetascii(std::string_view text) {
  std::string wire;
  for (char c : text) {
    if (c == '\n') {
      wire += "\r\n";
    } else if (c == '\r') {
      wire.push_back('\r');
      wire.push_back('\0');
    } else {
      wire.push_back(c);
    }
  }
  return wire;
}

std::string fromNetascii(std::string_view wire) {
  std::string text;
  bool cr = false;
  for (char c : wire) {
    if (cr) {
      cr = false;
      text.push_back(c == '\0' ? '\r' : c);
    } else if (c == '\r') {
      cr = true;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace brantlow::test
