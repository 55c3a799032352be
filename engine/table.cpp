// The transfer table: its buffers, its slots and the engine's locks.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "engine/internal.h"
#include "engine/run.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

std::shared_mutex g_engineMutex;
std::mutex g_tableMutex;
// A cache line each: the threads that serve different clients never share one.
struct alignas(64) PaddedMutex {
  std::mutex mutex;
};
PaddedMutex g_slotMutex[kMostSlots];
PaddedMutex g_steerMutex[kMostSlots];

// Whether a slot is in use: the one mark, set under the table's and the
// slot's locks when a client takes it, cleared under the slot's lock.
std::atomic<bool> g_inUse[kMostSlots];
std::atomic<int> g_slotsInUse{0};
// The free slots below the high-water mark, a bit each, for the lowest.
constexpr int kWordBits = 64;
std::atomic<uint64_t> g_freeBelowMark[kMostSlots / kWordBits];
// Under the table lock: the slot that each client was last given. An entry
// may be stale, its slot since freed or given to another client; it is
// believed only when that slot is in use and owned by the same client.
std::unordered_map<ClientKey, int, ClientKeyHash> g_index;
int g_slotLimit = kDefaultMaxConnections;

EngineState g_state;
platform::TimerTable g_timers{kMostSlots};

template <typename T>
T* allocateZeroed(size_t count) {
  T* buffer = new (std::nothrow) T[count];
  if (buffer != nullptr) std::fill_n(buffer, count, T{});
  return buffer;
}

void markFree(int slot, bool isFree) {
  const uint64_t bit = uint64_t{1} << (slot % kWordBits);
  if (isFree) {
    g_freeBelowMark[slot / kWordBits].fetch_or(bit, std::memory_order_relaxed);
  } else {
    g_freeBelowMark[slot / kWordBits].fetch_and(~bit, std::memory_order_relaxed);
  }
}

// The lowest free slot below `end`, or -1.
int lowestFree(int end) {
  for (int word = 0; word * kWordBits < end; ++word) {
    uint64_t bits = g_freeBelowMark[word].load(std::memory_order_relaxed);
    if (const int left = end - word * kWordBits; left < kWordBits) bits &= (uint64_t{1} << left) - 1;
    if (bits != 0) return word * kWordBits + std::countr_zero(bits);
  }
  return -1;
}

// Under the table lock.
int indexedSlot(const ClientKey& key) {
  auto found = g_index.find(key);
  if (found == g_index.end()) return kNoTransfer;
  const int slot = found->second;
  if (g_inUse[slot].load(std::memory_order_acquire) && g_state.table.slots[static_cast<size_t>(slot)].owner == key) {
    return slot;
  }
  g_index.erase(found);
  return kNoTransfer;
}

// Under the table's and the slot's locks.
void takeSlot(Connection& connection, int slot, const platform::Address& address) {
  if (g_inUse[slot].load(std::memory_order_relaxed)) return;
  auto last = g_index.find(connection.owner);
  if (last != g_index.end() && last->second == slot) g_index.erase(last);
  connection.client = address;
  connection.owner = ClientKey(address);
  g_index[connection.owner] = slot;
  markFree(slot, false);
  g_slotsInUse.fetch_add(1, std::memory_order_relaxed);
  g_inUse[slot].store(true, std::memory_order_release);
}

// Under the slot's lock.
void giveSlotBack(int slot) {
  if (!g_inUse[slot].load(std::memory_order_relaxed)) return;
  g_inUse[slot].store(false, std::memory_order_release);
  g_slotsInUse.fetch_sub(1, std::memory_order_relaxed);
  markFree(slot, true);
}

// A client at 0.0.0.0 or :: names no host that an answer could reach.
bool answerable(const platform::Address& address) { return !address.isAny(); }

// Every slot free and none below the mark, the mark at 0, no client
// indexed: the table's bookkeeping as a fresh one has it.
void forgetEverySlot() {
  g_index.clear();
  for (auto& inUse : g_inUse) inUse.store(false, std::memory_order_relaxed);
  for (auto& word : g_freeBelowMark) word.store(0, std::memory_order_relaxed);
  g_slotsInUse.store(0, std::memory_order_relaxed);
  g_state.table.connectionCount = 0;
}

}  // namespace

size_t ClientKeyHash::operator()(const ClientKey& key) const {
  // FNV-1a over the fields: cheap, and spread enough for a table of slots.
  uint64_t hash = 14695981039346656037u;
  auto mix = [&hash](const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
  };
  mix(key.address, key.family == AF_INET ? 4 : sizeof key.address);
  mix(&key.port, sizeof key.port);
  mix(&key.scope, sizeof key.scope);
  return static_cast<size_t>(hash);
}

ClientKey::ClientKey(const platform::Address& client) {
  family = static_cast<uint8_t>(client.family());
  if (client.isV4()) {
    port = client.v4().sin_port;
    std::memcpy(address, &client.v4().sin_addr, 4);
  } else if (client.isV6()) {
    port = client.v6().sin6_port;
    scope = client.v6().sin6_scope_id;
    std::memcpy(address, &client.v6().sin6_addr, sizeof address);
  }
}

