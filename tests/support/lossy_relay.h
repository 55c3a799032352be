// A UDP relay on loopback between TFTP clients and the server that drops,
// duplicates and delays a share of the datagrams in both directions.
//
// Clients send to the relay's port. For each client address the relay opens
// a socket of its own toward the server, so the server sees each client at a
// distinct port, and whatever the server sends to that socket goes back to
// that client from the relay's port; datagrams from anywhere else are dropped.
// A transfer that answers from a port of its own gets the client's packets
// there, as a client that follows the transfer's port (RFC 1350) sends them,
// requests excepted.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace brantlow::test {

struct RelayFaults {
  double drop = 0.1;       // share of datagrams that never arrive
  double duplicate = 0.1;  // share sent twice, the copy right behind
  double delay = 0.1;      // share held back, so that later ones overtake them
  int maxDelayMs = 30;
  uint32_t seed = 1;
  int lifetimeMs = 120'000;  // the relay stops forwarding after this, whatever happens
  // Every RRQ and WRQ reaches the server twice, the copy right behind, as a
  // network that duplicates datagrams or a client that resends its request
  // would have it; the other faults then apply to neither.
  bool duplicateRequests = false;
  // Whether an answer from another port of the server's address names the
  // port its transfer answers from. Off where every transfer answers from
  // the server's port: a stray datagram to a back socket whose port another
  // socket had before (another relay's, forwarding late answers to a client
  // gone) is then never taken for the transfer's port.
  bool followTransferPorts = true;
};

class LossyRelay {
 public:
  LossyRelay(uint16_t serverPort, const RelayFaults& faults);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t port() const { return frontPort_; }

  // What the relay did, per direction (0: toward the server, 1: toward the
  // clients).
  struct Counts {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t delayed = 0;
  };
  Counts counts(int direction) const;

 private:
  struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
  };

  void run();
  int backSocketFor(const sockaddr_in& client, const uint8_t* data, size_t length);
  void route(int direction, int fd, const sockaddr_in& to, const uint8_t* data, size_t length, int64_t now);
  void flushDue(int64_t now);
  // Whether `from` is the server, for the back socket `fd`: its port, or the
  // port its transfer answers from, which the first answer from another port
  // since the last request names.
  bool fromServer(int fd, const sockaddr_in& from);
  // Where the back socket's next packet to the server goes.
  sockaddr_in serverFor(int fd, const uint8_t* data, size_t length);

  RelayFaults faults_;
  sockaddr_in server_{};
  int frontFd_ = -1;
  uint16_t frontPort_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> running_{true};
  std::mt19937 random_;
  // Only the relay's thread touches these.
  std::map<uint64_t, int> backByClient_;
  std::map<int, sockaddr_in> clientByBack_;
  std::map<int, uint16_t> transferPortByBack_;  // network order; absent until one answers
  std::vector<int> retired_;                    // back sockets of clients gone, kept deaf
  // The last request each client port sent: another request from the same
  // port is a new client that the system gave a port just let go of, and
  // gets a new port toward the server, so that nothing of the last one's
  // exchange reaches it.
  std::map<uint64_t, std::string> lastRequest_;
  std::multimap<int64_t, Pending> delayed_;  // equal times keep their order
  mutable std::mutex countsMutex_;
  Counts counts_[2];
  std::thread thread_;
};

}  // namespace brantlow::test
