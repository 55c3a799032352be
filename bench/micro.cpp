// Microbenchmarks of the engine's per-packet path, with the socket's send
// replaced by a function that only looks at the packet: a DATA block built
// and sent, an ACK handled (dispatch included), netascii both ways per MiB,
// one whole small download per transfer, and a client asked of
// AllowedClients. Each also counts the heap
// allocations per iteration, which the per-packet path should not make.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/content.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "platform/net.h"
#include "platform/prefixes.h"
#include "platform/unicode.h"
#include "settings/settings.h"
#include "engine/transfer_monitor.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the
// free() inside a replaced delete for a mismatch with new, which it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brantlow::bench {
namespace {

constexpr platform::Socket kNoSocket = 3;  // never used: the fake send takes every packet

struct Sent {
  uint16_t opcode = 0;
  uint16_t number = 0;
  size_t length = 0;
};
Sent g_sent;

platform::Result<size_t> fakeSend(platform::Socket, const void* data, size_t length, const platform::Address&) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  g_sent.opcode = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  g_sent.number = length >= 4 ? static_cast<uint16_t>(bytes[2] << 8 | bytes[3]) : 0;
  g_sent.length = length;
  return length;
}

// A served folder with the files, and the engine set up to serve it.
struct Served {
  std::string root;
  std::string binary, text, small;
  Bytes textContent;

