// The engine's state: its lock, its receive buffer, its timers and its
// counters.
#include <algorithm>
#include <new>

#include "engine/internal.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

std::shared_mutex g_engineMutex;
EngineState g_state;
platform::TimerTable g_timers{kMostSlots};

}  // namespace

EngineGuard::EngineGuard() { g_engineMutex.lock(); }  // exclusive
EngineGuard::~EngineGuard() { g_engineMutex.unlock(); }

std::shared_mutex& engineMutex() { return g_engineMutex; }
std::mutex& steerMutex(int slot) { return g_state.slots.slot(slot).steering; }
std::mutex& tableMutex() { return g_state.slots.tableLock(); }
std::mutex& slotMutex(int slot) { return g_state.slots.slot(slot).lock; }

EngineState& engineState() { return g_state; }

platform::TimerTable& retransmitTimers() { return g_timers; }

Statistics statistics() {
  return {g_state.filesSent.load(std::memory_order_relaxed), g_state.bytesSent.load(std::memory_order_relaxed),
          g_state.filesReceived.load(std::memory_order_relaxed), g_state.bytesReceived.load(std::memory_order_relaxed)};
}

uint32_t transferProgress(int slot) {
  if (slot < 0 || slot >= g_state.slots.size()) return 0;
  return g_state.slots.slot(slot).progress.load(std::memory_order_relaxed);
}

size_t receiveLength() {
  // MaxBlockSize may be unbounded for a moment while the Properties sheet
  // confirms; the receive never asks for more than the buffer holds.
  uint64_t wanted = static_cast<uint64_t>(serverSettings().MaxBlockSize) + kHeaderSize;
  return static_cast<size_t>(std::min<uint64_t>(wanted, g_state.receiveCapacity));
}

void allocateBuffers() {
  if (g_state.buffersReady) return;
  g_state.receiveBuffer = new (std::nothrow) uint8_t[kPacketBufferSize]();
  g_state.receiveCapacity = kPacketBufferSize;
  if (g_state.receiveBuffer == nullptr) {
    serverSettings().MaxBlockSize = 512;
    g_state.receiveBuffer = new (std::nothrow) uint8_t[kSmallPacketBufferSize]();
    g_state.receiveCapacity = g_state.receiveBuffer != nullptr ? kSmallPacketBufferSize : 0;
  }
  g_state.buffersReady = true;
  // Every slot starts free, also after the buffers of an earlier table were
  // given back with transfers still in it.
  g_state.slots.clear();
  g_state.slots.setLimit(static_cast<int>(serverSettings().MaxConnections));
}

void freeBuffers() {
  if (!g_state.buffersReady) return;
  g_state.slots.freeBuffers();
  delete[] g_state.receiveBuffer;
  g_state.receiveBuffer = nullptr;
  g_state.receiveCapacity = 0;
  g_state.buffersReady = false;
}

}  // namespace brantlow
