#include "server/systemd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/transfer_monitor.h"
#include "platform/mainloop.h"

namespace brantlow::systemd {

namespace {

// sd_notify() does nothing and answers 0 without NOTIFY_SOCKET.
bool notify(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

// A status line is one line: a newline would start another assignment.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

bool notifyReady(std::string_view status) { return notify("READY=1\nSTATUS=" + oneLine(status)); }
bool notifyReloading() { return notify("RELOADING=1\nSTATUS=Reading the settings again"); }
bool notifyStopping() { return notify("STOPPING=1\nSTATUS=Stopping"); }
bool notifyStatus(std::string_view status) { return notify("STATUS=" + oneLine(status)); }

std::string byteText(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // Tenths of the unit, rounded; a unit whose count would show as 1000.0
  // is the next one's 1.0.
  long double unit = 1000;
  for (const char* name : kUnits) {
    const auto tenths = static_cast<uint64_t>(static_cast<long double>(bytes) * 10 / unit + 0.5L);
    if (tenths < 10000 || name == kUnits[std::size(kUnits) - 1]) {
      char text[48];
      std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 " %s", tenths / 10, tenths % 10, name);
      return text;
    }
    unit *= 1000;
  }
  return {};
}

std::string statusText(const StatusFacts& facts) {
  return "Serving " + facts.root + " on port " + std::to_string(facts.port) + ": " + std::to_string(facts.transfers) +
         (facts.transfers == 1 ? " transfer, " : " transfers, ") + byteText(facts.bytesSent) + " sent";
}

StatusUpdates::StatusUpdates(platform::MainLoop& loop, std::function<std::string()> text)
    : loop_(loop), text_(std::move(text)) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  ready();
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return;
  constexpr itimerspec kEveryTwoSeconds = {{2, 0}, {2, 0}};
  ::timerfd_settime(timerFd_, 0, &kEveryTwoSeconds, nullptr);
  loop_.watchReadable(timerFd_, [this] { onTimer(); });
}

StatusUpdates::~StatusUpdates() {
  if (timerFd_ < 0) return;
  loop_.unwatch(timerFd_);
  ::close(timerFd_);
}

void StatusUpdates::ready() {
  sent_ = text_();
  notifyReady(sent_);
}

void StatusUpdates::onTimer() {
  uint64_t expirations = 0;
  if (::read(timerFd_, &expirations, sizeof expirations) < 0) return;
  std::string text = text_();
  if (text == sent_) return;
  notifyStatus(text);
  sent_ = std::move(text);
}

InheritedSockets takeInheritedSockets() {
  InheritedSockets result;
  // Removes LISTEN_FDS and LISTEN_PID, and marks the descriptors close-on-exec.
  const int count = sd_listen_fds(1);
  if (count < 0) {
    result.error = std::string("the sockets from systemd cannot be taken: ") + std::strerror(-count);
    return result;
  }
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    if (sd_is_socket_inet(fd, 0, SOCK_DGRAM, -1, 0) <= 0) {
      result.error = "systemd passed descriptor " + std::to_string(fd) +
                     ", which is not a UDP socket: the socket unit must listen with ListenDatagram=";
      for (int other = SD_LISTEN_FDS_START; other < SD_LISTEN_FDS_START + count; ++other) ::close(other);
      result.sockets.clear();
      return result;
    }
    result.sockets.push_back(fd);
  }
  return result;
}

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  forEachControl(
      text, [&out](std::string_view plain) { out += plain; }, [&out](unsigned code) { out += controlEscape(code); });
  return out;
}

std::string withPort(const JournalEntry& entry) {
  const bool v6 = entry.client.find(':') != std::string::npos;
  return (v6 ? "[" + entry.client + "]" : entry.client) + ":" + std::to_string(entry.clientPort);
}

