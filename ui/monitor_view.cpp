#include "ui/monitor_view.h"

#include <arpa/inet.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QKeySequence>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QStyleOptionProgressBar>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "engine/engine.h"
#include "ui/context_menu_keys.h"
#include "ui/dialog_units.h"
#include "ui/open_folder.h"

namespace brantlow {

namespace {

// A cell may end in the newline of a socket failure's text; one line shows it.
// Every other control character shows as \xNN, as on the headless rows.
QString cellText(const std::string& cell) {
  std::string shown;
  forEachControl(
      cell, [&shown](std::string_view text) { shown += text; },
      [&shown](unsigned code) { shown += code == '\n' ? std::string(1, ' ') : controlEscape(code); });
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())).trimmed();
}

// The widest text of fixed form each column holds; the File column's paths
// have no such bound, and the Elapsed column's byte counts are grouped.
constexpr std::array<std::array<const char*, 4>, kListColumnCount> kWidestTexts = {{
    {"Complete", "Putting", "Getting", "Abort"},
    {"255.255.255.255", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    {"Asc-Snd", "Asc-Rcv", "Bin-Snd", "Bin-Rcv"},
    {"00:00:00 ", nullptr, nullptr, nullptr},
    {"Too many retries", "00:00, 1023.9 MiB/s", nullptr, nullptr},
    {"100% of 1023.9 MiB", "average 1023.9 MiB/s", nullptr, nullptr},
}};
constexpr uint32_t kLargestCount = 4294967295u;

QString twoDigits(uint64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A running transfer's time so far: minutes and seconds, hours when it has them.
QString durationText(uint32_t ms) {
  const uint64_t seconds = ms / 1000;
  const QString minutesAndSeconds = twoDigits((seconds / 60) % 60) + ":" + twoDigits(seconds % 60);
  return seconds >= 3600 ? QString::number(seconds / 3600) + ":" + minutesAndSeconds : minutesAndSeconds;
}

// The engine's text of a completed transfer: "mm:ss.hh, N bytes".
const QRegularExpression& completeText() {
  static const QRegularExpression pattern(QStringLiteral("^(\\d\\d):(\\d\\d)\\.(\\d\\d), (\\d+) bytes$"));
  return pattern;
}

// The client's address and port as one text, an IPv6 address in brackets.
QString clientWithPort(const TransferRow& row) {
  const QString address = cellText(row.cells[ClientIp]);
  return (address.contains(u':') ? "[" + address + "]" : address) + ":" + QString::number(row.clientPort);
}

}  // namespace

QString addressSortKey(const std::string& address, uint16_t port) {
  uint8_t bytes[16] = {};
  if (::inet_pton(AF_INET, address.c_str(), bytes + 12) == 1) {
    bytes[10] = bytes[11] = 0xFF;  // as an IPv4-mapped IPv6 address
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
    return "~" + cellText(address);
  }
  QString key;
  for (uint8_t byte : bytes) key += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
  return key + QStringLiteral(":%1").arg(port, 5, 10, QLatin1Char('0'));
}

namespace {

QIcon abortIcon() {
  static const QIcon icon =
      QIcon::fromTheme("dialog-error", QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical));
  return icon;
}

}  // namespace

QString pathBelowRoot(const QString& path, const QString& root) {
  QString folder = root;
  while (folder.size() > 1 && (folder.endsWith('/') || folder.endsWith('\\'))) folder.chop(1);
  if (folder.isEmpty() || folder == "/" || !path.startsWith(folder) || path.size() <= folder.size()) return path;
  qsizetype start = folder.size();
  if (path[start] != '/' && path[start] != '\\') return path;  // a sibling: /srv/tftp2 beside /srv/tftp
  while (start < path.size() && (path[start] == '/' || path[start] == '\\')) ++start;
  return start < path.size() ? path.mid(start) : path;
}

