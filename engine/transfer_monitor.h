// The list of transfers: a thread-safe model that the engine updates and the
// front ends (the window, or stdout when headless) read. It never waits for a
// reader, so the engine may update it while holding its own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brantlow {

inline constexpr int kColumnCount = 6;

struct ColumnInfo {
  const char* title;
  int width;  // pixels
};
extern const ColumnInfo kColumns[kColumnCount];

enum Column { Status = 0, ClientIp, File, Mode, StartTime, Elapsed };

struct TransferRow {
  std::array<std::string, kColumnCount> cells;  // UTF-8
  int slot = -1;                                // the slot that carries the transfer
  uint16_t clientPort = 0;                      // beside the address of the Client IP cell
  uint32_t startTick = 0;                       // platform::tickCount() at the start, for the elapsed time
  uint64_t expectedBytes = 0;                   // for progress; 0 when unknown
  uint32_t blockSize = 0;                       // as negotiated, bytes
  uint32_t windowSize = 0;                      // blocks per acknowledgement; 0 until the transfer ends
  uint32_t elapsedMs = 0;                       // start to end, once it completed
  uint64_t bytes = 0;                           // moved, once the transfer ended
  int errorCode = -1;                           // the ERROR the server gave it up with, -1 for none
  // Until the transfer ends; a failed send shows "Abort" while it goes on.
  bool running = true;
};

// A request that the server answered with an ERROR instead of a transfer:
// what the log of refusals shows.
struct Refusal {
  int hour = 0, minute = 0, second = 0;  // local time
  std::string client;                    // address and port: 10.0.0.7:1069, [2001:db8::7]:1069
  bool write = false;                    // a write request, else a read request
  std::string file;                      // as requested, for the screen
  // The name it was looked for under, when the remap rules or a firmware
  // quirk made another of it; empty otherwise.
  std::string servedAs;
  std::string mode;     // as requested
  std::string options;  // as requested: name=value, separated by blanks
  uint16_t code = 0;    // the ERROR sent
  std::string text;
  bool answered = true;  // false: dropped without an answer, for the reason of the ERROR
};

// How a refusal was met, as the log shows it: "ERROR 1 File not found", or
// "dropped: Connection already active on this port" for one not answered.
std::string refusalOutcome(const Refusal& refusal);

class TransferMonitor {
 public:
  TransferMonitor();
  static TransferMonitor& instance();

  // Called for every change of a row, under the monitor's lock: it must not
  // block or call back into the monitor.
  using Listener = std::function<void(int index, const TransferRow& row)>;
  void setListener(Listener listener);

  // Called for every refused request, on the engine's thread under the
  // monitor's lock: it must not block or call back into the monitor. A flood
  // of refusals is the listener's to bound, never the server's.
  using RefusalListener = std::function<void(const Refusal& refusal)>;
  void setRefusalListener(RefusalListener listener);
  // Whether anybody listens, so that an unheard refusal costs nothing.
  bool hearsRefusals() const { return hearsRefusals_.load(std::memory_order_relaxed); }
  void reportRefusal(const Refusal& refusal);

  // The list exists once the front end created it; before that every update
  // goes nowhere, as it would to a window that does not exist yet.
  void createList();
  bool listExists() const;

  // A server that runs for months cannot keep a row per transfer: without
  // keeping, a row is dropped once no update can reach it any more, that is
  // when the next transfer of its slot takes a row. Indices never change.
  void keepFinishedRows(bool keep);

  int rowCount() const;  // rows ever made, the index of the next one
  int retainedRowCount() const;
  TransferRow row(int index) const;       // empty when dropped or never made
  std::vector<TransferRow> rows() const;  // those still held, in order

  // Returns the new row's index, or -1 when no list exists.
  int appendRow(TransferRow row);
  // Sets Status and Elapsed of an existing row, and ends it when `ends`;
  // other indices are ignored. A transfer that completed also gives its
  // time and the window it ran with; one that ended, the bytes it moved and
  // the ERROR the server sent, if it sent one.
  void setOutcome(int index, std::string_view status, std::string_view elapsed, bool ends, uint32_t elapsedMs = 0,
                  uint32_t windowSize = 0, uint64_t bytes = 0, int errorCode = -1);

  void clearForTests();

 private:
  mutable std::mutex mutex_;
  bool exists_ = false;
  bool keepFinished_ = true;
  int nextIndex_ = 0;
  std::map<int, TransferRow> rows_;
  std::vector<int> latestOfSlot_;  // by slot, grown as slots appear
  Listener listener_;
  RefusalListener refusalListener_;
  std::atomic<bool> hearsRefusals_{false};
};

// Wire and file-system bytes for the screen: UTF-8 where valid, else each
// byte as the character of the same value.
std::string displayText(std::string_view bytes);

// The character at `at` of UTF-8 `text` when it is one that hides or
// reorders text on a screen or in a log: the Unicode format and separator
// characters U+200B (zero width space), U+2028 and U+2029 (line and
// paragraph separators), U+202A to U+202E and U+2066 to U+2069 (the
// bidirectional embeddings, overrides and isolates) and U+FEFF (byte order
// mark); 0 for any other.
inline unsigned formatCharacterAt(std::string_view text, size_t at) {
  if (at + 2 >= text.size()) return 0;
  const auto first = static_cast<unsigned char>(text[at]);
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if (first != 0xE2 && first != 0xEF) return 0;
  const unsigned code = ((first & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
  if ((second & 0xC0) != 0x80 || (third & 0xC0) != 0x80) return 0;
  const bool hides = code == 0x200B || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                     (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
  return hides ? code : 0;
}

// Control characters that a terminal would obey: 0x00 to 0x1F, 0x7F, and
// U+0080 to U+009F, which the wire's bytes 0x80 to 0x9F widen to; and the
// format characters of formatCharacterAt, which a reader would not see.
// Calls `plain(text)` for each run of other text of the UTF-8 `cell` and
// `control(code)` for each of those characters, in order, so that every
// front end shows each as it must, by this one rule.
template <typename Plain, typename Control>
void forEachControl(std::string_view cell, Plain plain, Control control) {
  size_t start = 0;
  for (size_t i = 0; i < cell.size(); ++i) {
    const auto byte = static_cast<unsigned char>(cell[i]);
    unsigned code = 0;
    size_t width = 1;
    if (byte < 0x20 || byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < cell.size() && static_cast<unsigned char>(cell[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(cell[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(cell[i + 1]);
      width = 2;
    } else if (const unsigned format = formatCharacterAt(cell, i); format != 0) {
      code = format;
      width = 3;
    } else {
      continue;
    }
    plain(cell.substr(start, i - start));
    control(code);
    i += width - 1;
    start = i + 1;
  }
  plain(cell.substr(start));
}

// A control character as the four characters \xNN, a format character as
// the six characters \uNNNN.
std::string controlEscape(unsigned code);

// A text of the log of refusals as it is kept: displayText of the wire's
// bytes, cut after kLoggedTextLimit characters with a marker that tells how
// many bytes it had, so that no request makes a long line.
inline constexpr size_t kLoggedTextLimit = 256;
std::string loggedText(std::string_view bytes);

}  // namespace brantlow
