#include "ui/help_viewer.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "ui/data_files.h"
#include "ui/posting.h"

namespace brantlow {

namespace {

// The help files are HTML whatever their suffix, including those reached by
// a link from another help file.
class HelpBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;

 protected:
  void doSetSource(const QUrl& name, QTextDocument::ResourceType type) override {
    if (type == QTextDocument::UnknownResource && name.isLocalFile()) type = QTextDocument::HtmlResource;
    QTextBrowser::doSetSource(name, type);
  }
};

class HelpViewer : public QWidget {
 public:
  HelpViewer() {
    setObjectName("HelpViewer");
    setWindowTitle("Brantlow Help");
    browser_ = new HelpBrowser(this);
    browser_->setOpenExternalLinks(false);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close);
    auto* backButton = buttons->addButton("Back", QDialogButtonBox::ActionRole);
    backButton->setEnabled(false);
    connect(backButton, &QPushButton::clicked, browser_, &QTextBrowser::backward);
    connect(browser_, &QTextBrowser::backwardAvailable, backButton, &QPushButton::setEnabled);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser_);
    layout->addWidget(buttons);
    // As a desktop's help windows close.
    for (QKeySequence key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
      auto* shortcut = new QShortcut(key, this);
      connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    // The title names the page shown, also after a link was followed.
    connect(browser_, &QTextBrowser::sourceChanged, this, [this] {
      const QString page = browser_->documentTitle();
      setWindowTitle(page.isEmpty() ? QStringLiteral("Brantlow Help") : page);
    });

    QSize size(640, 560);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    }
    resize(size);
  }

  void showText(const QString& title, const QString& text) {
    browser_->clearHistory();
    browser_->setPlainText(text);
    setWindowTitle(title);
  }

  void open(const QString& fileName) {
    std::string path = findDataFile("help/" + fileName.toStdString());
    if (path.empty()) {
      browser_->clearHistory();
      browser_->setHtml("<p>The help file <b>" + fileName.toHtmlEscaped() +
                        "</b> was not found. Set BRANTLOW_DATA_DIR to the folder that holds help/" +
                        fileName.toHtmlEscaped() + ".</p>");
      setWindowTitle("Brantlow Help");
    } else {
      browser_->setSource(QUrl::fromLocalFile(QString::fromStdString(path)), QTextDocument::HtmlResource);
    }
  }

 private:
  QTextBrowser* browser_;
};

QPointer<HelpViewer> g_viewer;
HelpLauncher g_launcher;

// The window that asked, or else the first other window that is shown.
QWidget* askingWindow() {
  if (QWidget* active = QApplication::activeWindow(); active != nullptr && active != g_viewer) return active;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window != g_viewer && window->isVisible() && window->parentWidget() == nullptr) return window;
  }
  return nullptr;
}

// Beside the window that asked: to its right where the screen has room, else
// to its left, else over its middle; never at the screen's corner.
QRect placeBeside(const QRect& asking, QSize size, const QRect& screen) {
  size = size.boundedTo(screen.size());
  QRect place(QPoint(0, 0), size);
  if (asking.right() + size.width() <= screen.right()) {
    place.moveTopLeft(QPoint(asking.right() + 1, asking.top()));
  } else if (asking.left() - size.width() >= screen.left()) {
    place.moveTopLeft(QPoint(asking.left() - size.width(), asking.top()));
  } else {
    place.moveCenter(asking.center());
  }
  // Whole on the screen.
  place.moveLeft(std::clamp(place.left(), screen.left(), screen.right() - size.width() + 1));
  place.moveTop(std::clamp(place.top(), screen.top(), screen.bottom() - size.height() + 1));
  return place;
}

void bringViewerForward() {
  if (!g_viewer->isVisible()) {
    if (QWidget* asking = askingWindow(); asking != nullptr && asking->screen() != nullptr) {
      const QRect place = placeBeside(asking->frameGeometry(), g_viewer->size(), asking->screen()->availableGeometry());
      g_viewer->resize(place.size());
      g_viewer->move(place.topLeft());
    }
  }
  g_viewer->show();
  g_viewer->raise();
  g_viewer->activateWindow();
  // A window just made is not yet on the screen to be activated: once more
  // when it is, so that it comes in front of a dialog that asked for it.
  postTo(g_viewer.data(), [viewer = g_viewer] {
    if (!viewer.isNull()) {
      viewer->raise();
      viewer->activateWindow();
    }
  });
}

}  // namespace

void showHelpFile(const QString& fileName) {
  if (g_launcher) {
    g_launcher(fileName);
    return;
  }
  // One viewer, hidden when closed and shown again when asked for, so that
  // a request right after a close never lands on a window on its way out.
  if (g_viewer.isNull()) g_viewer = new HelpViewer;
  g_viewer->open(fileName);
  bringViewerForward();
}

void showLicence() {
  QFile licence(QStringLiteral(":/LICENSE"));
  const QString text = licence.open(QIODevice::ReadOnly)
                           ? QString::fromUtf8(licence.readAll())
                           : QStringLiteral("Brantlow is licensed under the MIT License.");
  if (g_viewer.isNull()) g_viewer = new HelpViewer;
  g_viewer->showText("Brantlow Licence", text);
  bringViewerForward();
}

void showHelp() { showHelpFile(kMainHelpFile); }

void closeHelpViewer() { delete g_viewer.data(); }

void setHelpLauncher(HelpLauncher launcher) { g_launcher = std::move(launcher); }

}  // namespace brantlow