QString elidedPath(const QString& path, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(path) <= width) return path;
  const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const QString name = path.mid(slash + 1);
  const QString ellipsis = QStringLiteral("…");
  const int nameWidth = metrics.horizontalAdvance(name);
  if (slash < 0 || nameWidth > width) return metrics.elidedText(name, Qt::ElideMiddle, width);
  const QString folders = path.left(slash + 1);
  const int room = width - nameWidth;
  // The folders' last separator stays, so that the name reads as a name.
  if (room < metrics.horizontalAdvance(ellipsis + folders.right(1))) return name;
  QString cut =
      metrics.elidedText(folders.chopped(1), Qt::ElideMiddle, room - metrics.horizontalAdvance(folders.right(1)));
  if (cut.isEmpty()) cut = ellipsis;
  return cut + folders.right(1) + name;
}

QString groupedNumber(uint64_t number) { return QLocale().toString(static_cast<qulonglong>(number)); }

QString withGroupedBytes(const QString& text) {
  QRegularExpressionMatch match = completeText().match(text);
  if (!match.hasMatch()) return text;
  return text.left(match.capturedStart(4)) + groupedNumber(match.captured(4).toULongLong()) + " bytes";
}

int MonitorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int MonitorModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kListColumnCount; }

QVariant MonitorModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    if (section >= 0 && section < kColumnCount) return QString::fromUtf8(kColumns[section].title);
    if (section == kProgressColumn) return QStringLiteral("Progress");
  }
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

int MonitorModel::rowOf(int monitorIndex) const {
  auto found = std::lower_bound(entries_.begin(), entries_.end(), monitorIndex,
                                [](const Entry& entry, int index) { return entry.monitorIndex < index; });
  if (found == entries_.end() || found->monitorIndex != monitorIndex) return -1;
  return static_cast<int>(found - entries_.begin());
}

int MonitorModel::lastMonitorIndex() const { return entries_.empty() ? -1 : entries_.back().monitorIndex; }

bool MonitorModel::running(int index) const {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return false;
  const Entry& entry = entries_[static_cast<size_t>(index)];
  const int slot = entry.row.slot;
  if (!entry.row.running || slot < 0 || slot >= static_cast<int>(newestOfSlot_.size())) return false;
  return newestOfSlot_[static_cast<size_t>(slot)] == entry.monitorIndex;
}

// A rate of bytes per second, as the locale writes data sizes.
QString rateText(uint64_t bytes, uint32_t ms) {
  return QLocale().formattedDataSize(static_cast<qint64>(bytes * 1000 / std::max(ms, 1u)), 1) + "/s";
}

QString MonitorModel::elapsedText(const Entry& entry, bool live) const {
  const TransferRow& row = entry.row;
  const std::string& cell = row.cells[Elapsed];
  if (!live || !cell.empty()) return withGroupedBytes(cellText(cell));
  const uint32_t ms = entry.shownMs;
  QString text = durationText(ms);
  // Too early for a rate that means anything.
  if (ms >= 500) {
    text += ", " + rateText(entry.moved, ms);
    if (entry.moved > 0 && row.expectedBytes > entry.moved) {
      const uint64_t leftMs = (row.expectedBytes - entry.moved) * ms / entry.moved;
      text += ", " + durationText(static_cast<uint32_t>(std::min<uint64_t>(leftMs, UINT32_MAX))) + " left";
    }
  }
  return text;
}

QString MonitorModel::details(const TransferRow& row) const {
  QStringList parts;
  if (row.blockSize > 0) parts << "Blocks of " + groupedNumber(row.blockSize) + " bytes";
  if (row.windowSize > 1) {
    parts << QStringLiteral("%1 blocks per acknowledgement").arg(row.windowSize);
  } else if (row.windowSize == 1) {
    parts << "each block acknowledged";
  }
  return parts.join(", ");
}

