// Millisecond tick clock with the 32-bit wrap of the original platform, the
// same clock in 64 bits for deadlines, and the local time of day.
#pragma once

#include <cstdint>

namespace brantlow::platform {

uint32_t tickCount();
// Milliseconds of the monotonic clock that never wrap, for the timer table.
int64_t monotonicMs();

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay localTimeOfDay();

// Test seams: a fake clock for the fuzz targets and timer tests. Each
// replaces one of the two readings; a test that moves time sets both.
using TickSource = uint32_t (*)();
void setTickSource(TickSource source);  // nullptr restores the real clock
using MonotonicSource = int64_t (*)();
void setMonotonicSource(MonotonicSource source);  // nullptr restores the real clock

}  // namespace brantlow::platform
