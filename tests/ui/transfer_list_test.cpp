// The transfer list read at a glance, and the log of refused requests, over
// a real engine on loopback: formatting, marks, live times, sorting, the
// context menu and the log's bound.
#include <QAbstractButton>
#include <QRegularExpression>
#include <QTimer>
#include <QContextMenuEvent>
#include <QMenu>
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
#include "platform/clock.h"
#include "ui/monitor_view.h"
#include "ui/refusal_log.h"
#include "tests/support/fake_clock.h"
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

TEST(RefusalModelTest, ANameTheRemapRulesRewroteShowsBothNames) {
  Refusal refusal;
  refusal.client = "192.0.2.7:2070";
  refusal.file = "pxelinux.cfg/default";
  refusal.servedAs = "boot/cfg/default";
  refusal.code = 1;
  refusal.text = "File not found";
  RefusalModel log;
  log.add({refusal});
  EXPECT_EQ(cell(&log, 0, RefusalModel::FileName), QString::fromUtf8("pxelinux.cfg/default \u2192 boot/cfg/default"));
  EXPECT_EQ(refusalSummary(refusal),
            QString::fromUtf8("Refused 192.0.2.7:2070 RRQ pxelinux.cfg/default \u2192 boot/cfg/default: ERROR 1 File "
                              "not found"));
}

TEST(FileCell, ThePathBelowTheRootWithTheNameAlwaysWhole) {
  application();
  struct Below {
    const char* path;
    const char* root;
    const char* shown;
  };
  const Below below[] = {
      {"/srv/tftp/boot/initrd.gz", "/srv/tftp", "boot/initrd.gz"},
      {"/srv/tftp/boot/initrd.gz", "/srv/tftp/", "boot/initrd.gz"},
      {"/srv/tftp//pxelinux.0", "/srv/tftp", "pxelinux.0"},
      {"/srv/tftp2/a.bin", "/srv/tftp", "/srv/tftp2/a.bin"},
      {"/elsewhere/a.bin", "/srv/tftp", "/elsewhere/a.bin"},
      {"/srv/tftp", "/srv/tftp", "/srv/tftp"},
  };
  for (const Below& c : below) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathBelowRoot(c.path, c.root), c.shown);
  }

  const QFontMetrics metrics(QApplication::font());
  const QString deep = "images/netinst/debian-12.5.0-amd64/vmlinuz-6.1.0-18-amd64";
  const QString name = "vmlinuz-6.1.0-18-amd64";
  const int nameWidth = metrics.horizontalAdvance(name);
  struct Fit {
    QString path;
    int width;
    const char* expect;  // "whole", "name kept", "name alone", "name cut"
  };
  const Fit fits[] = {
      {deep, metrics.horizontalAdvance(deep), "whole"},
      {deep, metrics.horizontalAdvance(deep) - 1, "name kept"},
      {deep, nameWidth + metrics.horizontalAdvance("images/…/"), "name kept"},
      {deep, nameWidth + metrics.horizontalAdvance("…/"), "name kept"},
      {deep, nameWidth, "name alone"},
      {deep, nameWidth - 10, "name cut"},
      {"boot\\x86_64\\initrd.gz", metrics.horizontalAdvance("initrd.gz…\\"), "name kept"},
      {"big300M.bin", metrics.horizontalAdvance("big3…bin"), "name cut"},
  };
  for (const Fit& c : fits) {
    SCOPED_TRACE((c.path + " in " + QString::number(c.width)).toStdString());
    const QString shown = elidedPath(c.path, metrics, c.width);
    const QString file = c.path.section(QRegularExpression("[/\\\\]"), -1);
    EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
    const std::string expect = c.expect;
    if (expect == "whole") {
      EXPECT_EQ(shown, c.path);
    }
    if (expect == "name kept") {
      EXPECT_TRUE(shown.endsWith(QString(c.path.at(c.path.size() - file.size() - 1)) + file)) << shown.toStdString();
      EXPECT_TRUE(shown.contains(u'…')) << shown.toStdString();
    }
    if (expect == "name alone") {
      EXPECT_EQ(shown, file);
    }
    if (expect == "name cut") {
      EXPECT_TRUE(shown.contains(u'…') && shown.endsWith(file.right(2))) << shown.toStdString();
    }
  }
}

