// Millisecond tick clock with the 32-bit wrap of the original platform, the
// same clock in 64 bits for deadlines, and the local time of day. The engine
// takes its clock as one of its operations (engine/core.h), so that a test
// can move it.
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

}  // namespace brantlow::platform
