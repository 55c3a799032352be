// A packet-level TFTP client for the tests: raw datagrams on loopback, the
// packet builders, and a plain lock-step client for whole transfers.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantlow::test {

using Options = std::vector<std::pair<std::string, std::string>>;

std::string rrq(std::string_view name, std::string_view mode = "octet", const Options& options = {});
std::string wrq(std::string_view name, std::string_view mode = "octet", const Options& options = {});
std::string dataPacket(uint16_t block, std::string_view payload);
std::string ackPacket(uint16_t block);
std::string errorPacket(uint16_t code, std::string_view message);
std::string oackPayload(const Options& options);
// The options of an OACK payload in their order; nothing when the payload is
// not whole pairs of a name and a value, each ended by a zero byte.
std::optional<Options> readOack(std::string_view payload);
// The block size that an OACK payload settles on: its blksize, else 512.
size_t oackBlockSize(std::string_view payload);

struct Packet {
  uint16_t opcode = 0;
  uint16_t number = 0;  // block number or error code
  std::string payload;  // DATA payload, ERROR text, OACK option bytes
};
Packet parsePacket(const std::string& datagram);
// "ERROR 1 File not found", "DATA 3 (512 bytes)", "ACK 2", "OACK tsize=5"
std::string describe(const std::string& datagram);

// Which loopback a peer speaks from and to: 127.0.0.1 or ::1; or from a
// second loopback address, 127.0.0.2, to 127.0.0.1.
enum class Loopback { V4, V6, V4Second };
// That loopback address on `port` (host order), and its length.
sockaddr_storage loopbackAddress(Loopback loopback, uint16_t port, socklen_t& length);

class TftpPeer {
 public:
  explicit TftpPeer(uint16_t serverPort, Loopback loopback = Loopback::V4);
  // On a socket made and bound elsewhere (in a network namespace, say),
  // which the peer then owns, toward the server at `server`.
  TftpPeer(int socket, const sockaddr_storage& server);
  ~TftpPeer();
  TftpPeer(const TftpPeer&) = delete;
  TftpPeer& operator=(const TftpPeer&) = delete;

  uint16_t port() const { return localPort_; }
  // A request goes to the server's port; anything else to the port the
  // transfer answers from (RFC 1350's transfer identifier), once one has
  // answered, and to the server's port until then.
  void send(std::string_view datagram);
  // To that port, whatever the datagram.
  void sendTo(uint16_t port, std::string_view datagram);
  // The next datagram from the server's port or from the transfer's, or
  // nothing within the time. The first from another port of the server's
  // address since the last request names the transfer's port.
  std::optional<std::string> receive(int timeoutMs = 2000);
  // The transfer's port; the server's until another has answered.
  uint16_t transferPort() const { return transferPort_ != 0 ? transferPort_ : serverPort_; }
  // Whether an answer from another port names the transfer's port: not
  // through a relay, which answers for the server from its one port, and
  // beside which another relay's stray datagrams would be taken for the
  // transfer's.
  void followTransferPort(bool follow) { follows_ = follow; }
  // Waits `ms` and returns everything that arrived meanwhile.
  std::vector<std::string> drain(int ms);

 private:
  int fd_ = -1;
  sockaddr_storage server_{};  // the server's address, on its port
  uint16_t serverPort_ = 0;
  uint16_t transferPort_ = 0;  // 0 until a port other than the server's answers
  bool follows_ = true;
  uint16_t localPort_ = 0;
};

struct TransferResult {
  bool ok = false;
  std::string content;  // what was received (downloads)
  std::string failure;  // the server's ERROR text or what went wrong
  uint16_t errorCode = 0;
  std::string oack;  // the OACK payload, when one came
};

// Lock-step transfers that expect no loss (loopback).
TransferResult download(uint16_t serverPort, std::string_view name, std::string_view mode = "octet",
                        const Options& options = {}, Loopback loopback = Loopback::V4);
TransferResult upload(uint16_t serverPort, std::string_view name, std::string_view content,
                      std::string_view mode = "octet", const Options& options = {}, Loopback loopback = Loopback::V4);

// Netascii as the wire must carry it, for checking both directions.
std::string toNetascii(std::string_view text);
std::string fromNetascii(std::string_view wire);

}  // namespace brantlow::test
