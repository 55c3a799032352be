// The MonitorView: the window's central widget, holding the live list of
// transfers over the TransferMonitor model.
#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>
#include <array>
#include <vector>

#include "engine/transfer_monitor.h"
#include "ui/posting.h"

class QAction;
class QSortFilterProxyModel;
class QTreeView;

namespace brantlow {

inline constexpr int kWideMonitorTemplate = 103;      // single selection
inline constexpr int kNarrowMonitorTemplate = 203;    // multiple selection
inline constexpr int kProgressColumn = kColumnCount;  // after the six of the model
inline constexpr int kListColumnCount = kColumnCount + 1;
inline constexpr int kProgressColumnWidth = 110;  // the least it gets, as for the six
// Progress bars, and a running transfer's elapsed time and rate, about
// twice a second.
inline constexpr int kProgressRefreshMs = 500;

// Rows copied from the TransferMonitor, plus the bytes moved so far by each
// running transfer for the Progress column. A row keeps the monitor's index
// it came from, so that rows may be cleared from the list while the monitor
// goes on counting.
class MonitorModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Per mille of the expected bytes, or -1 when no bar is drawn.
  static constexpr int kProgressRole = Qt::UserRole + 1;
  // What a click on the column's header sorts by.
  static constexpr int kSortRole = Qt::UserRole + 2;
  // True for a row whose Status is "Abort".
  static constexpr int kAbortedRole = Qt::UserRole + 3;
  // A cell as the row holds it, the File cell's full path included: what
  // Copy copies.
  static constexpr int kFullTextRole = Qt::UserRole + 4;

  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The monitor's row `monitorIndex`: replaced when the list holds it,
  // appended when it comes after every row the list holds, else (a row
  // cleared from the list) ignored.
  void setRow(int monitorIndex, const TransferRow& row);
  // The monitor's index of the list's last row, or -1 while it is empty.
  int lastMonitorIndex() const;
  // The list's row of a monitor index, or -1.
  int rowOf(int monitorIndex) const;
  // Reads transferProgress for the running rows and ages their elapsed
  // time; false when none runs.
  bool refreshProgress();
  bool running(int row) const;
  // Removes every row whose transfer has ended.
  void clearFinished();
  // The folder served: the File column shows the paths below it.
  void setRoot(const QString& root);

 private:
  struct Entry {
    int monitorIndex;
    TransferRow row;
    uint64_t moved = 0;
    // A running row's time as last shown, renewed with its progress.
    uint32_t shownMs = 0;
  };
  QString elapsedText(const Entry& entry, bool live) const;
  // The block size and window, for the tooltips.
  QString details(const TransferRow& row) const;
  QVariant sortKey(const Entry& entry, int column, bool live) const;

  std::vector<Entry> entries_;
  // A slot serves one transfer at a time: only its newest row can be running.
  std::vector<int> newestOfSlot_;  // monitor indices, by slot, grown as slots appear
  QString root_;
};

// Marks aborted rows with a tint of the palette's own base colour, so that
// the mark stays legible in light and dark themes alike.
class RowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The File column: a path too long for its cell loses letters inside its
// folders, never inside the file's name.
class PathDelegate : public RowDelegate {
  Q_OBJECT
 public:
  using RowDelegate::RowDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class ProgressDelegate : public RowDelegate {
  Q_OBJECT
 public:
  using RowDelegate::RowDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class MonitorView : public QWidget {
  Q_OBJECT
 public:
  // Creates the list and makes the TransferMonitor's list exist.
  MonitorView(int templateId, QWidget* parent = nullptr);
  ~MonitorView() override;

  QTreeView* list() const { return list_; }
  MonitorModel* model() const { return model_; }
  // The list's index of a model index, through the sorting.
  QModelIndex viewIndex(const QModelIndex& modelIndex) const;
  // Takes the monitor's changes not yet shown, now rather than at the next
  // turn of the event loop.
  void catchUp() { takeChanges(); }
  // The folder served, below which the File column shows the paths.
  void setRoot(const QString& root) { model_->setRoot(root); }

  // The context menu's commands, for the menu and the keys.
  QAction* copyRowAction() const { return copyRow_; }
  QAction* copyPathAction() const { return copyPath_; }
  QAction* openFolderAction() const { return openFolder_; }
  QAction* clearFinishedAction() const { return clearFinished_; }

  // Column widths in pixels (0: the list's own), the File column's being the
  // room the others leave; and the sort column (-1: in order of arrival).
  std::array<int, kListColumnCount> columnWidths() const;
  void setColumnWidths(const std::array<int, kListColumnCount>& widths);
  int sortColumn() const;
  Qt::SortOrder sortOrder() const;
  void sortBy(int column, Qt::SortOrder order);

 private:
  void takeChanges();
  void refreshProgress();
  void fitColumns();
  void giveRoomToFileColumn();
  void createActions();
  void showContextMenu(const QPoint& position);
  void updateActions();
  std::vector<int> selectedRows() const;  // model rows, in the list's order
  bool eventFilter(QObject* watched, QEvent* event) override;

  QTreeView* list_;
  MonitorModel* model_;
  QSortFilterProxyModel* sorted_;
  QTimer progressTimer_;
  QAction* copyRow_ = nullptr;
  QAction* copyPath_ = nullptr;
  QAction* openFolder_ = nullptr;
  QAction* clearFinished_ = nullptr;
  // The monitor's indices of changed rows: added by the engine's threads,
  // taken by this one.
  PostedQueue<int> changed_;
  bool adjustingColumns_ = false;
  int fileMinimumWidth_ = 0;
  int widestName_ = 0;  // the File column's room for the longest name seen
};

// `path` below `root`, or the whole path where it is not below it.
QString pathBelowRoot(const QString& path, const QString& root);
// `path` fitted to `width`: whole when it fits; else the file's name whole
// and the folders before it cut in their middle ("boot/x8…/initrd.gz"). Only
// a name wider than `width` itself loses letters, in its middle.
QString elidedPath(const QString& path, const QFontMetrics& metrics, int width);
// Addresses in the order of their bytes, then by port: 10.0.0.9 before
// 10.0.0.10, IPv4 among the IPv4-mapped IPv6 addresses.
QString addressSortKey(const std::string& address, uint16_t port);

// A count of bytes as the locale groups it ("1,048,576" in English).
QString groupedNumber(uint64_t number);
// An engine text that ends in ", N bytes", with N grouped; other texts as they are.
QString withGroupedBytes(const QString& text);

}  // namespace brantlow
