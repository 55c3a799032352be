// What the lower layers have to tell whoever runs the program. They write it
// nowhere themselves: the front end sets where it goes, as tftp-hpa's
// tftpd_log leaves it to the daemon.
#pragma once

#include <string_view>

namespace brantlow::platform {

// One message: no program name, no line end.
using LogSink = void (*)(std::string_view message);

// Until a sink is set (or after nullptr), messages go nowhere. Any thread
// may log.
void setLogSink(LogSink sink);
void logMessage(std::string_view message);

}  // namespace brantlow::platform
