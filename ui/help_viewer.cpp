#include "ui/help_viewer.h"

#include <QDialogButtonBox>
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

void showHelp() { showHelpFile(kMainHelpFile); }

void closeHelpViewer() { delete g_viewer.data(); }

void setHelpLauncher(HelpLauncher launcher) { g_launcher = std::move(launcher); }

}  // namespace brantlow
