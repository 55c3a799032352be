#include "platform/clock.h"

#include <ctime>

namespace brantlow::platform {

uint32_t tickCount() { return static_cast<uint32_t>(monotonicMs()); }

int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TimeOfDay localTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace brantlow::platform
