// Millisecond tick clock with the 32-bit wrap of the original platform, the
// same clock in 64 bits for deadlines, and the local time of day.
#pragma once

#include <cstdint>

namespace brantlow::platform {

// monotonicMs() in 32 bits: it wraps every 49.7 days, as the original tick
// count does.
uint32_t tickCount();
// Milliseconds of the monotonic clock that never wrap, for the timer table.
int64_t monotonicMs();

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay localTimeOfDay();

// Test seam: a fake clock for the fuzz targets and timer tests, which the
// tick count follows too.
using MonotonicSource = int64_t (*)();
void setMonotonicSource(MonotonicSource source);  // nullptr restores the real clock

}  // namespace brantlow::platform