QVariant MonitorModel::sortKey(const Entry& entry, int column, bool live) const {
  const TransferRow& row = entry.row;
  switch (column) {
    case ClientIp:
      return addressSortKey(row.cells[ClientIp], row.clientPort);
    case File:
      return pathBelowRoot(cellText(row.cells[File]), root_);
    case Elapsed: {
      // Durations in order, shortest first, then the reasons of aborts. A
      // running row's time is the one shown, which changes only with a
      // signal of the change, so that the sorted order always holds.
      auto duration = [](uint64_t ms) { return QStringLiteral("0:%1").arg(ms, 12, 10, QLatin1Char('0')); };
      if (live && row.cells[Elapsed].empty()) return duration(entry.shownMs);
      QRegularExpressionMatch match = completeText().match(cellText(row.cells[Elapsed]));
      if (!match.hasMatch()) return "1:" + cellText(row.cells[Elapsed]);
      if (row.elapsedMs > 0) return duration(row.elapsedMs);
      const uint64_t hundredths = (match.captured(1).toULongLong() * 60 + match.captured(2).toULongLong()) * 100 +
                                  match.captured(3).toULongLong();
      return duration(hundredths * 10);
    }
    case kProgressColumn: {
      if (!live) return qlonglong(-1);
      if (row.expectedBytes == 0) return qlonglong(0);
      return static_cast<qlonglong>(std::min<uint64_t>(1000, uint64_t{entry.moved} * 1000 / row.expectedBytes));
    }
    default:
      return cellText(row.cells[static_cast<size_t>(column)]);
  }
}

QVariant MonitorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(entries_.size())) return {};
  const Entry& entry = entries_[static_cast<size_t>(index.row())];
  const TransferRow& row = entry.row;
  const int column = index.column();
  const bool live = running(index.row());
  if (role == kAbortedRole) return row.cells[Status] == "Abort";
  if (role == kSortRole) return sortKey(entry, column, live);
  if (column < kColumnCount) {
    if (role == kFullTextRole && column == File) return cellText(row.cells[File]);
    if (role == kFullTextRole) role = Qt::DisplayRole;
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
      const bool tip = role == Qt::ToolTipRole;
      if (column == File) return tip ? cellText(row.cells[File]) : pathBelowRoot(cellText(row.cells[File]), root_);
      // Eight transfers from one address differ in their ports.
      if (column == ClientIp && tip) return clientWithPort(row);
      const QString text =
          column == Elapsed ? elapsedText(entry, live) : cellText(row.cells[static_cast<size_t>(column)]);
      if (tip && (column == Mode || column == Elapsed) && !details(row).isEmpty()) return text + "\n" + details(row);
      return text;
    }
    if (role == Qt::DecorationRole && column == Status && row.cells[Status] == "Abort") return abortIcon();
    return {};
  }
  if (column != kProgressColumn) return {};
  if (!live) {
    // A completed transfer's average rate, where its time was long enough to tell.
    const QRegularExpressionMatch match = completeText().match(cellText(row.cells[Elapsed]));
    if (!match.hasMatch() || row.elapsedMs == 0 || match.captured(4).toULongLong() == 0) return {};
    if (role == Qt::DisplayRole || role == kFullTextRole || role == Qt::ToolTipRole) {
      const QString text = "average " + rateText(match.captured(4).toULongLong(), row.elapsedMs);
      return role == Qt::ToolTipRole && !details(row).isEmpty() ? text + "\n" + details(row) : text;
    }
    return {};
  }
  const uint64_t moved = entry.moved;
  const bool bar = row.expectedBytes > 0;
  const int perMille =
      bar ? static_cast<int>(std::min<uint64_t>(1000, static_cast<uint64_t>(moved) * 1000 / row.expectedBytes)) : -1;
  if (role == kProgressRole) return perMille;
  if (role == Qt::DisplayRole || role == kFullTextRole) {
    // The bar says how far and of how much; without a size, the bytes.
    return bar ? QStringLiteral("%1% of %2")
                     .arg(perMille / 10)
                     .arg(QLocale().formattedDataSize(static_cast<qint64>(row.expectedBytes), 1))
               : groupedNumber(moved) + " bytes";
  }
  if (role == Qt::ToolTipRole) {
    const QString text = bar ? groupedNumber(moved) + " of " + groupedNumber(row.expectedBytes) + " bytes"
                             : groupedNumber(moved) + " bytes";
    return details(row).isEmpty() ? text : text + "\n" + details(row);
  }
  return {};
}

