#include "ui/refusal_log.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeySequence>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <array>
#include <cstdlib>

#include "ui/context_menu_keys.h"
#include "ui/monitor_view.h"

namespace brantlow {

namespace {

constexpr const char* kTitles[RefusalModel::ColumnCount] = {"Time", "Client",  "Request", "File",
                                                            "Mode", "Options", "Error"};

QString visible(const std::string& text) {
  // Names come from the wire: their control characters show as \xNN.
  std::string shown;
  forEachControl(
      text, [&shown](std::string_view plain) { shown += plain; },
      [&shown](unsigned code) { shown += controlEscape(code); });
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

QString cell(const QAbstractItemModel* model, int row, int column) {
  return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

QString clientText(const Refusal& refusal) { return QString::fromStdString(refusal.client); }

QString timeText(const Refusal& refusal) {
  return QStringLiteral("%1:%2:%3")
      .arg(refusal.hour, 2, 10, QLatin1Char('0'))
      .arg(refusal.minute, 2, 10, QLatin1Char('0'))
      .arg(refusal.second, 2, 10, QLatin1Char('0'));
}

QString errorText(const Refusal& refusal) { return QString::fromStdString(refusalOutcome(refusal)); }

// The name as requested, and the one it was looked for under when the
// remap rules or a firmware quirk made another of it.
QString fileText(const Refusal& refusal) {
  const QString requested = visible(refusal.file);
  return refusal.servedAs.empty() ? requested : requested + QStringLiteral(" \u2192 ") + visible(refusal.servedAs);
}

QString cell(const Refusal& refusal, int column) {
  switch (column) {
    case RefusalModel::Time:
      return timeText(refusal);
    case RefusalModel::Client:
      return clientText(refusal);
    case RefusalModel::Request:
      return refusal.write ? "WRQ" : "RRQ";
    case RefusalModel::FileName:
      return fileText(refusal);
    case RefusalModel::TransferMode:
      return visible(refusal.mode);
    case RefusalModel::Options:
      return visible(refusal.options);
    case RefusalModel::Error:
      return errorText(refusal);
    default:
      return {};
  }
}

}  // namespace

QString refusalSummary(const Refusal& refusal) {
  return QStringLiteral("Refused %1 %2 %3: %4")
      .arg(clientText(refusal), refusal.write ? "WRQ" : "RRQ", fileText(refusal), errorText(refusal));
}

int RefusalModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RefusalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant RefusalModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
  if (role == Qt::DisplayRole) return QString::fromLatin1(kTitles[section]);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

QVariant RefusalModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Refusal& refusal = rows_[static_cast<size_t>(index.row())];
  if (role == kSortRole) {
    // The newest first among equals, as the log runs; addresses in the order
    // of their bytes, codes as numbers.
    const QString arrival =
        QStringLiteral("%1").arg(static_cast<int>(rows_.size()) - index.row(), 6, 10, QLatin1Char('0'));
    switch (index.column()) {
      case Client: {
        const std::string& client = refusal.client;
        const size_t colon = client.rfind(':');
        std::string host = colon == std::string::npos ? client : client.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        const auto port = static_cast<uint16_t>(colon == std::string::npos ? 0 : std::atoi(client.c_str() + colon + 1));
        return addressSortKey(host, port) + arrival;
      }
      case Error:
        return QStringLiteral("%1 ").arg(refusal.code, 5, 10, QLatin1Char('0')) + cell(refusal, Error) + arrival;
      default:
        return cell(refusal, index.column()).toLower() + "\t" + arrival;
    }
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return cell(refusal, index.column());
}

void RefusalModel::add(const std::vector<Refusal>& refusals) {
  if (refusals.empty()) return;
  // Of a batch larger than the log, only its newest can stay.
  const size_t count = std::min(refusals.size(), static_cast<size_t>(kLogCapacity));
  beginInsertRows({}, 0, static_cast<int>(count) - 1);
  for (size_t i = refusals.size() - count; i < refusals.size(); ++i) rows_.push_front(refusals[i]);
  endInsertRows();
  if (rows_.size() > static_cast<size_t>(kLogCapacity)) {
    beginRemoveRows({}, kLogCapacity, static_cast<int>(rows_.size()) - 1);
    rows_.resize(kLogCapacity);
    endRemoveRows();
  }
}

void RefusalModel::clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

RefusalLog::RefusalLog(QWidget* parent)
    : QWidget(parent),
      model_(new RefusalModel(this)),
      sorted_(new QSortFilterProxyModel(this)),
      list_(new QTreeView(this)),
      pending_(
          this, [this] { takeRefusals(); }, kLogCapacity) {
  setObjectName("RefusalLog");
  sorted_->setSourceModel(model_);
  sorted_->setSortRole(RefusalModel::kSortRole);
  sorted_->setDynamicSortFilter(true);
  list_->setObjectName("RefusalList");
  list_->setAccessibleName("Refused requests");
  list_->setModel(sorted_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setTextElideMode(Qt::ElideRight);
  QHeaderView* header = list_->header();
  header->setStretchLastSection(true);
  // Newest first until a header is clicked; a third click returns to it.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setSortIndicatorClearable(true);
  list_->setSortingEnabled(true);
  connect(header, &QHeaderView::sectionResized, this, [this] {
    if (!fitting_) resizedByUser_ = true;
  });
  fitColumns();

  copy_ = new QAction("&Copy", this);
  copy_->setShortcut(QKeySequence::Copy);
  copy_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(copy_, &QAction::triggered, this, [this] { copyRows(false); });
  copyAll_ = new QAction("Copy &All", this);
  connect(copyAll_, &QAction::triggered, this, [this] { copyRows(true); });
  list_->addAction(copy_);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &RefusalLog::showContextMenu);
  new ContextMenuKeys(list_, [this](const QPoint& at) { showContextMenu(at); });

  auto* clear = new QPushButton("C&lear Log", this);
  clear->setObjectName("ClearLog");
  connect(clear, &QPushButton::clicked, model_, &RefusalModel::clear);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(clear);
  layout->addLayout(buttons);

  // A receive thread, under the monitor's lock: the refusal is queued, never
  // more than the log could show.
  TransferMonitor::instance().setRefusalListener([this](const Refusal& refusal) { pending_.add(refusal); });
}

void RefusalLog::fitColumns() {
  // Texts of fixed form get their widest. The Error column, last, gets the
  // rest, and what its longest text needs of it comes first: File and
  // Options share what is left beyond that, each at most what it holds.
  if (resizedByUser_) return;
  fitting_ = true;
  const QFontMetrics metrics(list_->font());
  const int padding = 16;
  const char* const widest[RefusalModel::ColumnCount] = {"00:00:00", "255.255.255.255:65535", "WRQ", "", "netascii", "",
                                                         ""};
  auto held = [&](int column) {
    int width = 0;
    for (int row = 0; row < model_->rowCount(); ++row) {
      width = std::max(width, metrics.horizontalAdvance(cell(model_, row, column)));
    }
    return width + padding;
  };
  int fixed = 0;
  std::array<int, RefusalModel::ColumnCount> widths{};
  for (int column = 0; column < RefusalModel::ColumnCount; ++column) {
    widths[column] = std::max(metrics.horizontalAdvance(QString::fromLatin1(widest[column])),
                              metrics.horizontalAdvance(QString::fromLatin1(kTitles[column]))) +
                     padding;
    if (column != RefusalModel::FileName && column != RefusalModel::Options && column != RefusalModel::Error)
      fixed += widths[column];
  }
  const int left =
      list_->viewport()->width() - fixed - std::max(widths[RefusalModel::Error], held(RefusalModel::Error));
  const int share = std::max(left / 2, metrics.horizontalAdvance("pxelinux.cfg/default") + padding);
  for (int column : {RefusalModel::FileName, RefusalModel::Options}) {
    widths[column] = std::max(widths[column], std::min(held(column), share));
  }
  for (int column = 0; column < RefusalModel::Error; ++column) list_->setColumnWidth(column, widths[column]);
  fitting_ = false;
}

void RefusalLog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitColumns();
}

void RefusalLog::copyRows(bool all) {
  QStringList lines;
  for (int row = 0; row < sorted_->rowCount(); ++row) {
    if (!all && !list_->selectionModel()->isRowSelected(row, {})) continue;
    QStringList cells;
    for (int column = 0; column < RefusalModel::ColumnCount; ++column) cells << cell(sorted_, row, column);
    lines << cells.join('\t');
  }
  if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n'));
}

void RefusalLog::showContextMenu(const QPoint& position) {
  copy_->setEnabled(list_->selectionModel()->hasSelection());
  copyAll_->setEnabled(model_->rowCount() > 0);
  QMenu menu(this);
  menu.addAction(copy_);
  menu.addAction(copyAll_);
  menu.exec(list_->viewport()->mapToGlobal(position));
}

RefusalLog::~RefusalLog() { TransferMonitor::instance().setRefusalListener(nullptr); }

QSize RefusalLog::sizeHint() const {
  // A few lines of the log, so that the list of transfers keeps most of the window.
  const int rows = 6;
  return {QWidget::sizeHint().width(), list_->header()->sizeHint().height() + rows * fontMetrics().height() +
                                           findChild<QPushButton*>("ClearLog")->sizeHint().height() + 8};
}

void RefusalLog::takeRefusals() {
  std::vector<Refusal> batch = pending_.takeAll();
  if (batch.empty()) return;
  model_->add(batch);
  fitColumns();
  emit refused(batch.back());
}

}  // namespace brantlow
