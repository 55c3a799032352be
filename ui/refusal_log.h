// The log of refused requests: every request the server answered with an
// ERROR instead of a transfer, the newest first, the last kLogCapacity kept.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <deque>
#include <vector>

#include "engine/transfer_monitor.h"
#include "ui/posting.h"

class QAction;
class QSortFilterProxyModel;
class QTreeView;

namespace brantlow {

inline constexpr int kLogCapacity = 1000;

class RefusalModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Time = 0, Client, Request, FileName, TransferMode, Options, Error, ColumnCount };

  // What a click on the column's header sorts by.
  static constexpr int kSortRole = Qt::UserRole + 1;

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Adds `refusals`, oldest first, at the top; drops what passes the capacity.
  void add(const std::vector<Refusal>& refusals);
  void clear();

 private:
  std::deque<Refusal> rows_;  // newest first
};

// One line for the status bar.
QString refusalSummary(const Refusal& refusal);

class RefusalLog : public QWidget {
  Q_OBJECT
 public:
  // Listens to the TransferMonitor's refusals until destroyed.
  explicit RefusalLog(QWidget* parent = nullptr);
  ~RefusalLog() override;

  RefusalModel* model() const { return model_; }
  QTreeView* list() const { return list_; }
  QSize sizeHint() const override;
  // The context menu's commands: the selected rows, or every row, as lines
  // of cells separated by tabs, in the order the list shows them.
  QAction* copyAction() const { return copy_; }
  QAction* copyAllAction() const { return copyAll_; }

 signals:
  // The newest of a batch just added.
  void refused(const Refusal& newest);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void takeRefusals();
  void copyRows(bool all);
  void fitColumns();
  void showContextMenu(const QPoint& position);

  RefusalModel* model_;
  QSortFilterProxyModel* sorted_;
  QTreeView* list_;
  QAction* copy_ = nullptr;
  QAction* copyAll_ = nullptr;
  bool fitting_ = false;
  bool resizedByUser_ = false;
  // Added by the receive threads, taken by this one; never more than the
  // log keeps, however long this thread is busy.
  PostedQueue<Refusal> pending_;
};

}  // namespace brantlow