void MonitorModel::setRow(int monitorIndex, const TransferRow& row) {
  if (monitorIndex < 0) return;
  const int at = rowOf(monitorIndex);
  if (at >= 0) {
    entries_[static_cast<size_t>(at)].row = row;
    emit dataChanged(index(at, 0), index(at, kProgressColumn));
  } else if (monitorIndex > lastMonitorIndex()) {
    const int end = static_cast<int>(entries_.size());
    beginInsertRows({}, end, end);
    entries_.push_back({monitorIndex, row, 0, engineTickCount() - row.startTick});
    endInsertRows();
  } else {
    return;  // cleared from the list
  }
  if (row.slot >= 0) {
    if (static_cast<size_t>(row.slot) >= newestOfSlot_.size())
      newestOfSlot_.resize(static_cast<size_t>(row.slot) + 1, -1);
    int& newest = newestOfSlot_[static_cast<size_t>(row.slot)];
    const int before = newest;
    newest = std::max(newest, monitorIndex);
    // The slot's earlier row is no longer live: its texts and keys change.
    if (const int earlier = rowOf(before); before != newest && earlier >= 0) {
      emit dataChanged(index(earlier, 0), index(earlier, kProgressColumn));
    }
  }
}

void MonitorModel::setRoot(const QString& root) {
  if (root == root_) return;
  root_ = root;
  if (!entries_.empty()) emit dataChanged(index(0, File), index(rowCount() - 1, File));
}

bool MonitorModel::refreshProgress() {
  bool any = false;
  // Running rows are near the end: the newest row of each slot.
  for (int newest : newestOfSlot_) {
    const int at = rowOf(newest);
    if (!running(at)) continue;
    any = true;
    Entry& entry = entries_[static_cast<size_t>(at)];
    entry.moved = transferProgress(entry.row.slot);
    // The elapsed time moves on even when no byte did. One row at a time,
    // each told as it changes, so that a sorted list re-sorts each in turn.
    entry.shownMs = engineTickCount() - entry.row.startTick;
    emit dataChanged(index(at, Elapsed), index(at, kProgressColumn));
  }
  return any;
}

void MonitorModel::clearFinished() {
  // From the end, a run of finished rows at a time.
  int end = static_cast<int>(entries_.size());
  while (end > 0) {
    int last = end - 1;
    while (last >= 0 && running(last)) --last;
    if (last < 0) break;
    int first = last;
    while (first > 0 && !running(first - 1)) --first;
    beginRemoveRows({}, first, last);
    entries_.erase(entries_.begin() + first, entries_.begin() + last + 1);
    endRemoveRows();
    end = first;
  }
}

void RowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  if (!index.data(MonitorModel::kAbortedRole).toBool()) return;
  // A fifth of a red toward the palette's base: pink on white, a dark red on
  // a dark base, and the palette's own text legible on either.
  const QColor base = option->palette.color(QPalette::Base);
  const QColor red(218, 68, 83);
  auto mix = [](int from, int to) { return (from * 4 + to) / 5; };
  option->backgroundBrush =
      QColor(mix(base.red(), red.red()), mix(base.green(), red.green()), mix(base.blue(), red.blue()));
}

void PathDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  RowDelegate::initStyleOption(option, index);
  // The room the style leaves the text, as it draws an item's text.
  const QWidget* widget = option->widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const int width = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget).width() - 2 * margin;
  option->text = elidedPath(option->text, option->fontMetrics, width);
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int perMille =
      index.data(MonitorModel::kProgressRole).isValid() ? index.data(MonitorModel::kProgressRole).toInt() : -1;
  if (perMille < 0) {
    RowDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.direction = option.direction;
  bar.fontMetrics = option.fontMetrics;
  bar.palette = option.palette;
  bar.minimum = 0;
  bar.maximum = 1000;
  bar.progress = perMille;
  bar.text = index.data(Qt::DisplayRole).toString();
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

MonitorView::MonitorView(int templateId, QWidget* parent)
    : QWidget(parent),
      list_(new QTreeView(this)),
      model_(new MonitorModel(this)),
      sorted_(new QSortFilterProxyModel(this)),
      changed_(this, [this] { takeChanges(); }) {
  setObjectName("MonitorView");
  setWindowTitle("Brantlow");
  const bool wide = templateId != kNarrowMonitorTemplate;

  sorted_->setSourceModel(model_);
  sorted_->setSortRole(MonitorModel::kSortRole);
  sorted_->setSortCaseSensitivity(Qt::CaseInsensitive);
  sorted_->setDynamicSortFilter(true);

  list_->setObjectName("TransferList");
  list_->setAccessibleName("Transfers");
  list_->setModel(sorted_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(wide ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Durations and reasons read from their start; paths have their own rule.
  list_->setTextElideMode(Qt::ElideRight);
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setItemDelegateForColumn(File, new PathDelegate(list_));
  list_->setItemDelegateForColumn(kProgressColumn, new ProgressDelegate(list_));
  QHeaderView* header = list_->header();
  header->setSectionsMovable(false);
  header->setStretchLastSection(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // In order of arrival until a header is clicked; a third click returns to it.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setSortIndicatorClearable(true);
  list_->setSortingEnabled(true);
  // The File column is the room the others leave, so only they are sized by hand.
  header->setSectionResizeMode(File, QHeaderView::Fixed);
  fitColumns();
  connect(header, &QHeaderView::sectionResized, this, [this](int column) {
    if (!adjustingColumns_ && column != File) giveRoomToFileColumn();
  });
  list_->viewport()->installEventFilter(this);

  // The list's place in its template, left and top, mirrored on the other
  // sides so that it fills the window.
  const DialogUnits units(font());
  const int left = units.x(wide ? 5 : 2);
  const int top = units.y(3);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(left, top, left, top);
  layout->addWidget(list_);

  createActions();

  progressTimer_.setInterval(kProgressRefreshMs);
  connect(&progressTimer_, &QTimer::timeout, this, &MonitorView::refreshProgress);

  TransferMonitor& monitor = TransferMonitor::instance();
  // The engine's thread, under the monitor's lock: only the row's index is
  // noted; the rows are read on this widget's thread.
  monitor.setListener([this](int index, const TransferRow&) { changed_.add(index); });
  monitor.createList();
  std::vector<TransferRow> existing = monitor.rows();
  for (size_t i = 0; i < existing.size(); ++i) model_->setRow(static_cast<int>(i), existing[i]);
  if (model_->refreshProgress()) progressTimer_.start();
}

MonitorView::~MonitorView() { TransferMonitor::instance().setListener(nullptr); }

void MonitorView::createActions() {
  copyRow_ = new QAction("&Copy Row", this);
  copyRow_->setShortcut(QKeySequence::Copy);
  copyRow_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(copyRow_, &QAction::triggered, this, [this] {
    QStringList lines;
    for (int row : selectedRows()) {
      QStringList cells;
      for (int column = 0; column < kListColumnCount; ++column) {
        cells << model_->data(model_->index(row, column), MonitorModel::kFullTextRole).toString();
      }
      lines << cells.join('\t');
    }
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n'));
  });

  copyPath_ = new QAction("Copy File &Path", this);
  connect(copyPath_, &QAction::triggered, this, [this] {
    QStringList paths;
    for (int row : selectedRows())
      paths << model_->data(model_->index(row, File), MonitorModel::kFullTextRole).toString();
    if (!paths.isEmpty()) QGuiApplication::clipboard()->setText(paths.join('\n'));
  });

  openFolder_ = new QAction("&Open Containing Folder", this);
  connect(openFolder_, &QAction::triggered, this, [this] {
    std::vector<int> rows = selectedRows();
    if (rows.empty()) return;
    const QString path = model_->data(model_->index(rows.front(), File), MonitorModel::kFullTextRole).toString();
    openFolder(this, QFileInfo(path).absolutePath());
  });

  clearFinished_ = new QAction("Clear &Finished Rows", this);
  clearFinished_->setStatusTip("Remove from the list every row whose transfer has ended");
  connect(clearFinished_, &QAction::triggered, model_, &MonitorModel::clearFinished);

  // The keys work wherever the list has the focus.
  list_->addAction(copyRow_);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &MonitorView::showContextMenu);
  new ContextMenuKeys(list_, [this](const QPoint& at) { showContextMenu(at); });
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MonitorView::updateActions);
  connect(model_, &QAbstractItemModel::rowsInserted, this, &MonitorView::updateActions);
  connect(model_, &QAbstractItemModel::rowsRemoved, this, &MonitorView::updateActions);
  // A row that starts or ends changes from its first column; the progress
  // of running rows, twice a second, changes nothing the actions look at.
  connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& topLeft) {
    if (topLeft.column() == 0) updateActions();
  });
  updateActions();
}

