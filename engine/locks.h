// Every lock of the program, and the one order in which they are taken: a
// lock is taken only while no lock below it in this list is held.
//
// The engine's:
//   1. the engine lock    Engine::mutex(), an EngineMutex: held shared by a
//                         receive thread for each batch of datagrams and by the
//                         UI thread for each timer expiry; exclusive
//                         (EngineGuard for the process's engine) to start or
//                         stop the server, hand over the settings, or read the
//                         table whole. Whether the server runs and its port are
//                         read without it, its last failure under it held
//                         shared. A stop tells the run's threads first and
//                         takes it only once they have ended.
//   2. a steering lock    Slot::steering, with several receive threads only:
//                         held by whoever took a datagram from the slot's own
//                         socket until that datagram has been handled, so that
//                         a thread refusing a request for want of a slot can
//                         wait for a final ACK in flight.
//   3. the table lock     SlotTable::tableLock(): finding a client's slot by
//                         its address and taking a free one.
//   4. a slot's lock      Slot::lock: the transfer in that slot, one datagram
//                         or expiry at a time; a taken slot is steered under it.
//   5. the workers' lock  Run::workersLock: choosing a worker for a slot being
//                         steered and starting one.
//
// A thread holds one steering lock and one slot's lock at most; the table
// lock is held over a slot's lock only to take a free slot, whose lock nobody
// holds for long, and never while a socket is bound or a thread started.
//
// Below them all, taken with any of the above held and holding none of them:
//   6. the monitor's lock TransferMonitor's own: its rows, and its listeners,
//                         which it calls with the lock held; they only queue:
//   7. the listeners' queues, each under the monitor's lock:
//                         the window's rows to redraw and refusals to show
//                         (ui/monitor_view.h, ui/refusal_log.h), which then post
//                         to Qt's event queue; headless, the refusal lines' rate
//                         limit (server/headless.cpp).
//   8. the output queues  platform::LineWriter's, headless: stdout's rows under
//                         the monitor's lock, stderr's lines under the refusal
//                         lines' lock or the name index's; they only queue, and
//                         the main loop writes them, never under another lock.
//
// And two that are taken alone, below whatever the caller holds:
//   - the name index's    platform::NameIndex, by the case-insensitive look-up
//                         of a request's file, under a slot's lock; what it
//                         says goes to the log, an output queue headless;
//   - the timers' waiter  platform::TimerTable's, only to sleep toward the next
//                         deadline and to be woken from it, by an arming under
//                         a slot's lock.
#pragma once

#include <pthread.h>

namespace brantlow {

// The engine lock. The receive threads take it shared for every batch, one
// after another without a pause, so a lock that lets a reader in while a
// writer waits (glibc's default, under std::shared_mutex) starves the UI
// thread's exclusive hold for as long as transfers run at full speed. This one
// queues new readers behind a waiting writer. So no thread may take it shared
// while it holds it already: with a writer waiting in between, that thread
// would wait for itself.
class EngineMutex {
 public:
  EngineMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~EngineMutex() { pthread_rwlock_destroy(&lock_); }
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brantlow
