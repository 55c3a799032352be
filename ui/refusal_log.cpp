#include "ui/refusal_log.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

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

QString clientText(const Refusal& refusal) { return QString::fromStdString(refusal.client); }

QString timeText(const Refusal& refusal) {
  return QStringLiteral("%1:%2:%3")
      .arg(refusal.hour, 2, 10, QLatin1Char('0'))
      .arg(refusal.minute, 2, 10, QLatin1Char('0'))
      .arg(refusal.second, 2, 10, QLatin1Char('0'));
}

QString errorText(const Refusal& refusal) {
  return QStringLiteral("ERROR %1 %2").arg(refusal.code).arg(QString::fromStdString(refusal.text));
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
      return visible(refusal.file);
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
      .arg(clientText(refusal), refusal.write ? "WRQ" : "RRQ", visible(refusal.file), errorText(refusal));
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
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return cell(rows_[static_cast<size_t>(index.row())], index.column());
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
      list_(new QTreeView(this)),
      pending_(
          this, [this] { takeRefusals(); }, kLogCapacity) {
  setObjectName("RefusalLog");
  list_->setObjectName("RefusalList");
  list_->setAccessibleName("Refused requests");
  list_->setModel(model_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->header()->setStretchLastSection(true);
  const QFontMetrics metrics(list_->font());
  const int padding = 16;
  const char* const widest[RefusalModel::ColumnCount] = {
      "00:00:00", "255.255.255.255:65535", "WRQ", "pxelinux.cfg/default", "netascii", "blksize=1468 tsize=0", ""};
  for (int column = 0; column < RefusalModel::Error; ++column) {
    list_->setColumnWidth(column, std::max(metrics.horizontalAdvance(QString::fromLatin1(widest[column])),
                                           metrics.horizontalAdvance(QString::fromLatin1(kTitles[column]))) +
                                      padding);
  }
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
  emit refused(batch.back());
}

}  // namespace brantlow