std::vector<int> MonitorView::selectedRows() const {
  std::vector<std::pair<int, int>> rows;  // the list's row, the model's
  for (const QModelIndex& index : list_->selectionModel()->selectedRows()) {
    rows.emplace_back(index.row(), sorted_->mapToSource(index).row());
  }
  std::sort(rows.begin(), rows.end());
  std::vector<int> result;
  for (const auto& [shown, row] : rows) result.push_back(row);
  return result;
}

void MonitorView::updateActions() {
  const std::vector<int> rows = selectedRows();
  copyRow_->setEnabled(!rows.empty());
  copyPath_->setEnabled(!rows.empty());
  bool folderExists = false;
  if (rows.size() == 1) {
    const QString path = model_->data(model_->index(rows.front(), File), MonitorModel::kFullTextRole).toString();
    folderExists = !path.isEmpty() && QFileInfo(QFileInfo(path).absolutePath()).isDir();
  }
  openFolder_->setEnabled(folderExists);
  bool anyFinished = false;
  for (int row = 0; row < model_->rowCount() && !anyFinished; ++row) anyFinished = !model_->running(row);
  clearFinished_->setEnabled(anyFinished);
}

void MonitorView::showContextMenu(const QPoint& position) {
  updateActions();
  QMenu menu(this);
  menu.addAction(copyRow_);
  menu.addAction(copyPath_);
  menu.addAction(openFolder_);
  menu.addSeparator();
  menu.addAction(clearFinished_);
  menu.exec(list_->viewport()->mapToGlobal(position));
}

QModelIndex MonitorView::viewIndex(const QModelIndex& modelIndex) const { return sorted_->mapFromSource(modelIndex); }

void MonitorView::fitColumns() {
  // The list's template widths suit a small font: they are
  // the least each column gets, widened where this font needs more room.
  adjustingColumns_ = true;
  const QFontMetrics cells(list_->font());
  const QFontMetrics titles(list_->header()->font());
  const int cellPadding = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) + 6;
  const int titlePadding = 2 * list_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list_->header()) + 6;
  // The sort arrow takes room beside a title.
  const int arrow = list_->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, list_->header());
  const int icon = list_->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list_) + 4;
  for (int column = 0; column <= kProgressColumn; ++column) {
    int width = column < kColumnCount ? kColumns[column].width : kProgressColumnWidth;
    const QString title = model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    width = std::max(width, titles.horizontalAdvance(title) + titlePadding + arrow);
    QStringList texts;
    for (const char* text : kWidestTexts[static_cast<size_t>(column)]) {
      if (text != nullptr) texts << QString::fromLatin1(text);
    }
    if (column == Elapsed) texts << "00:00.00, " + groupedNumber(kLargestCount) + " bytes";
    if (column == kProgressColumn) texts << groupedNumber(kLargestCount) + " bytes";
    for (const QString& text : texts) {
      width = std::max(width, cells.horizontalAdvance(text) + cellPadding + (column == Status ? icon : 0));
    }
    list_->setColumnWidth(column, width);
  }
  fileMinimumWidth_ = list_->columnWidth(File);
  adjustingColumns_ = false;
}

