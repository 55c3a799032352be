#include "platform/log.h"

#include <atomic>

namespace brantlow::platform {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void setLogSink(LogSink sink) { g_sink.store(sink); }

void logMessage(std::string_view message) {
  if (LogSink sink = g_sink.load()) sink(message);
}

}  // namespace brantlow::platform
