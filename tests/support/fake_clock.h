// A clock that moves only when the test moves it: the process's engine reads
// it while it lives, for its tick count and its timers, and so may an engine
// or a timer table of the test's own, through source(). One at a time.
#pragma once

#include <cstdint>

namespace brantlow::test {

class FakeClock {
 public:
  // By default just short of 2^32 ms, so that the 32-bit tick count wraps
  // a few seconds in while the 64-bit deadlines go on.
  static constexpr int64_t kDefaultStartMs = (int64_t{1} << 32) - 5000;

  explicit FakeClock(int64_t startMs = kDefaultStartMs);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t now() const;
  void advance(int64_t ms);
  // The clock as a function, for an engine's operations or a timer table.
  static int64_t (*source())();
};

}  // namespace brantlow::test