EngineGuard::EngineGuard() { g_engineMutex.lock(); }  // exclusive
EngineGuard::~EngineGuard() { g_engineMutex.unlock(); }

std::shared_mutex& engineMutex() { return g_engineMutex; }
std::mutex& steerMutex(int slot) { return g_steerMutex[slot].mutex; }
std::mutex& tableMutex() { return g_tableMutex; }
std::mutex& slotMutex(int slot) { return g_slotMutex[slot].mutex; }

EngineState& engineState() { return g_state; }

int slotLimit() { return g_slotLimit; }

void setSlotLimit(int limit) {
  g_slotLimit = std::clamp(limit, 1, kMostSlots);
  if (g_state.table.slots.size() < static_cast<size_t>(g_slotLimit)) {
    // Only between runs, so that no thread holds a record that moves.
    const size_t from = g_state.table.slots.size();
    g_state.table.slots.resize(static_cast<size_t>(g_slotLimit));
    for (size_t slot = from; slot < g_state.table.slots.size(); ++slot) {
      g_state.table.slots[slot].fileHandle = platform::kInvalidFile;
    }
  }
}

bool slotHeldBy(int slot, const ClientKey& key) {
  return g_inUse[slot].load(std::memory_order_acquire) && g_state.table.slots[static_cast<size_t>(slot)].owner == key;
}

bool slotInUse(int slot) { return g_inUse[slot].load(std::memory_order_acquire); }

bool anySlotInUse() { return g_slotsInUse.load(std::memory_order_relaxed) != 0; }
int slotsInUse() { return g_slotsInUse.load(std::memory_order_relaxed); }

int slotOf(const Connection& connection) { return static_cast<int>(&connection - g_state.table.slots.data()); }

platform::TimerTable& retransmitTimers() { return g_timers; }

Statistics statistics() {
  return {g_state.filesSent.load(std::memory_order_relaxed), g_state.bytesSent.load(std::memory_order_relaxed),
          g_state.filesReceived.load(std::memory_order_relaxed), g_state.bytesReceived.load(std::memory_order_relaxed)};
}

uint32_t transferProgress(int slot) {
  if (slot < 0 || slot >= kMostSlots) return 0;
  return g_state.progress[slot].bytes.load(std::memory_order_relaxed);
}

void armRetransmit(const Connection& connection, int64_t periodMs) { g_timers.arm(connection.timerId, periodMs); }
void cancelRetransmit(const Connection& connection) { g_timers.cancel(connection.timerId); }

void restartRetryCount(Connection& connection) { connection.retryCount = 0; }

size_t receiveLength() {
  // MaxBlockSize may be unbounded for a moment while the Properties sheet
  // confirms; the receive never asks for more than the buffer holds.
  uint64_t wanted = static_cast<uint64_t>(serverSettings().MaxBlockSize) + kHeaderSize;
  return static_cast<size_t>(std::min<uint64_t>(wanted, g_state.receiveCapacity));
}

void allocateBuffers() {
  if (g_state.buffersReady) return;
  g_state.receiveBuffer = allocateZeroed<uint8_t>(kPacketBufferSize);
  g_state.receiveCapacity = kPacketBufferSize;
  if (g_state.receiveBuffer == nullptr) {
    serverSettings().MaxBlockSize = 512;
    g_state.receiveBuffer = allocateZeroed<uint8_t>(kSmallPacketBufferSize);
    g_state.receiveCapacity = g_state.receiveBuffer != nullptr ? kSmallPacketBufferSize : 0;
  }
  g_state.buffersReady = true;
  // Every slot starts free, also after the buffers of an earlier table were
  // given back with transfers still in it.
  g_state.table.slots.clear();
  forgetEverySlot();
  setSlotLimit(static_cast<int>(serverSettings().MaxConnections));
}

void freeBuffers() {
  if (!g_state.buffersReady) return;
  for (Connection& connection : g_state.table.slots) {
    platform::closeFile(connection.fileHandle);
    platform::endUpload(connection.upload);
    delete[] connection.dataBuffer;
    delete[] connection.fileName;
    delete[] connection.fileBuffer;
    delete[] connection.request;
    delete[] connection.windowBuffer;
    delete[] connection.blockStarts;
    connection.dataBuffer = nullptr;
    connection.fileName = nullptr;
    connection.fileBuffer = nullptr;
    connection.request = nullptr;
    connection.windowBuffer = nullptr;
    connection.blockStarts = nullptr;
  }
  delete[] g_state.receiveBuffer;
  g_state.receiveBuffer = nullptr;
  g_state.receiveCapacity = 0;
  g_state.buffersReady = false;
}