void MonitorView::giveRoomToFileColumn() {
  // The full paths take whatever width the other columns leave, so the File
  // column takes the room the window gains.
  int others = 0;
  for (int column = 0; column <= kProgressColumn; ++column) {
    if (column != File) others += list_->columnWidth(column);
  }
  adjustingColumns_ = true;
  // A name is never cut while the list is at least half the names' width.
  const int names = std::min(widestName_, list_->viewport()->width() / 2);
  list_->setColumnWidth(File, std::max({fileMinimumWidth_, names, list_->viewport()->width() - others}));
  adjustingColumns_ = false;
}

std::array<int, kListColumnCount> MonitorView::columnWidths() const {
  std::array<int, kListColumnCount> widths{};
  for (int column = 0; column < kListColumnCount; ++column)
    widths[static_cast<size_t>(column)] = list_->columnWidth(column);
  return widths;
}

void MonitorView::setColumnWidths(const std::array<int, kListColumnCount>& widths) {
  adjustingColumns_ = true;
  for (int column = 0; column < kListColumnCount; ++column) {
    const int width = widths[static_cast<size_t>(column)];
    if (column != File && width > 0)
      list_->setColumnWidth(column, std::max(width, list_->header()->minimumSectionSize()));
  }
  adjustingColumns_ = false;
  giveRoomToFileColumn();
}

int MonitorView::sortColumn() const { return list_->header()->sortIndicatorSection(); }
Qt::SortOrder MonitorView::sortOrder() const { return list_->header()->sortIndicatorOrder(); }

void MonitorView::sortBy(int column, Qt::SortOrder order) {
  if (column < -1 || column >= kListColumnCount) column = -1;
  list_->header()->setSortIndicator(column, order);
}

bool MonitorView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) giveRoomToFileColumn();
  return QWidget::eventFilter(watched, event);
}

void MonitorView::takeChanges() {
  std::vector<int> changed = changed_.takeAll();
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  TransferMonitor& monitor = TransferMonitor::instance();
  int appended = -1;
  for (int index : changed) {
    if (index <= model_->lastMonitorIndex()) {
      model_->setRow(index, monitor.row(index));
      continue;
    }
    // Rows are only ever appended, so any row between the list's end and
    // this one is taken along.
    for (int next = model_->lastMonitorIndex() + 1; next <= index; ++next) {
      model_->setRow(next, monitor.row(next));
      appended = next;
    }
  }
  // The File column makes room for the longest name, with "…/" before it.
  if (appended >= 0 || !changed.empty()) {
    const QFontMetrics metrics(list_->font());
    const int padding = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) + 6;
    const int before = widestName_;
    for (int index : changed) {
      const int row = model_->rowOf(index);
      if (row < 0) continue;
      const QString path = model_->data(model_->index(row, File), Qt::DisplayRole).toString();
      const QString name = path.section(QRegularExpression("[/\\\\]"), -1);
      widestName_ = std::max(widestName_, metrics.horizontalAdvance("…/" + name) + padding);
    }
    if (widestName_ != before) giveRoomToFileColumn();
  }
  // In order of arrival the newest row is shown; a sorted list stays where
  // the user looks.
  if (appended >= 0 && sortColumn() < 0) {
    list_->scrollTo(viewIndex(model_->index(model_->rowOf(appended), 0)), QAbstractItemView::EnsureVisible);
  }
  if (model_->refreshProgress()) {
    if (!progressTimer_.isActive()) progressTimer_.start();
  }
}

void MonitorView::refreshProgress() {
  if (!model_->refreshProgress()) progressTimer_.stop();
}

}  // namespace brantlow
