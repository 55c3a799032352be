#include "ui/monitor_view.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QStyleOptionProgressBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "engine/engine.h"
#include "ui/dialog_units.h"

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
// have no such bound.
constexpr std::array<std::array<const char*, 4>, kColumnCount + 1> kWidestTexts = {{
    {"Complete", "Putting", "Getting", "Abort"},
    {"255.255.255.255", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    {"Asc-Snd", "Asc-Rcv", "Bin-Snd", "Bin-Rcv"},
    {"00:00:00 ", nullptr, nullptr, nullptr},
    {"00:00.00, 4294967295 bytes", "Too many retries", nullptr, nullptr},
    {"4294967295 bytes", "100%", nullptr, nullptr},
}};

}  // namespace

int MonitorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MonitorModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount + 1; }

QVariant MonitorModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    if (section >= 0 && section < kColumnCount) return QString::fromUtf8(kColumns[section].title);
    if (section == kProgressColumn) return QStringLiteral("Progress");
  }
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

bool MonitorModel::running(int index) const {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return false;
  const TransferRow& row = rows_[static_cast<size_t>(index)];
  if (!row.running || row.slot < 0 || row.slot >= static_cast<int>(newestRowOfSlot_.size())) return false;
  return newestRowOfSlot_[static_cast<size_t>(row.slot)] == index;
}

QVariant MonitorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const TransferRow& row = rows_[static_cast<size_t>(index.row())];
  const int column = index.column();
  if (column < kColumnCount) {
    if (role == Qt::DisplayRole) return cellText(row.cells[static_cast<size_t>(column)]);
    if (role == Qt::ToolTipRole) return cellText(row.cells[static_cast<size_t>(column)]);
    return {};
  }
  if (column != kProgressColumn || !running(index.row())) return {};
  const uint32_t moved = moved_[static_cast<size_t>(index.row())];
  const bool bar = row.expectedBytes > 0;
  const int perMille =
      bar ? static_cast<int>(std::min<uint64_t>(1000, static_cast<uint64_t>(moved) * 1000 / row.expectedBytes)) : -1;
  if (role == kProgressRole) return perMille;
  if (role == Qt::DisplayRole) {
    return bar ? QStringLiteral("%1%").arg(perMille / 10) : QStringLiteral("%1 bytes").arg(moved);
  }
  if (role == Qt::ToolTipRole) {
    return bar ? QStringLiteral("%1 of %2 bytes").arg(moved).arg(row.expectedBytes) : QStringLiteral("%1 bytes").arg(moved);
  }
  return {};
}

void MonitorModel::setRow(int index, const TransferRow& row) {
  const int count = static_cast<int>(rows_.size());
  if (index < 0 || index > count) return;
  if (index == count) {
    beginInsertRows({}, index, index);
    rows_.push_back(row);
    moved_.push_back(0);
    endInsertRows();
  } else {
    rows_[static_cast<size_t>(index)] = row;
    emit dataChanged(this->index(index, 0), this->index(index, kProgressColumn));
  }
  if (row.slot >= 0) {
    if (static_cast<size_t>(row.slot) >= newestRowOfSlot_.size()) newestRowOfSlot_.resize(static_cast<size_t>(row.slot) + 1, -1);
    int& newest = newestRowOfSlot_[static_cast<size_t>(row.slot)];
    newest = std::max(newest, index);
  }
}