TEST_F(TransferListTest, TheFileCellIsDrawnWithItsNameWholeInANarrowColumn) {
  MainWindow& window = openWindow({800, 300});
  root_.write("boot/x86_64/loader/initrd.gz", std::string(100, 'i'));
  ASSERT_TRUE(download(serverBoundPort(), "boot/x86_64/loader/initrd.gz").ok);
  MonitorModel* model = window.monitorView()->model();
  ASSERT_TRUE(waitFor([model] { return model->rowCount() == 1; }));
  EXPECT_EQ(cell(model, 0, File), "boot/x86_64/loader/initrd.gz");
  QTreeView* list = window.monitorView()->list();
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.rect = QRect(0, 0, QFontMetrics(list->font()).horizontalAdvance("initrd.gz") + 40, 20);
  option.widget = list;
  option.fontMetrics = QFontMetrics(list->font());
  struct Probe : PathDelegate {
    using PathDelegate::PathDelegate;
    QString text(QStyleOptionViewItem option, const QModelIndex& index) const {
      initStyleOption(&option, index);
      return option.text;
    }
  } probe;
  const QString drawn = probe.text(option, model->index(0, File));
  EXPECT_TRUE(drawn.endsWith("/initrd.gz")) << drawn.toStdString();
  EXPECT_TRUE(drawn.contains(u'…')) << drawn.toStdString();
}

TEST_F(TransferListTest, ASortedListStaysInOrderWhileItsRowsRun) {
  FakeClock clock(1000000);
  MonitorModel model;
  QSortFilterProxyModel sorted;
  sorted.setSourceModel(&model);
  sorted.setSortRole(MonitorModel::kSortRole);
  sorted.setDynamicSortFilter(true);
  sorted.sort(Elapsed);
  // Finished rows of 12.80 s to 12.95 s beside rows that run and pass them.
  auto finished = [](int slot, uint32_t ms) {
    TransferRow row;
    row.cells = {"Complete", "10.0.0.1", "/f", "Bin-Snd", "00:00:00 ", ""};
    row.cells[Elapsed] = QStringLiteral("00:%1.%2, 1 bytes")
                             .arg(ms / 1000, 2, 10, QLatin1Char('0'))
                             .arg(ms % 1000 / 10, 2, 10, QLatin1Char('0'))
                             .toStdString();
    row.slot = slot;
    row.elapsedMs = ms;
    row.running = false;
    return row;
  };
  int index = 0;
  for (uint32_t ms : {12800u, 12860u, 12890u, 12950u}) {
    model.setRow(index, finished(index, ms));
    ++index;
  }
  for (int running = 0; running < 3; ++running) {
    TransferRow row;
    row.cells = {"Putting", "10.0.0.1", "/r", "Bin-Snd", "00:00:00 ", ""};
    row.slot = 10 + running;
    row.startTick = engineTickCount() - 12700 + static_cast<uint32_t>(running) * 40;
    model.setRow(index++, row);
  }
  auto inOrder = [&] {
    for (int row = 1; row < sorted.rowCount(); ++row) {
      const QString before = sorted.index(row - 1, Elapsed).data(MonitorModel::kSortRole).toString();
      const QString after = sorted.index(row, Elapsed).data(MonitorModel::kSortRole).toString();
      if (after < before) return false;
    }
    return true;
  };
  for (int step = 0; step < 30; ++step) {
    SCOPED_TRACE(step);
    clock.advance(10);
    model.refreshProgress();
    ASSERT_TRUE(inOrder());
  }
}

