#include "server/output_lines.h"

#include <string_view>

namespace brantlow {

namespace {

void appendCell(std::string& line, std::string_view cell) {
  line.push_back('\t');
  forEachControl(
      cell,
      [&line](std::string_view text) {
        for (char c : text) {
          if (c == '\\') line.push_back('\\');
          line.push_back(c);
        }
      },
      [&line](unsigned code) { line += code == '\t'   ? "\\t"
                                       : code == '\n' ? "\\n"
                                                      : controlEscape(code); });
}

}  // namespace

std::string rowLine(int index, const TransferRow& row) {
  std::string line = "row\t" + std::to_string(index);
  for (const std::string& cell : row.cells) appendCell(line, cell);
  line.push_back('\n');
  return line;
}

std::string refusalLine(const Refusal& refusal) {
  std::string line = "refused";
  appendCell(line, refusal.client);
  appendCell(line, refusal.write ? "WRQ" : "RRQ");
  appendCell(line, refusal.servedAs.empty() ? refusal.file : refusal.file + " -> " + refusal.servedAs);
  appendCell(line, refusalOutcome(refusal));
  line.push_back('\n');
  return line;
}

std::optional<std::string> RefusalRateLimit::endSecond() {
  open_ = false;
  if (leftOut_ == 0) return std::nullopt;
  std::string line = "suppressed\t" + std::to_string(leftOut_) + "\n";
  leftOut_ = 0;
  return line;
}

RefusalRateLimit::Verdict RefusalRateLimit::admit(int64_t nowMs) {
  Verdict verdict;
  if (open_ && nowMs - start_ >= kSecondMs) verdict.before = endSecond();
  if (!open_) {
    open_ = true;
    start_ = nowMs;
    printed_ = 0;
  }
  if (printed_ < kLinesPerSecond) {
    ++printed_;
    verdict.print = true;
  } else {
    verdict.firstLeftOut = leftOut_++ == 0;
  }
  return verdict;
}

std::optional<std::string> RefusalRateLimit::flush(int64_t nowMs) {
  if (!open_ || nowMs - start_ < kSecondMs) return std::nullopt;
  return endSecond();
}

}  // namespace brantlow
