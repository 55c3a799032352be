// Millisecond tick clock with the 32-bit wrap of the original platform, and
// the local time of day.
#pragma once

#include <cstdint>

namespace brantlow::platform {

uint32_t tickCount();

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay localTimeOfDay();

// Test seam: a fake clock for the fuzz targets and timer tests.
using TickSource = uint32_t (*)();
void setTickSource(TickSource source);  // nullptr restores the real clock

}  // namespace brantlow::platform
