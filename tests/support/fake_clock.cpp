#include "tests/support/fake_clock.h"

#include <atomic>
#include <cstdlib>

#include "engine/core.h"

namespace brantlow::test {

namespace {

// The engine's operations take plain functions, so the time lives here.
// Receive threads read it while the test thread moves it.
std::atomic<int64_t> g_nowMs{0};
std::atomic<bool> g_installed{false};

int64_t fakeMonotonic() { return g_nowMs.load(); }

void useClock(int64_t (*clock)()) {
  EngineOps ops = processEngine().ops();
  ops.monotonicMs = clock;
  processEngine().replaceOpsForTesting(ops);
}

}  // namespace

FakeClock::FakeClock(int64_t startMs) {
  if (g_installed.exchange(true)) std::abort();  // two would move one time
  g_nowMs.store(startMs);
  useClock(fakeMonotonic);
}

FakeClock::~FakeClock() {
  useClock(EngineOps::system().monotonicMs);
  g_installed.store(false);
}

int64_t (*FakeClock::source())() { return fakeMonotonic; }

int64_t FakeClock::now() const { return g_nowMs.load(); }

void FakeClock::advance(int64_t ms) { g_nowMs.fetch_add(ms); }

}  // namespace brantlow::test
