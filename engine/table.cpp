// The transfer table: its buffers, its slots and the engine's locks.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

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
PaddedMutex g_slotMutex[kSlotCount];
PaddedMutex g_steerMutex[kSlotCount];
std::atomic<uint64_t> g_slotKey[kSlotCount];
EngineState g_state;
platform::TimerTable g_timers{kSlotCount};

template <typename T>
T* allocateZeroed(size_t count) {
  T* buffer = new (std::nothrow) T[count];
  if (buffer != nullptr) std::fill_n(buffer, count, T{});
  return buffer;
}

void takeSlot(Connection& connection, int slot, const sockaddr_in& address) {
  connection.client = address;
  g_slotKey[slot].store(clientKey(address), std::memory_order_release);
}

void giveSlotBack(Connection& connection) { g_slotKey[slotOf(connection)].store(0, std::memory_order_release); }

}  // namespace

EngineGuard::EngineGuard() { g_engineMutex.lock(); }  // exclusive
EngineGuard::~EngineGuard() { g_engineMutex.unlock(); }

std::shared_mutex& engineMutex() { return g_engineMutex; }
std::mutex& steerMutex(int slot) { return g_steerMutex[slot].mutex; }
std::mutex& tableMutex() { return g_tableMutex; }
std::mutex& slotMutex(int slot) { return g_slotMutex[slot].mutex; }

EngineState& engineState() { return g_state; }

uint64_t clientKey(const sockaddr_in& address) {
  // The top bit keeps every key apart from 0, the mark of a free slot, also
  // that of a sender at 0.0.0.0 port 0.
  return (uint64_t{1} << 63) | (uint64_t{address.sin_addr.s_addr} << 16) | address.sin_port;
}

bool slotHeldBy(int slot, uint64_t key) { return g_slotKey[slot].load(std::memory_order_acquire) == key; }

bool slotInUse(int slot) { return g_slotKey[slot].load(std::memory_order_relaxed) != 0; }

bool anySlotInUse() {
  for (const auto& key : g_slotKey) {
    if (key.load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

int slotOf(const Connection& connection) { return static_cast<int>(&connection - g_state.table.slots); }

platform::TimerTable& retransmitTimers() { return g_timers; }

Statistics statistics() {
  return {g_state.filesSent.load(std::memory_order_relaxed), g_state.bytesSent.load(std::memory_order_relaxed),
          g_state.filesReceived.load(std::memory_order_relaxed),
          g_state.bytesReceived.load(std::memory_order_relaxed)};
}

uint32_t transferProgress(int slot) {
  if (slot < 0 || slot >= kSlotCount) return 0;
  return g_state.progress[slot].bytes.load(std::memory_order_relaxed);
}

void armRetransmit(const Connection& connection, int64_t periodMs) { g_timers.arm(connection.timerId, periodMs); }
void cancelRetransmit(const Connection& connection) { g_timers.cancel(connection.timerId); }

void rememberPeer(Connection& connection, const sockaddr_in& address, int addressLength) {
  connection.peerAddress = address;
  connection.peerAddressLength = addressLength;
  connection.retryCount = 0;
}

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
  for (int slot = 0; slot < kSlotCount; ++slot) {
    g_state.table.slots[slot] = Connection{};
    g_state.table.slots[slot].fileHandle = platform::kInvalidFile;
    g_slotKey[slot].store(0, std::memory_order_relaxed);
  }
  g_state.table.connectionCount = 0;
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
    connection.dataBuffer = nullptr;
    connection.fileName = nullptr;
    connection.fileBuffer = nullptr;
    connection.request = nullptr;
  }
  delete[] g_state.receiveBuffer;
  g_state.receiveBuffer = nullptr;
  g_state.receiveCapacity = 0;
  g_state.buffersReady = false;
}

bool initConnection(Connection& connection, const sockaddr_in& address, int slotIndex) {
  if (connection.dataBuffer == nullptr) connection.dataBuffer = allocateZeroed<uint8_t>(kPacketBufferSize);
  if (connection.fileName == nullptr) connection.fileName = allocateZeroed<char>(kPathCapacity);
  if (connection.fileBuffer == nullptr) connection.fileBuffer = allocateZeroed<uint8_t>(kFileBufferSize);
  if (connection.request == nullptr) connection.request = allocateZeroed<uint8_t>(kPacketBufferSize);
  // Without its buffers the slot cannot carry a transfer; it stays free.
  if (connection.dataBuffer == nullptr || connection.fileName == nullptr || connection.fileBuffer == nullptr ||
      connection.request == nullptr) {
    return false;
  }
  const auto* ip = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
  std::snprintf(connection.clientIpText, sizeof connection.clientIpText, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  takeSlot(connection, slotIndex, address);
  connection.fileHandle = platform::kInvalidFile;
  connection.blockNumber = 1;
  connection.timerId = slotIndex + 1;
  connection.pendingCr = 0;
  connection.pendingByte = kNoPendingByte;
  connection.totalBytes = 0;
  connection.fileBufferStart = 0;
  connection.fileBufferEnd = 0;
  connection.expectedBytes = 0;
  connection.requestLength = 0;
  connection.answered = false;
  // A timer still pending from the slot's last transfer must never reach
  // this one.
  cancelRetransmit(connection);
  g_state.progress[slotIndex].bytes.store(0, std::memory_order_relaxed);
  return true;
}

void releaseConnection(Connection& connection) {
  platform::closeFile(connection.fileHandle);
  // An upload not put in place goes, and its folder is as it was.
  platform::endUpload(connection.upload);
  cancelRetransmit(connection);
  giveSlotBack(connection);
}

int slotOfClient(const sockaddr_in& address) {
  const uint64_t key = clientKey(address);
  for (int i = 0; i < kSlotCount; ++i) {
    if (g_slotKey[i].load(std::memory_order_acquire) == key) return i;
  }
  return kNoTransfer;
}

int findConnection(const sockaddr_in& address, int opcode) {
  const bool request = opcode == RRQ || opcode == WRQ;
  const uint64_t key = clientKey(address);
  // The packets of running transfers find their slot without the table
  // lock; every slot in use lies below the mark, so scanning all of them
  // finds the same one.
  if (!request) {
    if (int slot = slotOfClient(address); slot >= 0) return slot;
  }
  std::lock_guard tableLock(g_tableMutex);
  ConnectionTable& table = g_state.table;
  const int count = table.connectionCount;
  for (int i = 0; i < count; ++i) {
    if (g_slotKey[i].load(std::memory_order_acquire) == key) return request ? kAlreadyActive : i;
  }
  // A sender at 0.0.0.0 names no host that an answer could reach.
  const bool allocate = request && address.sin_addr.s_addr != 0;
  auto take = [&](int slot) {
    std::lock_guard slotLock(g_slotMutex[slot].mutex);
    if (!initConnection(table.slots[slot], address, slot)) return false;
    steerClient(slot, address);
    return true;
  };
  if (allocate) {
    for (int i = 0; i < count; ++i) {
      if (g_slotKey[i].load(std::memory_order_acquire) == 0) return take(i) ? i : kTableFull;
    }
  }
  if (count >= kSlotCount) return kTableFull;
  if (allocate) {
    if (!take(count)) return kTableFull;
    table.connectionCount = count + 1;
    return count;
  }
  return kNoTransfer;
}

}  // namespace brantlow
