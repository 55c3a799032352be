#include "engine/transfer_monitor.h"

#include <algorithm>
#include <iterator>

#include "platform/unicode.h"

namespace brantlow {

const ColumnInfo kColumns[kColumnCount] = {
    {"Status", 60}, {"Client IP", 95}, {"File", 80}, {"Mode", 50}, {"Start Time", 65}, {"Elapsed", 130},
};

TransferMonitor& TransferMonitor::instance() {
  static TransferMonitor monitor;
  return monitor;
}

TransferMonitor::TransferMonitor() = default;

void TransferMonitor::setListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void TransferMonitor::setRefusalListener(RefusalListener listener) {
  std::lock_guard lock(mutex_);
  refusalListener_ = std::move(listener);
  hearsRefusals_.store(static_cast<bool>(refusalListener_), std::memory_order_relaxed);
}

void TransferMonitor::reportRefusal(const Refusal& refusal) {
  std::lock_guard lock(mutex_);
  if (refusalListener_) refusalListener_(refusal);
}

void TransferMonitor::createList() {
  std::lock_guard lock(mutex_);
  exists_ = true;
}

bool TransferMonitor::listExists() const {
  std::lock_guard lock(mutex_);
  return exists_;
}

void TransferMonitor::keepFinishedRows(bool keep) {
  std::lock_guard lock(mutex_);
  keepFinished_ = keep;
}

int TransferMonitor::rowCount() const {
  std::lock_guard lock(mutex_);
  return nextIndex_;
}

int TransferMonitor::retainedRowCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(rows_.size());
}

TransferRow TransferMonitor::row(int index) const {
  std::lock_guard lock(mutex_);
  auto found = rows_.find(index);
  return found != rows_.end() ? found->second : TransferRow{};
}

std::vector<TransferRow> TransferMonitor::rows() const {
  std::lock_guard lock(mutex_);
  std::vector<TransferRow> all;
  all.reserve(rows_.size());
  for (const auto& [index, row] : rows_) all.push_back(row);
  return all;
}

int TransferMonitor::appendRow(TransferRow row) {
  std::lock_guard lock(mutex_);
  if (!exists_) return -1;
  const int index = nextIndex_++;
  const int slot = row.slot;
  const TransferRow& added = rows_.emplace(index, std::move(row)).first->second;
  if (slot >= 0) {
    if (static_cast<size_t>(slot) >= latestOfSlot_.size()) latestOfSlot_.resize(static_cast<size_t>(slot) + 1, -1);
    int& latest = latestOfSlot_[static_cast<size_t>(slot)];
    if (!keepFinished_ && latest >= 0) rows_.erase(latest);
    latest = index;
  }
  if (listener_) listener_(index, added);
  return index;
}

void TransferMonitor::setOutcome(int index, std::string_view status, std::string_view elapsed, bool ends,
                                 uint32_t elapsedMs, uint32_t windowSize, uint64_t bytes, int errorCode) {
  std::lock_guard lock(mutex_);
  auto found = rows_.find(index);
  if (!exists_ || found == rows_.end()) return;
  TransferRow& row = found->second;
  row.cells[Status] = status;
  row.cells[Elapsed] = elapsed;
  if (ends) {
    row.running = false;
    row.bytes = bytes;
    row.errorCode = errorCode;
  }
  if (elapsedMs != 0) row.elapsedMs = elapsedMs;
  if (windowSize != 0) row.windowSize = windowSize;
  if (listener_) listener_(index, row);
}

void TransferMonitor::clearForTests() {
  std::lock_guard lock(mutex_);
  rows_.clear();
  nextIndex_ = 0;
  latestOfSlot_.clear();
  keepFinished_ = true;
  exists_ = false;
  listener_ = nullptr;
  refusalListener_ = nullptr;
  hearsRefusals_.store(false, std::memory_order_relaxed);
}

std::string displayText(std::string_view bytes) { return platform::utf16ToUtf8(platform::utf8ToUtf16(bytes)); }

std::string controlEscape(unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (code > 0xFF) {
    return {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  }
  return {'\\', 'x', kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
}

std::string refusalOutcome(const Refusal& refusal) {
  if (!refusal.answered) return "dropped: " + refusal.text;
  return "ERROR " + std::to_string(refusal.code) + " " + refusal.text;
}

std::string loggedText(std::string_view bytes) {
  std::string text = displayText(bytes);
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte but UTF-8's continuation bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters++ == kLoggedTextLimit) {
      text.resize(i);
      text += "\xE2\x80\xA6(" + std::to_string(bytes.size()) + " bytes)";  // an ellipsis
      break;
    }
  }
  return text;
}

}  // namespace brantlow