std::string message(const JournalEntry& entry, const std::string& file) {
  const std::string client = withPort(entry);
  switch (entry.kind) {
    case JournalEntry::Kind::Refused:
      return std::string("refused ") + (entry.write ? "WRQ" : "RRQ") + " of " + file +
             (entry.servedAs.empty() ? "" : " (as " + escaped(entry.servedAs) + ")") + " from " + client + ": ERROR " +
             std::to_string(entry.errorCode) + " " + escaped(entry.errorText);
    case JournalEntry::Kind::Completed:
      return (entry.write ? "received " + file + " from " : "sent " + file + " to ") + client + ", " +
             byteText(entry.bytes);
    case JournalEntry::Kind::Aborted:
      return std::string(entry.write ? "upload of " : "download of ") + file + (entry.write ? " from " : " to ") +
             client + " aborted after " + byteText(entry.bytes) +
             (entry.errorText.empty() ? "" : ": " + escaped(entry.errorText));
  }
  return {};
}

}  // namespace

std::vector<std::string> journalFields(const JournalEntry& entry) {
  static constexpr const char* kOutcomes[] = {"refused", "completed", "aborted"};
  // notice for a refusal, warning for an abort, info for a transfer done
  static constexpr int kPriorities[] = {LOG_NOTICE, LOG_INFO, LOG_WARNING};
  const auto kind = static_cast<size_t>(entry.kind);
  const std::string file = escaped(entry.file);
  std::vector<std::string> fields = {
      "MESSAGE=" + message(entry, file),
      "PRIORITY=" + std::to_string(kPriorities[kind]),
      "SYSLOG_IDENTIFIER=brantlow",
      "CLIENT=" + entry.client,
      "CLIENT_PORT=" + std::to_string(entry.clientPort),
      "FILE=" + file,
      std::string("DIRECTION=") + (entry.write ? "upload" : "download"),
      "BYTES=" + std::to_string(entry.bytes),
      std::string("OUTCOME=") + kOutcomes[kind],
  };
  if (!entry.servedAs.empty()) fields.push_back("SERVED_AS=" + escaped(entry.servedAs));
  if (entry.errorCode >= 0) {
    fields.push_back("ERROR=" + std::to_string(entry.errorCode));
    fields.push_back("ERROR_TEXT=" + escaped(entry.errorText));
  }
  return fields;
}

JournalEntry journalEntryOf(const Refusal& refusal) {
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::Refused;
  // "10.0.0.7:1069", "[2001:db8::7]:1069": the port after the last colon.
  const std::string_view client = refusal.client;
  const size_t colon = client.rfind(':');
  std::string_view address = client.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  entry.client = address;
  if (colon != std::string_view::npos) {
    entry.clientPort = static_cast<uint16_t>(std::strtoul(std::string(client.substr(colon + 1)).c_str(), nullptr, 10));
  }
  entry.write = refusal.write;
  entry.file = refusal.file;
  entry.servedAs = refusal.servedAs;
  entry.errorCode = refusal.code;
  entry.errorText = refusal.text;
  return entry;
}

JournalEntry journalEntryOf(const TransferRow& row) {
  JournalEntry entry;
  const bool completed = row.cells[Status] == "Complete";
  entry.kind = completed ? JournalEntry::Kind::Completed : JournalEntry::Kind::Aborted;
  entry.client = row.cells[ClientIp];
  entry.clientPort = row.clientPort;
  entry.write = row.cells[Mode].ends_with("Rcv");
  entry.file = row.cells[File];
  entry.bytes = row.bytes;
  entry.errorCode = row.errorCode;
  if (!completed) entry.errorText = row.cells[Elapsed];
  return entry;
}

JournalLines::JournalLines() {
  // systemd sets JOURNAL_STREAM to the device and inode of the stream it
  // connected; stderr may since have been sent elsewhere.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return;
  active_ = info.st_dev == device && info.st_ino == inode;
}

void JournalLines::write(const JournalEntry& entry) const {
  if (!active_) return;
  const std::vector<std::string> fields = journalFields(entry);
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string& field : fields) vectors.push_back({const_cast<char*>(field.data()), field.size()});
  sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace brantlow::systemd
