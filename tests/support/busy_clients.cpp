#include "tests/support/busy_clients.h"

#include <chrono>

namespace brantlow::test {

namespace {

constexpr uint16_t kOpData = 3;
constexpr uint16_t kOpError = 5;
constexpr uint16_t kOpOack = 6;
constexpr int kMostPackets = 5'000'000;

}  // namespace

BusyClients::BusyClients(uint16_t port, int count, const std::string& name, const Options& options, int seconds) {
  for (int i = 0; i < count; ++i) {
    clients_.push_back(std::make_unique<Client>());
    Client& client = *clients_.back();
    client.thread =
        std::thread([this, &client, port, name, options, seconds] { run(client, port, name, options, seconds); });
  }
}

BusyClients::~BusyClients() { endings(); }

void BusyClients::run(Client& client, uint16_t port, std::string name, Options options, int seconds) {
  TftpPeer peer(port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t blockSize = 512;
  peer.send(rrq(name, "octet", options));
  for (int packets = 0; packets < kMostPackets; ++packets) {
    if (std::chrono::steady_clock::now() > until) {
      client.ending = "still running when the test's time was up";
      return;
    }
    std::optional<std::string> datagram = peer.receive(5000);
    if (!datagram) {
      client.ending = "no answer for 5 s";
      return;
    }
    const Packet packet = parsePacket(*datagram);
    if (packet.opcode == kOpError) {
      client.ending = describe(*datagram);
      return;
    }
    if (packet.opcode == kOpOack) {
      blockSize = oackBlockSize(packet.payload);
      peer.send(ackPacket(0));
      continue;
    }
    if (packet.opcode != kOpData) continue;
    client.blocks.fetch_add(1, std::memory_order_relaxed);
    peer.send(ackPacket(packet.number));
    // The file once more, from the same port, as soon as it is whole.
    if (packet.payload.size() < blockSize) peer.send(rrq(name, "octet", options));
  }
  client.ending = "still running after its packets";
}

int BusyClients::runningPast(int blocks) const {
  int count = 0;
  for (const auto& client : clients_) count += client->blocks.load(std::memory_order_relaxed) >= blocks ? 1 : 0;
  return count;
}

std::vector<std::string> BusyClients::endings() {
  std::vector<std::string> endings;
  for (auto& client : clients_) {
    if (client->thread.joinable()) client->thread.join();
    endings.push_back(client->ending);
  }
  return endings;
}

}  // namespace brantlow::test
