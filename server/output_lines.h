// What the headless front end writes: a line per change of a transfer row on
// stdout, a line per refused request on stderr, and the bound on the latter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/transfer_monitor.h"

namespace brantlow {

// row<TAB>index<TAB>cells..., ended by a newline. Inside a cell \, tab and
// newline are written as \\, \t and \n and every other control character as
// \xNN, so that one change is always one line and no client's text can steer
// the terminal.
std::string rowLine(int index, const TransferRow& row);

// refused<TAB>ADDRESS:PORT<TAB>RRQ|WRQ<TAB>name<TAB>ERROR n text (or
// "dropped: text" for a request not answered), ended by a newline, the cells
// escaped as in rowLine; an IPv6 address in brackets. A name that the remap
// rules or a firmware quirk changed shows as "requested -> looked for".
std::string refusalLine(const Refusal& refusal);

// At most kLinesPerSecond refusal lines in any second, so that a flood of bad
// requests cannot fill the journal; for each second in which some were left
// out, one line says how many. A second starts with the first refusal after
// the last one ended. Times are milliseconds of a monotonic clock.
class RefusalRateLimit {
 public:
  static constexpr int kLinesPerSecond = 50;
  static constexpr int64_t kSecondMs = 1000;

  struct Verdict {
    bool print = false;                 // the refusal's own line
    std::optional<std::string> before;  // a suppressed line of the second that ended, first
    bool firstLeftOut = false;          // the first left out of this second: flush() is due at dueAtMs()
  };
  Verdict admit(int64_t nowMs);
  // The suppressed line of a second that has ended by `nowMs`, once.
  std::optional<std::string> flush(int64_t nowMs);
  // At the end of the run: the suppressed line of the second under way.
  std::optional<std::string> finish() { return endSecond(); }
  bool leftOutPending() const { return open_ && leftOut_ > 0; }
  int64_t dueAtMs() const { return start_ + kSecondMs; }

 private:
  std::optional<std::string> endSecond();

  bool open_ = false;
  int64_t start_ = 0;
  int printed_ = 0;
  uint64_t leftOut_ = 0;
};

}  // namespace brantlow
