// The transfer list read at a glance, and the log of refused requests, over
// a real engine on loopback: formatting, marks, live times, sorting, the
// context menu and the log's bound.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDockWidget>
#include <QHeaderView>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QStatusBar>
#include <QTest>
#include <QTreeView>
#include <QUrl>
#include <memory>

#include "engine/engine.h"
#include "ui/monitor_view.h"
#include "ui/refusal_log.h"
#include "tests/support/tftp_peer.h"
#include "tests/ui/ui_support.h"

namespace brantlow::test {
namespace {

using TransferListTest = WindowTest;

// The locale the user reads numbers in, for one test.
class LocaleScope {
 public:
  explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
  ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

// Exposes the delegate's styling of a cell.
class DelegateProbe : public RowDelegate {
 public:
  using RowDelegate::RowDelegate;
  QStyleOptionViewItem styled(const QModelIndex& index, const QPalette& palette) const {
    QStyleOptionViewItem option;
    option.palette = palette;
    initStyleOption(&option, index);
    return option;
  }
};

TEST_F(TransferListTest, CountsAreGroupedAbortsMarkedAndPortsInTheTooltip) {
  LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
  MainWindow& window = openWindow({800, 300});
  root_.write("big.bin", std::string(20000, 'b'));
  root_.write("five.bin", std::string(5120, 'f'));
  MonitorModel* model = window.monitorView()->model();
  ASSERT_TRUE(download(serverBoundPort(), "big.bin").ok);
  TftpPeer aborting(serverBoundPort());
  aborting.send(rrq("five.bin"));
  ASSERT_TRUE(aborting.receive().has_value());
  aborting.send(errorPacket(0, "stopped by the user"));
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 2 && cell(model, 1, Status) == "Abort"; }));

  EXPECT_TRUE(cell(model, 0, Elapsed).endsWith(", 20,000 bytes")) << cell(model, 0, Elapsed).toStdString();
  EXPECT_EQ(withGroupedBytes("01:23.45, 1234567 bytes"), "01:23.45, 1,234,567 bytes");
  EXPECT_EQ(withGroupedBytes("Too many retries"), "Too many retries");
  EXPECT_EQ(cell(model, 1, ClientIp, Qt::ToolTipRole), "127.0.0.1:" + QString::number(aborting.port()));

  // The abort, and only it, has the mark: an icon and a tint of the palette's base.
  EXPECT_FALSE(model->data(model->index(0, Status), MonitorModel::kAbortedRole).toBool());
  EXPECT_TRUE(model->data(model->index(1, Status), MonitorModel::kAbortedRole).toBool());
  EXPECT_TRUE(model->data(model->index(0, Status), Qt::DecorationRole).isNull());
  EXPECT_FALSE(model->data(model->index(1, Status), Qt::DecorationRole).value<QIcon>().isNull());
  DelegateProbe probe;
  for (QColor base : {QColor(Qt::white), QColor(0x23, 0x26, 0x29)}) {
    SCOPED_TRACE(base.name().toStdString());
    QPalette palette;
    palette.setColor(QPalette::Base, base);
    const QStyleOptionViewItem complete = probe.styled(model->index(0, File), palette);
    const QStyleOptionViewItem aborted = probe.styled(model->index(1, File), palette);
    EXPECT_EQ(complete.backgroundBrush.style(), Qt::NoBrush);
    const QColor tint = aborted.backgroundBrush.color();
    EXPECT_NE(tint, base);
    EXPECT_GT(tint.red(), tint.green()) << "reads as red";
    EXPECT_LT(std::abs(tint.lightness() - base.lightness()), 64) << "the palette's text stays legible on it";
  }
  EXPECT_EQ(window.monitorView()->list()->textElideMode(), Qt::ElideRight);
}

TEST_F(TransferListTest, ARunningTransferShowsItsTimeAndRateAndTheFileColumnTakesTheRoom) {
  MainWindow& window = openWindow({800, 300});
  root_.write("five.bin", std::string(5120, 'f'));
  MonitorModel* model = window.monitorView()->model();
  TftpPeer reader(serverBoundPort());
  reader.send(rrq("five.bin"));
  ASSERT_TRUE(reader.receive().has_value());
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 1; }));
  // The time so far, then the rate, then what the file's size leaves.
  const QRegularExpression live("^00:0\\d(, [0-9.]+ (bytes|KiB|MiB)/s(, \\d\\d:\\d\\d left)?)?$");
  EXPECT_TRUE(live.match(cell(model, 0, Elapsed)).hasMatch()) << cell(model, 0, Elapsed).toStdString();
  // After half a second it has a rate, refreshed about twice a second.
  EXPECT_TRUE(waitFor([model] { return cell(model, 0, Elapsed).endsWith(" left"); }, 5000))
      << cell(model, 0, Elapsed).toStdString();
  EXPECT_TRUE(live.match(cell(model, 0, Elapsed)).hasMatch()) << cell(model, 0, Elapsed).toStdString();

  QTreeView* list = window.monitorView()->list();
  std::array<int, kListColumnCount> before = window.monitorView()->columnWidths();
  window.resize(1000, 300);
  ASSERT_TRUE(waitFor([&] { return list->columnWidth(File) > before[File]; }, 2000));
  const std::array<int, kListColumnCount> after = window.monitorView()->columnWidths();
  for (int column = 0; column < kListColumnCount; ++column) {
    if (column == File) continue;
    EXPECT_EQ(after[column], before[column]) << column;
  }
  EXPECT_EQ(after[File] - before[File], 200);
}