bool MonitorModel::refreshProgress() {
  bool any = false;
  // Running rows are near the end: the newest row of each slot.
  for (int newest : newestRowOfSlot_) {
    if (!running(newest)) continue;
    any = true;
    const uint32_t moved = transferProgress(rows_[static_cast<size_t>(newest)].slot);
    if (moved_[static_cast<size_t>(newest)] != moved) {
      moved_[static_cast<size_t>(newest)] = moved;
      QModelIndex cell = index(newest, kProgressColumn);
      emit dataChanged(cell, cell);
    }
  }
  return any;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int perMille = index.data(MonitorModel::kProgressRole).isValid()
                           ? index.data(MonitorModel::kProgressRole).toInt()
                           : -1;
  if (perMille < 0) {
    QStyledItemDelegate::paint(painter, option, index);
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

MonitorDialog::MonitorDialog(int templateId, QWidget* parent)
    : QWidget(parent), templateId_(templateId), list_(new QTreeView(this)), model_(new MonitorModel(this)) {
  setObjectName("MonitorDialog");
  setWindowTitle("Brantlow");
  const bool wide = templateId != kNarrowMonitorTemplate;

  list_->setObjectName("TransferList");
  list_->setModel(model_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSortingEnabled(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(wide ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setItemDelegateForColumn(kProgressColumn, new ProgressDelegate(list_));
  QHeaderView* header = list_->header();
  header->setSectionsClickable(false);
  header->setSectionsMovable(false);
  header->setStretchLastSection(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  fitColumns();
  connect(header, &QHeaderView::sectionResized, this, [this] {
    if (!adjustingColumns_) userSizedColumns_ = true;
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

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, &MonitorDialog::cancelRequested);

  progressTimer_.setInterval(kProgressRefreshMs);
  connect(&progressTimer_, &QTimer::timeout, this, &MonitorDialog::refreshProgress);

  TransferMonitor& monitor = TransferMonitor::instance();
  monitor.setListener([this](int index, const TransferRow&) {
    // The engine's thread, under the monitor's lock: note the row and post
    // one wake-up; the rows are read on this widget's thread.
    std::lock_guard lock(pendingMutex_);
    pending_.push_back(index);
    if (!posted_) {
      posted_ = true;
      QMetaObject::invokeMethod(this, &MonitorDialog::takeChanges, Qt::QueuedConnection);
    }
  });
  monitor.createList();
  std::vector<TransferRow> existing = monitor.rows();
  for (size_t i = 0; i < existing.size(); ++i) model_->setRow(static_cast<int>(i), existing[i]);
  if (model_->refreshProgress()) progressTimer_.start();
}

MonitorDialog::~MonitorDialog() { TransferMonitor::instance().setListener(nullptr); }

void MonitorDialog::fitColumns() {
  // The widths of the list were chosen for a handheld's small font: they are
  // the least each column gets, widened where this font needs more room.
  adjustingColumns_ = true;
  const QFontMetrics cells(list_->font());
  const QFontMetrics titles(list_->header()->font());
  const int cellPadding = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) + 6;
  const int titlePadding = 2 * list_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list_->header()) + 6;
  for (int column = 0; column <= kProgressColumn; ++column) {
    int width = column < kColumnCount ? kColumns[column].width : kProgressColumnWidth;
    const QString title = model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    width = std::max(width, titles.horizontalAdvance(title) + titlePadding);
    for (const char* text : kWidestTexts[static_cast<size_t>(column)]) {
      if (text != nullptr) width = std::max(width, cells.horizontalAdvance(QString::fromLatin1(text)) + cellPadding);
    }
    list_->setColumnWidth(column, width);
  }
  fileMinimumWidth_ = list_->columnWidth(File);
  adjustingColumns_ = false;
}

void MonitorDialog::giveRoomToFileColumn() {
  // Until the user sizes the columns, the full paths take whatever width the
  // other columns leave.
  if (userSizedColumns_) return;
  int others = 0;
  for (int column = 0; column <= kProgressColumn; ++column) {
    if (column != File) others += list_->columnWidth(column);
  }
  adjustingColumns_ = true;
  list_->setColumnWidth(File, std::max(fileMinimumWidth_, list_->viewport()->width() - others));
  adjustingColumns_ = false;
}

bool MonitorDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) giveRoomToFileColumn();
  return QWidget::eventFilter(watched, event);
}

void MonitorDialog::takeChanges() {
  std::vector<int> changed;
  {
    std::lock_guard lock(pendingMutex_);
    changed.swap(pending_);
    posted_ = false;
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  TransferMonitor& monitor = TransferMonitor::instance();
  int appended = -1;
  for (int index : changed) {
    if (index < model_->rowCount()) {
      model_->setRow(index, monitor.row(index));
      continue;
    }
    // Rows are only ever appended, so any row between the list's end and
    // this one is taken along.
    for (int next = model_->rowCount(); next <= index; ++next) {
      model_->setRow(next, monitor.row(next));
      appended = next;
    }
  }
  if (appended >= 0) list_->scrollTo(model_->index(appended, 0), QAbstractItemView::EnsureVisible);
  if (model_->refreshProgress()) {
    if (!progressTimer_.isActive()) progressTimer_.start();
  }
}

void MonitorDialog::refreshProgress() {
  if (!model_->refreshProgress()) progressTimer_.stop();
}

}  // namespace brantlow