void clearTable() {
  for (size_t slot = 0; slot < g_state.table.slots.size(); ++slot) {
    Connection& connection = g_state.table.slots[slot];
    platform::closeFile(connection.fileHandle);
    platform::endUpload(connection.upload);
    g_timers.cancel(static_cast<int>(slot) + 1);
    Connection cleared;
    cleared.fileHandle = platform::kInvalidFile;
    cleared.dataBuffer = connection.dataBuffer;
    cleared.fileName = connection.fileName;
    cleared.fileBuffer = connection.fileBuffer;
    cleared.request = connection.request;
    cleared.windowBuffer = connection.windowBuffer;
    cleared.blockStarts = connection.blockStarts;
    if (cleared.dataBuffer != nullptr) std::fill_n(cleared.dataBuffer, kPacketBufferSize, 0);
    if (cleared.fileName != nullptr) std::fill_n(cleared.fileName, kPathCapacity, 0);
    if (cleared.fileBuffer != nullptr) std::fill_n(cleared.fileBuffer, kFileBufferSize, 0);
    if (cleared.request != nullptr) std::fill_n(cleared.request, kPacketBufferSize, 0);
    connection = cleared;
  }
  forgetEverySlot();
}

namespace {

// Takes the slot for `address` with its buffers, and starts its record
// afresh; false, the slot left free, when the buffers cannot be had.
bool initConnection(Connection& connection, const Address& address, int slotIndex) {
  if (connection.dataBuffer == nullptr) connection.dataBuffer = allocateZeroed<uint8_t>(kPacketBufferSize);
  if (connection.fileName == nullptr) connection.fileName = allocateZeroed<char>(kPathCapacity);
  if (connection.fileBuffer == nullptr) connection.fileBuffer = allocateZeroed<uint8_t>(kFileBufferSize);
  if (connection.request == nullptr) connection.request = allocateZeroed<uint8_t>(kPacketBufferSize);
  // Without its buffers the slot cannot carry a transfer; it stays free.
  if (connection.dataBuffer == nullptr || connection.fileName == nullptr || connection.fileBuffer == nullptr ||
      connection.request == nullptr) {
    return false;
  }
  const std::string text = address.text();
  std::snprintf(connection.clientIpText, sizeof connection.clientIpText, "%s", text.c_str());
  takeSlot(connection, slotIndex, address);
  connection.fileHandle = platform::kInvalidFile;
  connection.blockNumber = 1;
  connection.timerId = slotIndex + 1;
  connection.pendingCr = 0;
  connection.pendingByte = kNoPendingByte;
  connection.totalBytes = 0;
  connection.fileBufferStart = 0;
  connection.fileBufferEnd = 0;
  connection.stagedBytes = 0;
  connection.writtenBytes = 0;
  connection.writebackFrom = 0;
  connection.expectedBytes = 0;
  connection.requestLength = 0;
  connection.answered = false;
  connection.windowSize = 1;
  connection.blocksSent = 0;
  connection.blocksAcked = 0;
  connection.lastBlock = 0;
  connection.lastAckSent = 0;
  connection.gapAnswered = false;
  // A timer still pending from the slot's last transfer must never reach
  // this one.
  cancelRetransmit(connection);
  g_state.progress[slotIndex].bytes.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace

bool reserveWindow(Connection& connection) {
  if (connection.windowBuffer == nullptr) connection.windowBuffer = allocateZeroed<uint8_t>(kWindowBufferSize);
  if (connection.blockStarts == nullptr) connection.blockStarts = allocateZeroed<BlockStart>(kMostWindowBlocks);
  return connection.windowBuffer != nullptr && connection.blockStarts != nullptr;
}

void releaseConnection(Connection& connection) {
  platform::closeFile(connection.fileHandle);
  // An upload not put in place goes, and its folder is as it was.
  platform::endUpload(connection.upload);
  cancelRetransmit(connection);
  const int slot = slotOf(connection);
  unsteerClient(slot);
  giveSlotBack(slot);
}

int slotOfClient(const Address& address) {
  std::lock_guard tableLock(g_tableMutex);
  return indexedSlot(ClientKey(address));
}

int findConnection(const Address& address, int opcode) {
  const bool request = opcode == RRQ || opcode == WRQ;
  const ClientKey key(address);
  std::lock_guard tableLock(g_tableMutex);
  if (int slot = indexedSlot(key); slot >= 0) return request ? kAlreadyActive : slot;
  ConnectionTable& table = g_state.table;
  const int count = table.connectionCount;
  const bool allocate = request && answerable(address);
  auto take = [&](int slot) {
    std::lock_guard slotLock(g_slotMutex[slot].mutex);
    if (!initConnection(table.slots[static_cast<size_t>(slot)], address, slot)) return false;
    steerClient(slot, address);
    return true;
  };
  if (allocate) {
    if (int slot = lowestFree(std::min(count, g_slotLimit)); slot >= 0) return take(slot) ? slot : kTableFull;
  }
  if (count >= g_slotLimit) return kTableFull;
  if (allocate) {
    if (!take(count)) return kTableFull;
    table.connectionCount = count + 1;
    return count;
  }
  return kNoTransfer;
}

}  // namespace brantlow
