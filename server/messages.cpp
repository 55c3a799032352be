#include "server/messages.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace brantlow {

namespace {

// One write per line, so that lines of several threads never mix.
void toStderr(std::string_view message) {
  std::string line = "brantlow: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void sendMessagesToStderr() { platform::setLogSink(toStderr); }

}  // namespace brantlow
