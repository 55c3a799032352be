// The lock-step limit of this machine: a UDP echo on loopback that answers
// each 4-byte datagram (an ACK) with one of a block's size plus 4 (a DATA).
// A lock-step TFTP server can move at most one block per round trip, so the
// round trips per second, times the block size, bound what any of them does.
//
// Two echo sides: one that sleeps in recvfrom as a server does (the lock-step
// limit), and one that busy-polls like the client (the floor of the machine).
// With many pairs: one echo thread on one socket for all of them, or one
// thread and socket per pair.
//
// With --veth, the echo sits in the veth fixture's server namespace and the
// clients in its client namespace, so that the round trip crosses a real
// Ethernet-sized link; single pairs then also give the round trip's median
// and 99th percentile, the least turn-around a server can have there.
#include <arpa/inet.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/endpoint.h"
#include "tests/support/veth_path.h"

namespace {

using brantlow::bench::Address;

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: pingpong [--seconds S] [--repeat R] [--spin-us N] [--pairs P] [--pair-block B]\n"
    "                [--blocks 512,1428,...] [--ipv6] [--veth SERVER_NS,CLIENT_NS,ADDRESS]\n"
    "Prints, per block size, the round trips per second of a UDP echo on loopback and\n"
    "their MB/s (10^6 bytes) as one block per round trip: lockstep (the echo sleeps in\n"
    "recvfrom) and floor (both sides poll); then P pairs at once, served by one-socket\n"
    "(one echo thread) and thread-per-pair. Medians of R runs of S seconds each.\n"
    "With --ipv6, over ::1 instead of 127.0.0.1. With --veth, the echo listens on ADDRESS\n"
    "(the fixture's 192.0.2.1 or 2001:db8::1) in the namespace SERVER_NS and the clients\n"
    "run in CLIENT_NS (bench/vethpath makes them); single pairs add p50us and p99us,\n"
    "the round trip's median and 99th percentile in microseconds.\n";

struct Config {
  double seconds = 1.0;
  int spinUs = -1;  // as the load client chooses it
  int pairs = 20;
  int pairBlock = 1428;
  int repeat = 1;
  std::vector<int> blocks{512, 1428, 4096, 6144};
};

int g_family = AF_INET;
// With --veth: where the echo and the clients live, and the echo's address.
struct Veth {
  std::string serverNs;
  std::string clientNs;
  Address server;
};
std::optional<Veth> g_veth;

int makeSocket(bool echoSide) {
  if (!g_veth) return ::socket(g_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int fd = -1;
  std::string error;
  brantlow::test::VethPath::withinNamespace(
      echoSide ? g_veth->serverNs : g_veth->clientNs,
      [&] { fd = ::socket(g_veth->server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0); }, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "pingpong: %s\n", error.c_str());
    std::exit(1);
  }
  return fd;
}

int openSocket(bool echoSide) {
  int fd = makeSocket(echoSide);
  if (fd < 0) {
    std::perror("pingpong: socket");
    std::exit(1);
  }
  Address local;
  if (!g_veth) {
    brantlow::bench::parseLoopback(g_family == AF_INET6 ? "::1" : "127.0.0.1", 0, local);
  } else if (echoSide) {
    local = g_veth->server;
  } else {
    local.storage.ss_family = static_cast<sa_family_t>(g_veth->server.family());
    local.length = g_veth->server.length;
  }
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

// Round trips completed against `server` until `end`; with `samples`, the
// nanoseconds of each that was answered without a resend.
uint64_t client(const Address& server, int spinUs, Clock::time_point end, std::vector<uint32_t>* samples) {
  int fd = openSocket(false);
  uint8_t ack[4] = {0, 4, 0, 0};
  std::vector<uint8_t> data(65536);
  uint64_t trips = 0;
  while (true) {
    if ((trips & 63) == 0 && Clock::now() >= end) break;
    Clock::time_point sent = Clock::now();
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
    if (answered && samples != nullptr) {
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
      samples->push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
    }
    if (answered) ++trips;
    if (!answered && Clock::now() >= end) break;
  }
  ::close(fd);
  return trips;
}

struct Result {
  double rtps = 0;
  std::vector<uint32_t> samples;  // one pair only: each round trip, in ns
};

// Round trips per second of `pairs` clients, served by one echo on one
// socket or by one echo per client.
Result measure(const Config& config, int block, int pairs, bool oneSocket, bool echoPolls) {
  std::atomic<bool> stop{false};
  std::vector<int> sockets;
  std::vector<std::thread> echoes;
  int echoCount = oneSocket ? 1 : pairs;
  for (int i = 0; i < echoCount; ++i) {
    sockets.push_back(openSocket(true));
    echoes.emplace_back(echo, sockets.back(), block, echoPolls, std::cref(stop));
  }
  std::vector<uint64_t> trips(static_cast<size_t>(pairs), 0);
  Result result;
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
      trips[static_cast<size_t>(i)] = client(server, spinUs, end, pairs == 1 ? &result.samples : nullptr);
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
  result.rtps = static_cast<double>(total) / elapsed;
  return result;
}

// The run with the median rate of R runs.
Result medianOf(const Config& config, int block, int pairs, bool oneSocket, bool echoPolls) {
  std::vector<Result> results;
  for (int i = 0; i < config.repeat; ++i) results.push_back(measure(config, block, pairs, oneSocket, echoPolls));
  std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.rtps < b.rtps; });
  return std::move(results[results.size() / 2]);
}

double percentileUs(std::vector<uint32_t>& samples, double share) {
  size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at] / 1000.0;
}

void print(int block, int pairs, const char* mode, Result result) {
  std::printf("block=%d pairs=%d mode=%s rtps=%.0f mbps=%.1f", block, pairs, mode, result.rtps,
              result.rtps * block / 1e6);
  if (!result.samples.empty())
    std::printf(" p50us=%.1f p99us=%.1f", percentileUs(result.samples, 0.5), percentileUs(result.samples, 0.99));
  std::printf("\n");
  std::fflush(stdout);
}

// SERVER_NS,CLIENT_NS,ADDRESS, the address one of the fixture's own.
bool parseVeth(const std::string& value) {
  size_t first = value.find(',');
  size_t second = first == std::string::npos ? first : value.find(',', first + 1);
  if (second == std::string::npos) return false;
  Veth veth{value.substr(0, first), value.substr(first + 1, second - first - 1), {}};
  std::string host = value.substr(second + 1);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&veth.server.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&veth.server.storage);
  if (host == brantlow::test::VethPath::kServer4 && ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    veth.server.length = sizeof(sockaddr_in);
  } else if (host == brantlow::test::VethPath::kServer6 && ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    veth.server.length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  g_veth = std::move(veth);
  return true;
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
      config.pairBlock = std::clamp(std::atoi(value.c_str()), 8, 65464);
    } else if (argument == "--veth") {
      if (!parseVeth(value)) {
        std::fprintf(stderr, "pingpong: --veth takes SERVER_NS,CLIENT_NS,%s (or %s)\n",
                     brantlow::test::VethPath::kServer4, brantlow::test::VethPath::kServer6);
        return false;
      }
    } else if (argument == "--blocks") {
      config.blocks.clear();
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        config.blocks.push_back(std::clamp(std::atoi(value.substr(at, comma - at).c_str()), 8, 65464));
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
