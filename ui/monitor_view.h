// The MonitorDialog: the window's central widget, holding the live list of
// transfers over the TransferMonitor model.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <array>
#include <mutex>
#include <vector>

#include "engine/transfer_monitor.h"

class QTreeView;

namespace brantlow {

inline constexpr int kWideMonitorTemplate = 103;    // single selection
inline constexpr int kNarrowMonitorTemplate = 203;  // multiple selection
inline constexpr int kProgressColumn = kColumnCount;  // after the six of the model
inline constexpr int kProgressColumnWidth = 110;  // the least it gets, as for the six
inline constexpr int kProgressRefreshMs = 250;

// Rows copied from the TransferMonitor, plus the bytes moved so far by each
// running transfer for the Progress column.
class MonitorModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Per mille of the expected bytes, or -1 when no bar is drawn.
  static constexpr int kProgressRole = Qt::UserRole + 1;

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // `index` may be the next row (appended) or an existing one (replaced).
  void setRow(int index, const TransferRow& row);
  // Reads transferProgress for the running rows; false when none runs.
  bool refreshProgress();
  bool running(int index) const;

 private:
  std::vector<TransferRow> rows_;
  std::vector<uint32_t> moved_;
  // A slot serves one transfer at a time: only its newest row can be running.
  std::vector<int> newestRowOfSlot_;  // by slot, grown as slots appear
};

class ProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class MonitorDialog : public QWidget {
  Q_OBJECT
 public:
  // Creates the list and makes the TransferMonitor's list exist.
  MonitorDialog(int templateId, QWidget* parent = nullptr);
  ~MonitorDialog() override;

  QTreeView* list() const { return list_; }
  MonitorModel* model() const { return model_; }
  int templateId() const { return templateId_; }

 signals:
  // Escape in the list, which ends the program like Close.
  void cancelRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void takeChanges();
  void refreshProgress();
  void fitColumns();
  void giveRoomToFileColumn();

  int templateId_;
  QTreeView* list_;
  MonitorModel* model_;
  QTimer progressTimer_;
  // Filled by the engine's thread, emptied by this one.
  std::mutex pendingMutex_;
  std::vector<int> pending_;
  bool posted_ = false;
  bool adjustingColumns_ = false;
  bool userSizedColumns_ = false;
  int fileMinimumWidth_ = 0;
};

}  // namespace brantlow
