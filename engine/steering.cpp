// With several receive threads: each slot's client is read by one thread,
// through a socket of the slot's own.
#include "engine/internal.h"
#include "engine/run.h"

namespace brantlow {

void steerClient(int slot, const sockaddr_in& address) {
  Run* run = currentRun();
  if (run == nullptr || !run->steers()) return;
  // Should it fail, the port's own sockets still receive the client.
  platform::connectUdpSocket(run->steering[static_cast<size_t>(slot)], address);
}

SteeredDatagrams::SteeredDatagrams(Run& run, uint8_t* buffer, size_t capacity)
    : run_(run), buffer_(buffer), capacity_(capacity) {}

bool SteeredDatagrams::next(sockaddr_in& from, size_t& length) {
  while (++slot_ < kSlotCount) {
    if (held_.owns_lock()) held_.unlock();
    if (!slotInUse(slot_)) continue;
    // The slot's thread may be handling a datagram of it right now: that is
    // waited for, as a queued one is taken here.
    held_ = std::unique_lock(steerMutex(slot_));
    int error = 0;
    ssize_t got;
    {
      std::lock_guard slotLock(slotMutex(slot_));
      got = platform::receiveDatagram(run_.steering[static_cast<size_t>(slot_)], buffer_, capacity_, from, error,
                                      false);
    }
    if (got > 0) {
      length = static_cast<size_t>(got);
      return true;
    }
  }
  if (held_.owns_lock()) held_.unlock();
  return false;
}

}  // namespace brantlow