TEST_F(TransferListTest, TheLogCopiesRowsSortsByAHeaderAndGivesTheErrorTheRoom) {
  MainWindow& window = openWindow({900, 400});
  window.action(kLogCommand)->trigger();
  RefusalLog* log = window.refusalLog();
  TftpPeer peer(serverBoundPort());
  for (const char* name : {"b.bin", "a.bin", "c.bin"}) {
    peer.send(rrq(name));
    ASSERT_TRUE(peer.receive().has_value());
  }
  ASSERT_TRUE(waitFor([log] { return log->model()->rowCount() == 3; }));
  QTreeView* list = log->list();
  EXPECT_GT(list->columnWidth(RefusalModel::Error), list->columnWidth(RefusalModel::Options))
      << "an empty Options column leaves the room to the errors";
  EXPECT_GE(list->columnWidth(RefusalModel::Error),
            QFontMetrics(list->font()).horizontalAdvance("ERROR 0 Exceeded number of connections"));

  // Sorted by File, then back to the newest first.
  QHeaderView* header = list->header();
  const QPoint fileTitle(header->sectionViewportPosition(RefusalModel::FileName) + 5, header->height() / 2);
  auto files = [list] {
    QStringList names;
    for (int row = 0; row < list->model()->rowCount(); ++row) names << cell(list->model(), row, RefusalModel::FileName);
    return names.join(",");
  };
  EXPECT_EQ(files(), "c.bin,a.bin,b.bin");
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, fileTitle);
  EXPECT_EQ(files(), "a.bin,b.bin,c.bin");
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, fileTitle);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, fileTitle);
  EXPECT_EQ(files(), "c.bin,a.bin,b.bin");

  // Ctrl+C copies the selected rows whole, in the list's order; Copy All every row.
  list->setFocus();
  list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
  QStringList lines = QGuiApplication::clipboard()->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  const QStringList first = lines[0].split('\t');
  ASSERT_EQ(first.size(), RefusalModel::ColumnCount);
  EXPECT_EQ(first[RefusalModel::FileName], "c.bin");
  EXPECT_EQ(first[RefusalModel::Error], "ERROR 1 File not found");
  EXPECT_EQ(lines[1].split('\t')[RefusalModel::FileName], "b.bin");
  log->copyAllAction()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().split('\n').size(), 3);
}

TEST_F(TransferListTest, ShiftF10AndTheMenuKeyOpenTheListsMenus) {
  MainWindow& window = openWindow({800, 400});
  window.action(kLogCommand)->trigger();
  root_.write("one.txt", "one");
  ASSERT_TRUE(download(serverBoundPort(), "one.txt").ok);
  MonitorView* view = window.monitorView();
  ASSERT_TRUE(waitFor([view] { return view->model()->rowCount() == 1; }));
  view->list()->setCurrentIndex(view->viewIndex(view->model()->index(0, 0)));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (QTreeView* list : {view->list(), window.refusalLog()->list()}) {
    for (auto [key, modifiers] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
      SCOPED_TRACE(list->objectName().toStdString() + (key == Qt::Key_Menu ? " Menu" : " Shift+F10"));
      QStringList items;
      auto* timer = new QTimer(list);
      timer->setInterval(10);
      QObject::connect(timer, &QTimer::timeout, [&items, timer] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
          for (QAction* action : menu->actions()) items << action->text();
          menu->close();
          timer->stop();
        }
      });
      timer->start();
      list->setFocus();
      if (key == Qt::Key_Menu) {
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(0, 0), list->mapToGlobal(QPoint(0, 0)));
        QApplication::sendEvent(list, &event);
      } else {
        QTest::keyClick(list, key, modifiers);
      }
      timer->stop();
      EXPECT_FALSE(items.isEmpty()) << "no menu opened";
      EXPECT_TRUE(items.contains(list == view->list() ? "&Copy Row" : "&Copy")) << items.join(",").toStdString();
      delete timer;
    }
  }
  EXPECT_EQ(view->list()->accessibleName(), "Transfers");
  EXPECT_EQ(window.refusalLog()->list()->accessibleName(), "Refused requests");
}

}  // namespace
}  // namespace brantlow::test

#include "transfer_list_test.moc"
