// Work handed to the thread of a Qt object: the one way the engine's threads
// reach the window, and the way the window defers work to its next turn.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace brantlow {

// Runs `work` on `receiver`'s thread at a later turn of its event loop; from
// any thread, never waiting. Dropped if `receiver` is gone by then.
template <typename Work>
void postTo(QObject* receiver, Work&& work) {
  QMetaObject::invokeMethod(receiver, std::forward<Work>(work), Qt::QueuedConnection);
}

// A wake-up that any thread may ask for as often as it likes: `work` runs on
// the receiver's thread once for every run of asks before it starts. The
// receiver owns it, so no post outlives it.
class CoalescedPost {
 public:
  CoalescedPost(QObject* receiver, std::function<void()> work) : receiver_(receiver), work_(std::move(work)) {}
  CoalescedPost(const CoalescedPost&) = delete;
  CoalescedPost& operator=(const CoalescedPost&) = delete;

  void ask() {
    if (posted_.exchange(true)) return;
    postTo(receiver_, [this] {
      // Cleared first: an ask while `work` runs posts again, and is not lost.
      posted_.store(false);
      work_();
    });
  }

 private:
  QObject* receiver_;
  std::function<void()> work_;
  std::atomic<bool> posted_{false};
};

// Items that any thread adds, taken in batches on the receiver's thread,
// where `take` runs once for every run of adds. With a capacity, the oldest
// items go first, so a flood never holds more than that.
template <typename Item>
class PostedQueue {
 public:
  PostedQueue(QObject* receiver, std::function<void()> take, size_t capacity = 0)
      : capacity_(capacity), wake_(receiver, std::move(take)) {}

  // Any thread. The queue's lock is held only to add the item.
  void add(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (capacity_ != 0 && items_.size() > capacity_) items_.pop_front();
    }
    wake_.ask();
  }

  // The receiver's thread: everything added so far, oldest first.
  std::vector<Item> takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<Item> taken(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return taken;
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::deque<Item> items_;
  CoalescedPost wake_;
};

}  // namespace brantlow
