#include "engine/slots.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace brantlow {

namespace {

// Zeroed, or null when the memory cannot be had: a slot without its buffers
// is refused, never the server brought down.
template <typename T>
std::unique_ptr<T[]> allocateZeroed(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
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

void Slot::renew() {
  connection = Connection{};
  connection.timerId = index + 1;
  connection.dataBuffer = buffers.data.get();
  connection.fileName = buffers.name.get();
  connection.fileBuffer = buffers.file.get();
  connection.request = buffers.request.get();
}

bool Slot::reservePacket(size_t bytes) {
  if (bytes <= static_cast<size_t>(kPacketBufferSize)) return true;
  // Never read before it is written: no need to clear it.
  buffers.largeData.reset(new (std::nothrow) uint8_t[bytes]);
  if (!buffers.largeData) return false;
  connection.dataBuffer = buffers.largeData.get();
  return true;
}

bool Slot::reserveWindow(size_t bytes, bool download) {
  buffers.window.reset(new (std::nothrow) uint8_t[bytes]);
  if (download) buffers.starts = allocateZeroed<BlockStart>(kMostWindowBlocks);
  if (!buffers.window || (download && !buffers.starts)) {
    releaseTransferBuffers();
    return false;
  }
  connection.windowBuffer = buffers.window.get();
  connection.windowCapacity = bytes;
  connection.blockStarts = buffers.starts.get();
  return true;
}

void Slot::releaseTransferBuffers() {
  buffers.largeData.reset();
  buffers.window.reset();
  buffers.starts.reset();
  connection.dataBuffer = buffers.data.get();
  connection.windowBuffer = nullptr;
  connection.windowCapacity = 0;
  connection.blockStarts = nullptr;
}

void Slot::freeBuffers() {
  platform::closeFile(connection.fileHandle);
  platform::endUpload(connection.upload);
  buffers = SlotBuffers{};
  connection.dataBuffer = nullptr;
  connection.fileName = nullptr;
  connection.fileBuffer = nullptr;
  connection.request = nullptr;
  connection.windowBuffer = nullptr;
  connection.windowCapacity = 0;
  connection.blockStarts = nullptr;
}

SlotTable::SlotTable() = default;

void SlotTable::setLimit(int limit) {
  limit_ = std::clamp(limit, 1, kMostSlots);
  for (int made = size(); made < limit_; ++made) {
    slots_[made] = std::make_unique<Slot>(made);
    slots_[made]->renew();
    size_.store(made + 1, std::memory_order_release);
  }
}

bool SlotTable::heldBy(int index, const ClientKey& key) const {
  return inUse(index) && slots_[index]->connection.owner == key;
}

void SlotTable::markFree(int index, bool isFree) {
  const uint64_t bit = uint64_t{1} << (index % kWordBits);
  if (isFree) {
    freeBelowMark_[index / kWordBits].fetch_or(bit, std::memory_order_relaxed);
  } else {
    freeBelowMark_[index / kWordBits].fetch_and(~bit, std::memory_order_relaxed);
  }
}

int SlotTable::find(const ClientKey& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return kNoSlot;
  const int index = found->second;
  if (heldBy(index, key)) return index;
  index_.erase(found);
  return kNoSlot;
}

int SlotTable::lowestFree() const {
  const int end = std::min(highWaterMark_, limit_);
  for (int word = 0; word * kWordBits < end; ++word) {
    uint64_t bits = freeBelowMark_[word].load(std::memory_order_relaxed);
    if (const int left = end - word * kWordBits; left < kWordBits) bits &= (uint64_t{1} << left) - 1;
    if (bits != 0) return word * kWordBits + std::countr_zero(bits);
  }
  return kNoSlot;
}

bool SlotTable::take(int index, const platform::Address& client) {
  Slot& slot = *slots_[index];
  if (slot.inUse.load(std::memory_order_relaxed)) return false;
  SlotBuffers& buffers = slot.buffers;
  if (!buffers.data) buffers.data = allocateZeroed<uint8_t>(kPacketBufferSize);
  if (!buffers.name) buffers.name = allocateZeroed<char>(kPathCapacity);
  if (!buffers.file) buffers.file = allocateZeroed<uint8_t>(kFileBufferSize);
  if (!buffers.request) buffers.request = allocateZeroed<uint8_t>(kRequestCapacity);
  // Without its buffers the slot cannot carry a transfer; it stays free.
  if (!buffers.data || !buffers.name || !buffers.file || !buffers.request) return false;
  auto last = index_.find(slot.connection.owner);
  if (last != index_.end() && last->second == index) index_.erase(last);
  slot.renew();
  slot.connection.client = client;
  slot.connection.owner = ClientKey(client);
  const std::string text = client.text();
  std::snprintf(slot.connection.clientIpText, sizeof slot.connection.clientIpText, "%s", text.c_str());
  index_[slot.connection.owner] = index;
  slot.progress.store(0, std::memory_order_relaxed);
  markFree(index, false);
  highWaterMark_ = std::max(highWaterMark_, index + 1);
  inUseCount_.fetch_add(1, std::memory_order_relaxed);
  slot.inUse.store(true, std::memory_order_release);
  return true;
}

void SlotTable::release(int index) {
  Slot& slot = *slots_[index];
  if (!slot.inUse.load(std::memory_order_relaxed)) return;
  // The buffers go first: a request that finds the table full waits for a
  // slot seen in use, and must not find it marked free before it can be
  // taken.
  slot.releaseTransferBuffers();
  slot.inUse.store(false, std::memory_order_release);
  inUseCount_.fetch_sub(1, std::memory_order_relaxed);
  markFree(index, true);
}

void SlotTable::clear() {
  for (int i = 0; i < size(); ++i) {
    slots_[i]->inUse.store(false, std::memory_order_relaxed);
    slots_[i]->releaseTransferBuffers();
    slots_[i]->renew();
  }
  for (auto& word : freeBelowMark_) word.store(0, std::memory_order_relaxed);
  inUseCount_.store(0, std::memory_order_relaxed);
  index_.clear();
  highWaterMark_ = 0;
}

void SlotTable::freeBuffers() {
  for (int i = 0; i < size(); ++i) slots_[i]->freeBuffers();
}

}  // namespace brantlow
