#include "engine/transfer_monitor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>

#include "engine/connection.h"
#include "platform/clock.h"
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

void TransferMonitor::setOutcome(int index, std::string_view status, std::string_view elapsed, bool ends) {
  std::lock_guard lock(mutex_);
  auto found = rows_.find(index);
  if (!exists_ || found == rows_.end()) return;
  TransferRow& row = found->second;
  row.cells[Status] = status;
  row.cells[Elapsed] = elapsed;
  if (ends) row.running = false;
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
}

std::string displayText(std::string_view bytes) {
  return platform::utf16ToUtf8(platform::utf8ToUtf16(bytes));
}

void addTransferRow(Connection& connection, char direction) {
  TransferRow row;
  const bool sending = direction == 'S';
  row.cells[Status] = sending ? "Putting" : "Getting";
  row.cells[ClientIp] = connection.clientIpText;
  row.cells[File] = displayText(connection.fileName);
  row.cells[Mode] = std::string(connection.netascii == 1 ? "Asc-" : "Bin-") + (sending ? "Snd" : "Rcv");
  platform::TimeOfDay now = platform::localTimeOfDay();
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d ", now.hour, now.minute, now.second);
  row.cells[StartTime] = time;
  row.slot = static_cast<int>(connection.timerId) - 1;
  row.expectedBytes = connection.expectedBytes;
  int index = TransferMonitor::instance().appendRow(std::move(row));
  // A row that could not be made leaves monitorRow as it was.
  if (index >= 0) connection.monitorRow = index;
}

void markComplete(Connection& connection) {
  uint32_t elapsed = platform::tickCount() - connection.startTick;
  uint32_t hundredthsTotal = elapsed / 10;
  uint32_t hundredths = hundredthsTotal % 100;
  uint32_t seconds = hundredthsTotal / 100;
  char text[64];
  std::snprintf(text, sizeof text, "%02u:%02u.%02u, %lu bytes", (seconds / 60) % 60, seconds % 60, hundredths,
                static_cast<unsigned long>(connection.totalBytes));
  TransferMonitor::instance().setOutcome(connection.monitorRow, "Complete", text, true);
}

void markAborted(Connection& connection, std::string_view text) {
  TransferMonitor::instance().setOutcome(connection.monitorRow, "Abort", displayText(text), true);
}

void reportError(Connection& connection, const char* format, int number) {
  char text[256];
  std::snprintf(text, sizeof text, format, number);
  TransferMonitor::instance().setOutcome(connection.monitorRow, "Abort", displayText(text), false);
}

}  // namespace brantlow
