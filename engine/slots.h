// The transfer table: its slots, each carrying one transfer at a time, and
// the index that finds a client's slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/connection.h"

namespace brantlow {

// What finding a client's slot gives when it holds none.
inline constexpr int kNoSlot = -1;

// A slot's buffers: the first four allocated on its first transfer and kept
// until the buffers are freed; the rest only for a transfer that needs them,
// sized for its grant, and given back when it ends.
struct SlotBuffers {
  std::unique_ptr<uint8_t[]> data;       // kPacketBufferSize
  std::unique_ptr<char[]> name;          // kPathCapacity
  std::unique_ptr<uint8_t[]> file;       // kFileBufferSize
  std::unique_ptr<uint8_t[]> request;    // kRequestCapacity
  std::unique_ptr<uint8_t[]> largeData;  // a block beyond what `data` holds
  std::unique_ptr<uint8_t[]> window;     // a window's packets
  std::unique_ptr<BlockStart[]> starts;  // kMostWindowBlocks, a windowed download's
};

// One slot: the record of its transfer, the buffers it works in, its locks
// (their place in the order is in engine/locks.h), its mark and its count of
// bytes. A cache line of its own: the threads that serve different clients
// never share one.
struct alignas(64) Slot {
  explicit Slot(int at) : index(at) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const int index;
  // One datagram or expiry of the transfer at a time.
  std::mutex lock;
  // Held, with several receive threads, by whoever took a datagram from the
  // slot's own socket until that datagram has been handled.
  std::mutex steering;
  // Whether the slot is in use: the one mark, set under the table's and the
  // slot's locks when a client takes it, cleared under the slot's lock, and
  // read without either.
  std::atomic<bool> inUse{false};
  Connection connection;
  SlotBuffers buffers;
  // Bytes moved so far by the transfer: every packet stores it, and the
  // window reads it without any lock, on a line of its own.
  alignas(64) std::atomic<uint64_t> progress{0};

  // The record afresh for the next transfer, pointed at the slot's buffers:
  // the one way a record is reset.
  void renew();
  // A packet buffer of `bytes` for the transfer; false when it cannot be had.
  bool reservePacket(size_t bytes);
  // A window buffer of `bytes`, and for a download the starts of its
  // blocks; false when they cannot be had.
  bool reserveWindow(size_t bytes, bool download);
  // The transfer's own buffers given back: only the kept ones stay.
  void releaseTransferBuffers();
  // Closes the transfer's file, lets its upload go and frees the buffers.
  void freeBuffers();
};

class SlotTable {
 public:
  SlotTable();
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // The slots a run may take, 1 to kMostSlots: MaxConnections as the server
  // started. Changed only while no thread handles datagrams: the records up
  // to it are made here, and never move.
  int limit() const { return limit_; }
  void setLimit(int limit);
  // How many records have been made; a slot below it exists, and stays
  // where it is, so that its progress may be read from any thread.
  int size() const { return size_.load(std::memory_order_acquire); }
  Slot& slot(int index) { return *slots_[index]; }
  const Slot& slot(int index) const { return *slots_[index]; }
  Connection& connection(int index) { return slots_[index]->connection; }

  // The high-water mark: how many slots have carried a transfer since the
  // table was last cleared. A client takes the lowest free slot below it,
  // and the slot at the mark only when none is free; never above limit().
  int highWaterMark() const { return highWaterMark_; }
  bool inUse(int index) const { return slots_[index]->inUse.load(std::memory_order_acquire); }
  // Whether `key` holds the slot: under the slot's lock.
  bool heldBy(int index, const ClientKey& key) const;
  int inUseCount() const { return inUseCount_.load(std::memory_order_relaxed); }

  // Finding a client's slot and taking a free one, under this lock.
  std::mutex& tableLock() { return tableLock_; }
  // The slot that `key` holds, or kNoSlot.
  int find(const ClientKey& key);
  // The lowest free slot below the high-water mark and the limit, or kNoSlot.
  int lowestFree() const;
  // Gives the slot to `client` with its record afresh, raising the mark to
  // it; under the table's and the slot's locks. False, the slot left free,
  // when its buffers cannot be had.
  bool take(int index, const platform::Address& client);
  // The slot is free again; under its lock.
  void release(int index);

  // Every slot free with its record afresh, the mark at 0, no client
  // indexed: the table as a fresh one has it, the slots' buffers kept. Only
  // while no thread handles datagrams.
  void clear();
  // Every slot's file closed and its buffers freed; the marks stay.
  void freeBuffers();

 private:
  static constexpr int kWordBits = 64;
  void markFree(int index, bool isFree);

  std::unique_ptr<Slot> slots_[kMostSlots];
  std::atomic<int> size_{0};
  int limit_ = 0;  // no slot until the buffers are allocated
  std::mutex tableLock_;
  // Under the table lock, but for the free bits, which a release sets under
  // the slot's lock alone.
  int highWaterMark_ = 0;
  // The free slots below the high-water mark, a bit each, for the lowest.
  std::atomic<uint64_t> freeBelowMark_[kMostSlots / kWordBits] = {};
  std::atomic<int> inUseCount_{0};
  // The slot that each client was last given. An entry may be stale, its
  // slot since freed or given to another client; it is believed only when
  // that slot is in use and held by the same client.
  std::unordered_map<ClientKey, int, ClientKeyHash> index_;
};

}  // namespace brantlow
