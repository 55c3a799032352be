// The lock-step limit of this machine: a UDP echo on loopback that answers
// each 4-byte datagram (an ACK) with one of a block's size plus 4 (a DATA).
// A lock-step TFTP server can move at most one block per round trip, so the
// round trips per second, times the block size, bound what any of them does.
//
// Two echo sides: one that sleeps in recvfrom as a server does (the lock-step
// limit), and one that busy-polls like the client (the floor of the machine).
// With many pairs: one echo thread on one socket for all of them, or one
// thread and socket per pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/endpoint.h"

namespace {

using brantlow::bench::Address;

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: pingpong [--seconds S] [--repeat R] [--spin-us N] [--pairs P] [--pair-block B]\n"
    "                [--blocks 512,1428,...] [--ipv6]\n"
    "Prints, per block size, the round trips per second of a UDP echo on loopback and\n"
    "their MB/s (10^6 bytes) as one block per round trip: lockstep (the echo sleeps in\n"
    "recvfrom) and floor (both sides poll); then P pairs at once, served by one-socket\n"
    "(one echo thread) and thread-per-pair. Medians of R runs of S seconds each.\n"
    "With --ipv6, over ::1 instead of 127.0.0.1.\n";

struct Config {
  double seconds = 1.0;
  int spinUs = -1;  // as the load client chooses it
  int pairs = 20;
  int pairBlock = 1428;
  int repeat = 1;
  std::vector<int> blocks{512, 1428, 4096, 6144};
};

int g_family = AF_INET;

int openSocket() {
  int fd = ::socket(g_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("pingpong: socket");
    std::exit(1);
  }
  Address local;
  brantlow::bench::parseLoopback(g_family == AF_INET6 ? "::1" : "127.0.0.1", 0, local);
  if (::bind(fd, local.raw(), local.length) != 0) {
    std::perror("pingpong: bind");
    std::exit(1);
  }
  // So that an echo thread blocked in recvfrom sees the end of the run.
  timeval wake{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  return fd;
}

Address addressOf(int fd) {
  Address address;
  address.length = sizeof address.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  return address;
}

// Answers every datagram with `block` + 4 bytes until `stop`.
void echo(int fd, int block, bool poll, const std::atomic<bool>& stop) {
  std::vector<uint8_t> reply(static_cast<size_t>(block) + 4, 0x5a);
  reply[0] = 0;
  reply[1] = 3;
  uint8_t request[64];
  while (!stop.load(std::memory_order_relaxed)) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd, request, sizeof request, poll ? MSG_DONTWAIT : 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    if (n < 4) continue;
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
}

// Round trips completed against `server` until `end`.
uint64_t client(const Address& server, int spinUs, Clock::time_point end) {
  int fd = openSocket();
  uint8_t ack[4] = {0, 4, 0, 0};
  std::vector<uint8_t> data(65536);
  uint64_t trips = 0;
  while (true) {
    if ((trips & 63) == 0 && Clock::now() >= end) break;
    ::sendto(fd, ack, sizeof ack, 0, server.raw(), server.length);
    bool answered = false;
    Clock::time_point spinEnd = Clock::now() + std::chrono::microseconds(spinUs);
    for (unsigned i = 0; !answered; ++i) {
      if (::recv(fd, data.data(), data.size(), MSG_DONTWAIT) >= 4)
        answered = true;
      else if ((i & 31) == 0 && Clock::now() >= spinEnd)
        break;
    }
    if (!answered) {
      pollfd entry{fd, POLLIN, 0};
      // A lost datagram costs a resend after 100 ms and that round trip.
      if (::poll(&entry, 1, 100) > 0 && ::recv(fd, data.data(), data.size(), MSG_DONTWAIT) >= 4) answered = true;
    }
    if (answered) ++trips;
    if (!answered && Clock::now() >= end) break;
  }
  ::close(fd);
  return trips;
}

// Round trips per second of `pairs` clients, served by one echo on one
// socket or by one echo per client.
double measure(const Config& config, int block, int pairs, bool oneSocket, bool echoPolls) {
  std::atomic<bool> stop{false};
  std::vector<int> sockets;
  std::vector<std::thread> echoes;
  int echoCount = oneSocket ? 1 : pairs;
  for (int i = 0; i < echoCount; ++i) {
    sockets.push_back(openSocket());
    echoes.emplace_back(echo, sockets.back(), block, echoPolls, std::cref(stop));
  }
  std::vector<uint64_t> trips(static_cast<size_t>(pairs), 0);
  int spinUs = config.spinUs;
  if (spinUs < 0) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    spinUs = 2 * static_cast<unsigned>(pairs) <= cores ? 200 : 0;
  }
  std::latch ready(pairs + 1);
  // Written before the latch opens, read by the clients after it.
  Clock::time_point end{};
  std::vector<std::thread> clients;
  for (int i = 0; i < pairs; ++i) {
    Address server = addressOf(sockets[static_cast<size_t>(oneSocket ? 0 : i)]);
    clients.emplace_back([&, i, server] {
      ready.arrive_and_wait();
      trips[static_cast<size_t>(i)] = client(server, spinUs, end);
    });
  }
  Clock::time_point start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds));
  ready.arrive_and_wait();
  for (auto& thread : clients) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  for (auto& thread : echoes) thread.join();
  for (int fd : sockets) ::close(fd);
  uint64_t total = 0;
  for (uint64_t count : trips) total += count;
  return static_cast<double>(total) / elapsed;
}

double medianOf(const Config& config, int block, int pairs, bool oneSocket, bool echoPolls) {
  std::vector<double> results;
  for (int i = 0; i < config.repeat; ++i) results.push_back(measure(config, block, pairs, oneSocket, echoPolls));
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

void print(int block, int pairs, const char* mode, double rtps) {
  std::printf("block=%d pairs=%d mode=%s rtps=%.0f mbps=%.1f\n", block, pairs, mode, rtps, rtps * block / 1e6);
  std::fflush(stdout);
}

bool parse(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (argument == "--ipv6") {
      g_family = AF_INET6;
      continue;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return false;
    }
    std::string value = argv[++i];
    if (argument == "--seconds") {
      config.seconds = std::clamp(std::atof(value.c_str()), 0.05, 60.0);
    } else if (argument == "--repeat") {
      config.repeat = std::clamp(std::atoi(value.c_str()), 1, 15);
    } else if (argument == "--spin-us") {
      config.spinUs = std::clamp(std::atoi(value.c_str()), 0, 1000000);
    } else if (argument == "--pairs") {
      config.pairs = std::clamp(std::atoi(value.c_str()), 1, 200);
    } else if (argument == "--pair-block") {
      config.pairBlock = std::clamp(std::atoi(value.c_str()), 8, 65000);
    } else if (argument == "--blocks") {
      config.blocks.clear();
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        config.blocks.push_back(std::clamp(std::atoi(value.substr(at, comma - at).c_str()), 8, 65000));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "pingpong: unknown option '%s'\n", argv[i - 1]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!parse(argc, argv, config)) return 2;
  for (int block : config.blocks) {
    print(block, 1, "lockstep", medianOf(config, block, 1, true, false));
    print(block, 1, "floor", medianOf(config, block, 1, true, true));
  }
  if (config.pairs > 1) {
    print(config.pairBlock, config.pairs, "one-socket", medianOf(config, config.pairBlock, config.pairs, true, false));
    print(config.pairBlock, config.pairs, "thread-per-pair",
          medianOf(config, config.pairBlock, config.pairs, false, false));
  }
  return 0;
}