  Served() {
    char pattern[] = "/tmp/brantlow-micro.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    binary = root + "/big.bin";
    text = root + "/text.txt";
    small = root + "/small.bin";
    textContent = textPattern(8 << 20);
    std::string error;
    if (!writeWholeFile(binary, binaryPattern(16 << 20), error) || !writeWholeFile(text, textContent, error) ||
        !writeWholeFile(small, binaryPattern(1024), error)) {
      std::fprintf(stderr, "micro: %s\n", error.c_str());
      std::abort();
    }
    setRootDirectoryUtf8(serverSettings(), root);
    serverSettings().MaxBlockSize = kLargestBlockSize;
    allocateBuffers();
    TransferMonitor::instance().createList();
    EngineOps ops = processEngine().ops();
    ops.send = fakeSend;
    ops.sendRun = nullptr;
    processEngine().replaceOpsForTesting(ops);
  }
  ~Served() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Served& served() {
  static Served instance;
  return instance;
}

sockaddr_in client(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void dispatch(const sockaddr_in& from, const uint8_t* datagram, size_t length) {
  std::shared_lock guard(processEngine().mutex());  // as the receive thread holds it
  processEngine().dispatch(kNoSocket, from, datagram, length);
}

// The locks that the dispatcher holds around a slot's handler.
struct SlotLocks {
  explicit SlotLocks(const Connection& connection)
      : engine(processEngine().mutex()), slot(processEngine().slots().slot(slotOf(connection)).lock) {}
  std::shared_lock<EngineMutex> engine;
  std::unique_lock<std::mutex> slot;
};

std::string request(uint16_t opcode, const std::string& name, const char* mode, int blksize) {
  std::string packet;
  packet.push_back(0);
  packet.push_back(static_cast<char>(opcode));
  packet += name;
  packet.push_back(0);
  packet += mode;
  packet.push_back(0);
  if (blksize != 512) {
    packet += "blksize";
    packet.push_back(0);
    packet += std::to_string(blksize);
    packet.push_back(0);
  }
  return packet;
}

void sendAck(const sockaddr_in& from, uint16_t block) {
  uint8_t ack[4] = {0, ACK, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
  dispatch(from, ack, sizeof ack);
}

// Starts a download from `from` and returns its slot once DATA 1 is out.
Connection& startDownload(const sockaddr_in& from, const std::string& name, const char* mode, int blksize) {
  std::string rrq = request(RRQ, name, mode, blksize);
  dispatch(from, reinterpret_cast<const uint8_t*>(rrq.data()), rrq.size());
  if (g_sent.opcode == OACK) sendAck(from, 0);
  if (g_sent.opcode != DATA) {
    std::fprintf(stderr, "micro: the server did not start sending %s\n", name.c_str());
    std::abort();
  }
  const int slot = slotOfClient(processEngine(), from);
  if (slot < 0) std::abort();
  return processEngine().slots().connection(slot);
}

void ends(const sockaddr_in& from) {
  uint8_t error[5] = {0, ERROR, 0, 0, 0};
  dispatch(from, error, sizeof error);
}

void countAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// A DATA block read from the file, built in the slot's buffer and sent, its
// timer armed: sendNextBlock alone.
void BM_DataBlockSent(benchmark::State& state) {
  Served& files = served();
  const int blockSize = static_cast<int>(state.range(0));
  sockaddr_in from = client(41000);
  Connection& connection = startDownload(from, "big.bin", "octet", blockSize);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    SlotLocks locks(connection);
    sendNextBlock(processEngine(), kNoSocket, connection, from);
    if (connection.fileHandle == platform::kInvalidFile) {
      state.PauseTiming();
      connection.fileHandle = platform::openForReading(files.binary.c_str());
      state.ResumeTiming();
    }
  }
  countAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
  ends(from);
}
BENCHMARK(BM_DataBlockSent)->Arg(512)->Arg(1428)->Arg(4096)->Arg(6144);

// An ACK of the block in flight, from the datagram to the next DATA sent:
// dispatch, the slot's lookup, the timer and the read.
void BM_AckHandled(benchmark::State& state) {
  served();
  const int blockSize = static_cast<int>(state.range(0));
  sockaddr_in from = client(42000);
  startDownload(from, "big.bin", "octet", blockSize);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    sendAck(from, g_sent.number);
    if (g_sent.opcode != DATA || g_sent.length < static_cast<size_t>(blockSize) + 4) {
      state.PauseTiming();
      sendAck(from, g_sent.number);  // completes the transfer
      from.sin_port = htons(static_cast<uint16_t>(ntohs(from.sin_port) + 1));
      startDownload(from, "big.bin", "octet", blockSize);
      state.ResumeTiming();
    }
  }
  countAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
  ends(from);
}
BENCHMARK(BM_AckHandled)->Arg(512)->Arg(1428)->Arg(4096)->Arg(6144);

// Netascii encoding of a text file, per MiB of wire bytes.
void BM_NetasciiEncode(benchmark::State& state) {
  Served& files = served();
  sockaddr_in from = client(43000);
  Connection& connection = startDownload(from, "text.txt", "netascii", 512);
  uint64_t before = g_allocations.load();
  uint64_t bytes = 0;
  for (auto _ : state) {
    SlotLocks locks(connection);
    sendNextBlock(processEngine(), kNoSocket, connection, from);
    bytes += g_sent.length - 4;
    if (connection.fileHandle == platform::kInvalidFile) {
      state.PauseTiming();
      connection.fileHandle = platform::openForReading(files.text.c_str());
      connection.fileBufferStart = connection.fileBufferEnd = 0;
      state.ResumeTiming();
    }
  }
  countAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["s/MiB"] = benchmark::Counter(static_cast<double>(bytes) / (1 << 20),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ends(from);
}
BENCHMARK(BM_NetasciiEncode);

// A received DATA block written (to /dev/null) and acknowledged, octet or
// netascii; for netascii per MiB of wire bytes decoded.
void receiveBlocks(benchmark::State& state, bool netascii) {
  Served& files = served();
  const int blockSize = static_cast<int>(state.range(0));
  sockaddr_in from = client(netascii ? 44000 : 45000);
  std::string wrq = request(WRQ, netascii ? "up.txt" : "up.bin", netascii ? "netascii" : "octet", blockSize);
  dispatch(from, reinterpret_cast<const uint8_t*>(wrq.data()), wrq.size());
  Connection* connection = nullptr;
  if (const int slot = slotOfClient(processEngine(), from); slot >= 0)
    connection = &processEngine().slots().connection(slot);
  if (connection == nullptr) std::abort();
  {
    // The disk's speed is not the engine's.
    SlotLocks locks(*connection);
    platform::closeFile(connection->fileHandle);
    connection->fileHandle = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  Bytes wire(files.textContent.size() * 2);
  NetasciiEncoder encoder(files.textContent);
  wire.resize(encoder.fill(wire.data(), wire.size()));
  if (!netascii) wire = binaryPattern(8 << 20);
  std::vector<uint8_t> packet(static_cast<size_t>(blockSize) + 4);
  packet[1] = DATA;
  size_t offset = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    uint16_t block = connection->blockNumber;
    packet[2] = static_cast<uint8_t>(block >> 8);
    packet[3] = static_cast<uint8_t>(block);
    if (offset + static_cast<size_t>(blockSize) > wire.size()) offset = 0;
    std::memcpy(packet.data() + 4, wire.data() + offset, static_cast<size_t>(blockSize));
    offset += static_cast<size_t>(blockSize);
    dispatch(from, packet.data(), packet.size());
  }
  countAllocations(state, before);
  uint64_t bytes = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(blockSize);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (netascii) {
    state.counters["s/MiB"] = benchmark::Counter(static_cast<double>(bytes) / (1 << 20),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  ends(from);
}
void BM_DataReceived(benchmark::State& state) { receiveBlocks(state, false); }
void BM_NetasciiDecode(benchmark::State& state) { receiveBlocks(state, true); }
BENCHMARK(BM_DataReceived)->Arg(512)->Arg(1428)->Arg(4096);
BENCHMARK(BM_NetasciiDecode)->Arg(512);

// One whole download of 1 KiB without options: the request (path, open,
// row), three DATA blocks, three ACKs and the completion.
void BM_SmallDownload(benchmark::State& state) {
  served();
  uint16_t port = 46000;
  uint64_t before = g_allocations.load();
  std::string rrq = request(RRQ, "small.bin", "octet", 512);
  int64_t transfers = 0;
  for (auto _ : state) {
    sockaddr_in from = client(port);
    port = port >= 46999 ? 46000 : static_cast<uint16_t>(port + 1);
    dispatch(from, reinterpret_cast<const uint8_t*>(rrq.data()), rrq.size());
    for (int i = 0; i < 3; ++i) sendAck(from, g_sent.number);
    // The list keeps a row per transfer for the whole run, as the window does.
    if (++transfers % 100000 == 0) {
      state.PauseTiming();
      TransferMonitor::instance().clearForTests();
      TransferMonitor::instance().createList();
      state.ResumeTiming();
    }
  }
  countAllocations(state, before);
  state.counters["transfers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallDownload);

// AllowedClients of `count` prefixes, IPv4 and IPv6 of every length, drawn
// at random but the same every run, and clients half inside and half outside.
struct ClientList {
  std::string text;
  std::vector<platform::Address> clients;
};

ClientList clientList(int count) {
  std::mt19937 random(7);
  ClientList list;
  auto v4 = [&random] {
    const uint32_t address = static_cast<uint32_t>(random());
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
  };
  auto v6 = [&random] {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", static_cast<unsigned>(random() & 0xFFFF),
                  static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random() & 0xFFFF));
    return std::string(text);
  };
  std::vector<std::string> inside;
  for (int i = 0; i < count; ++i) {
    const bool ipv6 = i % 2 == 1;
    const std::string address = ipv6 ? v6() : v4();
    const int bits = ipv6 ? 48 + static_cast<int>(random() % 81) : 8 + static_cast<int>(random() % 25);
    list.text += (i == 0 ? "" : ", ") + address + "/" + std::to_string(bits);
    inside.push_back(address);
  }
  for (int i = 0; i < 256; ++i) {
    const std::string text =
        i % 2 == 0 ? inside[static_cast<size_t>(i / 2) % inside.size()] : (i % 4 == 1 ? v4() : v6());
    list.clients.push_back(*platform::Address::parse(text));
  }
  return list;
}

void setAllowedClients(const std::string& list) {
  for (const SettingInfo& info : kSettingTable) {
    if (std::u16string_view(info.name) == u"AllowedClients") {
      setSettingText(serverSettings(), info, platform::utf8ToUtf16(list), kAllowedClientsCapacity);
    }
  }
  useSettings(serverSettings());
}

// One client asked of the list: a binary search over the merged ranges.
void BM_AllowedClients(benchmark::State& state) {
  const ClientList list = clientList(static_cast<int>(state.range(0)));
  const platform::PrefixSet::Read read = platform::PrefixSet::read(list.text);
  if (!read.set) std::abort();
  size_t next = 0;
  int64_t admitted = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    admitted += read.set->contains(list.clients[next]) ? 1 : 0;
    next = (next + 1) % list.clients.size();
  }
  benchmark::DoNotOptimize(admitted);
  countAllocations(state, before);
  state.counters["ranges"] = static_cast<double>(read.set->rangeCount());
}
BENCHMARK(BM_AllowedClients)->Arg(1)->Arg(10)->Arg(1000);

// A request from a client outside a list of 1,000 prefixes, dispatched and
// refused with ERROR 2, against one from a client that an empty list lets
// in and that asks for a name that does not exist (ERROR 1).
void BM_RequestAgainstTheList(benchmark::State& state) {
  served();
  const bool withList = state.range(0) != 0;
  setAllowedClients(withList ? clientList(1000).text : "");
  const std::string rrq = request(RRQ, "missing.bin", "octet", 512);
  const sockaddr_in from = client(42000);
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    dispatch(from, reinterpret_cast<const uint8_t*>(rrq.data()), rrq.size());
    if (g_sent.opcode != ERROR || g_sent.number != (withList ? 2 : 1)) std::abort();
  }
  countAllocations(state, before);
  setAllowedClients("");
}
BENCHMARK(BM_RequestAgainstTheList)->ArgName("list")->Arg(0)->Arg(1);

}  // namespace
}  // namespace brantlow::bench

BENCHMARK_MAIN();
