// Clients that keep the server busy: each downloads a file in lock step as
// fast as the server sends it, over and over, until the server ends its
// transfer with an ERROR, and keeps that ERROR. Each runs on a thread of its
// own, from a port of its own; every loop is bounded in packets and time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tftp_peer.h"

namespace brantlow::test {

class BusyClients {
 public:
  // `count` clients of the server on `port`, each fetching `name` with the
  // given options for at most `seconds`.
  BusyClients(uint16_t port, int count, const std::string& name, const Options& options = {}, int seconds = 60);
  ~BusyClients();  // waits for every client
  BusyClients(const BusyClients&) = delete;
  BusyClients& operator=(const BusyClients&) = delete;

  // How many clients have had at least `blocks` DATA packets so far.
  int runningPast(int blocks) const;
  // Waits for every client to end; what each was told last: "ERROR 0 Server
  // stopped", or why it ended without an ERROR.
  std::vector<std::string> endings();

 private:
  struct Client {
    std::atomic<int> blocks{0};
    std::string ending;
    std::thread thread;
  };
  void run(Client& client, uint16_t port, std::string name, Options options, int seconds);
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace brantlow::test
