// The rows of the transfer list as the engine's transfers fill them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/internal.h"
#include "engine/transfer_monitor.h"
#include "platform/clock.h"

namespace brantlow {

void addTransferRow(Engine& engine, Connection& connection) {
  TransferRow row;
  const bool sending = connection.direction == Direction::Download;
  row.cells[Status] = sending ? "Putting" : "Getting";
  row.cells[ClientIp] = connection.clientIpText;
  row.cells[File] = displayText(connection.fileName);
  row.cells[Mode] =
      std::string(connection.mode == TransferMode::Netascii ? "Asc-" : "Bin-") + (sending ? "Snd" : "Rcv");
  platform::TimeOfDay now = platform::localTimeOfDay();
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d ", now.hour, now.minute, now.second);
  row.cells[StartTime] = time;
  row.slot = static_cast<int>(connection.timerId) - 1;
  row.clientPort = connection.client.port();
  row.startTick = connection.startTick;
  row.expectedBytes = connection.expectedBytes;
  row.blockSize = static_cast<uint32_t>(std::max(connection.blockSize, 0));
  row.windowSize = connection.windowSize;
  int index = engine.monitor().appendRow(std::move(row));
  // A row that could not be made leaves monitorRow as it was.
  if (index >= 0) connection.monitorRow = index;
}

void markComplete(Engine& engine, Connection& connection) {
  uint32_t elapsed = engine.tickCount() - connection.startTick;
  uint32_t hundredthsTotal = elapsed / 10;
  uint32_t hundredths = hundredthsTotal % 100;
  uint32_t seconds = hundredthsTotal / 100;
  char text[64];
  std::snprintf(text, sizeof text, "%02u:%02u.%02u, %llu bytes", (seconds / 60) % 60, seconds % 60, hundredths,
                static_cast<unsigned long long>(connection.totalBytes));
  engine.monitor().setOutcome(connection.monitorRow, "Complete", text, true, elapsed, connection.windowSize,
                              connection.totalBytes);
}

void markAborted(Engine& engine, Connection& connection, std::string_view text, int errorCode) {
  engine.monitor().setOutcome(connection.monitorRow, "Abort", displayText(text), true, 0, 0, connection.totalBytes,
                              errorCode);
}

void markAbortedWhileRunning(Engine& engine, Connection& connection, const char* format, int number) {
  char text[256];
  std::snprintf(text, sizeof text, format, number);
  engine.monitor().setOutcome(connection.monitorRow, "Abort", displayText(text), false);
}

namespace {

// The next zero-terminated field of a request, or what is left of it.
std::string_view nextField(std::string_view& rest) {
  const size_t end = std::min(rest.find('\0'), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return field;
}

}  // namespace

void reportRefusal(Engine& engine, const Address& client, const uint8_t* request, size_t length, TftpError error,
                   std::string_view servedAs, Answered answered) {
  const ErrorInfo& info = errorInfo(error);
  engine.metrics().countRefusal(info.code);
  TransferMonitor& monitor = engine.monitor();
  if (!monitor.hearsRefusals() || length < 2) return;
  Refusal refusal;
  const platform::TimeOfDay now = platform::localTimeOfDay();
  refusal.hour = now.hour;
  refusal.minute = now.minute;
  refusal.second = now.second;
  refusal.client = client.textWithPort();
  refusal.write = request[1] == WRQ;
  std::string_view rest(reinterpret_cast<const char*>(request) + 2, length - 2);
  // Each text cut to its bound: a name of thousands of bytes, fifty times a
  // second, would fill the journal.
  refusal.file = loggedText(nextField(rest));
  refusal.mode = loggedText(nextField(rest));
  refusal.servedAs = loggedText(servedAs);
  std::string options;
  while (!rest.empty()) {
    std::string_view name = nextField(rest);
    std::string_view value = nextField(rest);
    if (!options.empty()) options += ' ';
    options += name;
    options += '=';
    options += value;
  }
  refusal.options = loggedText(options);
  refusal.code = info.code;
  refusal.text = info.text;
  refusal.answered = answered == Answered::Yes;
  monitor.reportRefusal(refusal);
}

}  // namespace brantlow
