#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace brantlow::platform {

namespace {

uint32_t realTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps every 49.7 days, as the original tick count does
}

std::atomic<TickSource> g_ticks{realTicks};

}  // namespace

uint32_t tickCount() { return g_ticks.load(std::memory_order_relaxed)(); }

void setTickSource(TickSource source) { g_ticks.store(source != nullptr ? source : realTicks); }

TimeOfDay localTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace brantlow::platform
