// Running under systemd: the service manager told where the server stands
// (ready, stopping, a status line), the sockets a socket unit hands over,
// and journal entries with fields to search by. Without systemd (no
// NOTIFY_SOCKET, no LISTEN_FDS, no journal behind stderr) each of these does
// nothing, and the program behaves as from a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer_monitor.h"

namespace brantlow::platform {
class MainLoop;
}

namespace brantlow::systemd {

// READY=1 with the first status line, once the server serves.
bool notifyReady(std::string_view status);
// RELOADING=1 while the settings are read again; notifyReady() after.
bool notifyReloading();
// STOPPING=1, as the shutdown begins.
bool notifyStopping();
bool notifyStatus(std::string_view status);

// What the status line says: "Serving /srv/tftp on port 69: 3 transfers,
// 1.2 GB sent".
struct StatusFacts {
  std::string root;
  uint16_t port = 0;
  uint64_t transfers = 0;  // running now
  uint64_t bytesSent = 0;  // since the start
};
std::string statusText(const StatusFacts& facts);

// READY=1 once the server serves, with `text` as the first status line, and
// the line kept current while it runs: `text` is asked every two seconds on
// the loop, and sent when it changed from the last one sent. Without
// NOTIFY_SOCKET nothing is asked.
class StatusUpdates {
 public:
  StatusUpdates(platform::MainLoop& loop, std::function<std::string()> text);
  // READY=1 again, after a reload, with the line as it is now.
  void ready();
  ~StatusUpdates();
  StatusUpdates(const StatusUpdates&) = delete;
  StatusUpdates& operator=(const StatusUpdates&) = delete;

 private:
  void onTimer();

  platform::MainLoop& loop_;
  std::function<std::string()> text_;
  std::string sent_;
  int timerFd_ = -1;
};
// 999 bytes, 1.0 kB, 1.2 GB: decimal units, as disks and links are counted.
std::string byteText(uint64_t bytes);

// The datagram sockets that systemd passed (LISTEN_FDS, LISTEN_PID, from
// descriptor 3 on), for the server to serve instead of binding its own.
// The variables are removed, so that no child takes them for its own, and
// the descriptors are closed on exec. Anything but an IPv4 or IPv6
// datagram socket is an error: the socket unit is wrong, and serving part
// of it would hide that.
struct InheritedSockets {
  std::vector<int> sockets;  // empty without socket activation
  std::string error;
};
InheritedSockets takeInheritedSockets();

// An entry for the journal: a refused request or a finished transfer.
struct JournalEntry {
  enum class Kind { Refused, Completed, Aborted };
  Kind kind = Kind::Completed;
  std::string client;  // the address alone: 10.0.0.7, 2001:db8::7
  uint16_t clientPort = 0;
  bool write = false;  // an upload or a write request
  std::string file;    // UTF-8 for the screen, as the rows show it
  // A refusal: the name it was looked for under, when the remap rules or a
  // firmware quirk made another of it.
  std::string servedAs;
  uint64_t bytes = 0;
  int errorCode = -1;  // the ERROR sent, -1 for none
  std::string errorText;
};
// Its fields, FIELD=value each: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
// CLIENT, CLIENT_PORT, FILE, DIRECTION, BYTES, OUTCOME, SERVED_AS when the
// name was looked for under another, and ERROR with ERROR_TEXT when an
// ERROR was sent, so that `journalctl CLIENT=10.0.0.7` finds one machine's
// story. Control characters are written as \xNN.
std::vector<std::string> journalFields(const JournalEntry& entry);
// A refused request, and a transfer's row once it ended, as entries.
JournalEntry journalEntryOf(const Refusal& refusal);
JournalEntry journalEntryOf(const TransferRow& row);

// Entries go to the journal only when stderr is the journal's own stream
// (JOURNAL_STREAM names it), that is when systemd runs the program; the
// stderr lines go on as they are.
class JournalLines {
 public:
  JournalLines();
  bool active() const { return active_; }
  void write(const JournalEntry& entry) const;  // any thread

 private:
  bool active_ = false;
};

}  // namespace brantlow::systemd