TEST_F(TransferListTest, AClickOnAHeaderSortsAndAThirdReturnsToTheOrderOfArrival) {
  MainWindow& window = openWindow({800, 300});
  for (const char* name : {"b.txt", "a.txt", "c.txt"}) {
    root_.write(name, name);
    ASSERT_TRUE(download(serverBoundPort(), name).ok);
  }
  MonitorModel* model = window.monitorView()->model();
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 3 && cell(model, 2, Status) == "Complete"; }));
  QTreeView* list = window.monitorView()->list();
  QAbstractItemModel* shown = list->model();
  auto order = [&] {
    QString names;
    for (int row = 0; row < shown->rowCount(); ++row) names += cell(shown, row, File).section('/', -1).left(1);
    return names;
  };
  QHeaderView* header = list->header();
  const QPoint fileTitle(header->sectionViewportPosition(File) + 5, header->height() / 2);
  EXPECT_EQ(order(), "bac");
  const char* expected[] = {"abc", "cba", "bac"};
  for (const char* names : expected) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, fileTitle);
    EXPECT_EQ(order(), names);
  }
  EXPECT_EQ(window.monitorView()->sortColumn(), -1);
}

// Where "Open Containing Folder" would send the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

TEST_F(TransferListTest, TheContextMenuCopiesOpensTheFolderAndClearsFinishedRows) {
  MainWindow& window = openWindow({800, 300});
  root_.write("one.txt", "one");
  root_.write("five.bin", std::string(5120, 'f'));
  ASSERT_TRUE(download(serverBoundPort(), "one.txt").ok);
  TftpPeer running(serverBoundPort());
  running.send(rrq("five.bin"));
  ASSERT_TRUE(running.receive().has_value());
  MonitorView* view = window.monitorView();
  MonitorModel* model = view->model();
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 2; }));

  view->list()->setCurrentIndex(view->viewIndex(model->index(0, 0)));
  const QString path = QString::fromStdString(root_.file("one.txt"));
  view->copyRowAction()->trigger();
  const QStringList copied = QGuiApplication::clipboard()->text().split('\t');
  ASSERT_EQ(copied.size(), kListColumnCount);
  EXPECT_EQ(copied[Status], "Complete");
  EXPECT_EQ(copied[File], path);
  view->copyPathAction()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), path);

  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  ASSERT_TRUE(view->openFolderAction()->isEnabled());
  view->openFolderAction()->trigger();
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(root_.path().string()))});

  // The finished row goes; the running one stays, and rows keep coming.
  ASSERT_TRUE(view->clearFinishedAction()->isEnabled());
  view->clearFinishedAction()->trigger();
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(cell(model, 0, File), "five.bin") << "below the root";
  EXPECT_EQ(cell(model, 0, File, Qt::ToolTipRole), QString::fromStdString(root_.file("five.bin")));
  ASSERT_TRUE(download(serverBoundPort(), "one.txt").ok);
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 2 && cell(model, 1, Status) == "Complete"; }));
  EXPECT_EQ(TransferMonitor::instance().rowCount(), 3);
}

TEST_F(TransferListTest, TheLogHoldsTheLastThousandRefusalsNewestFirst) {
  MainWindow& window = openWindow({800, 400});
  EXPECT_FALSE(window.logPane()->isVisibleTo(&window)) << "hidden until asked for";
  window.action(kLogCommand)->trigger();
  EXPECT_TRUE(window.logPane()->isVisibleTo(&window));
  RefusalModel* log = window.refusalLog()->model();

  TftpPeer peer(serverBoundPort());
  peer.send(rrq("pxelinux.0", "octet", {{"blksize", "1468"}, {"tsize", "0"}}));
  ASSERT_TRUE(peer.receive().has_value());
  ASSERT_TRUE(waitFor([log] { return log->rowCount() == 1; }));
  const QString client = "127.0.0.1:" + QString::number(peer.port());
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(cell(log, 0, RefusalModel::Time)).hasMatch());
  EXPECT_EQ(cell(log, 0, RefusalModel::Client), client);
  EXPECT_EQ(cell(log, 0, RefusalModel::Request), "RRQ");
  EXPECT_EQ(cell(log, 0, RefusalModel::FileName), "pxelinux.0");
  EXPECT_EQ(cell(log, 0, RefusalModel::TransferMode), "octet");
  EXPECT_EQ(cell(log, 0, RefusalModel::Options), "blksize=1468 tsize=0");
  EXPECT_EQ(cell(log, 0, RefusalModel::Error), "ERROR 1 File not found");
  EXPECT_EQ(window.statusMessage(), "Refused " + client + " RRQ pxelinux.0: ERROR 1 File not found");
  EXPECT_TRUE(window.serverStateText().startsWith("Serving ")) << "beside, not in place of, the state";

  // No transfer row for a refusal.
  EXPECT_EQ(window.monitorView()->model()->rowCount(), 0);

  constexpr int kMore = kLogCapacity + 5;
  for (int i = 0; i < kMore; ++i) {
    peer.send(wrq("../up-" + std::to_string(i)));
    ASSERT_TRUE(peer.receive().has_value()) << i;
  }
  ASSERT_TRUE(waitFor([log] { return cell(log, 0, RefusalModel::FileName) == QString("../up-%1").arg(kMore - 1); }));
  EXPECT_EQ(log->rowCount(), kLogCapacity);
  EXPECT_EQ(cell(log, 1, RefusalModel::FileName), QString("../up-%1").arg(kMore - 2));
  EXPECT_EQ(cell(log, kLogCapacity - 1, RefusalModel::FileName), QString("../up-%1").arg(kMore - kLogCapacity));
  EXPECT_EQ(cell(log, 0, RefusalModel::Error), "ERROR 2 Access violation");
}

}  // namespace
}  // namespace brantlow::test

#include "transfer_list_test.moc"
