#include "tests/ui/ui_support.h"

#include <unistd.h>

#include <QElapsedTimer>
#include <QLocale>
#include <QTest>
#include <QTimer>

#include "engine/engine.h"
#include "settings/persistence.h"
#include "settings/settings.h"
#include "ui/help_viewer.h"

namespace brantlow::test {

QApplication& application() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "brantlow-ui-test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    // Numbers as the tests write them, whatever the machine's language; the
    // tests of grouping choose their locale.
    QLocale::setDefault(QLocale::c());
    return made;
  }();
  return *app;
}

bool waitFor(const std::function<bool()>& condition, int ms) { return QTest::qWaitFor(condition, ms); }

void onNextModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer(&application());
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, started, act = std::move(act)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr && started->elapsed() < 10000) return;
    timer->stop();
    timer->deleteLater();
    if (modal == nullptr) {
      ADD_FAILURE() << "no modal dialog opened";
      return;
    }
    act(modal);
  });
  timer->start();
}

QAbstractButton* messageBoxButton(const QMessageBox* box, bool accept) {
  for (QAbstractButton* button : box->buttons()) {
    if ((box->buttonRole(button) == QMessageBox::AcceptRole) == accept) return button;
  }
  return nullptr;
}

QString cell(const QAbstractItemModel* model, int row, int column, int role) {
  return model->data(model->index(row, column), role).toString();
}

void WindowTest::SetUp() {
  application();
  ServerSettings& settings = serverSettings();
  settings = ServerSettings{};
  setRootDirectoryUtf8(settings, root_.path().string());
  settings.ServerPort = 0;
  normaliseSettings(NormaliseForm::StartUp);
  setRegistryFile(config_.file("registry.reg"));
  allocateBuffers();
}

void WindowTest::TearDown() {
  // A modal dialog left open by a failed test would hold the next one.
  // (A box that refuses to close is hidden: the loop must end.)
  for (int i = 0; i < 20; ++i) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) break;
    if (!modal->close()) modal->hide();
  }
  setHelpLauncher({});
  closeHelpViewer();
  stopServer();
  window_.reset();
  freeBuffers();
}

MainWindow& WindowTest::openWindow(QSize size) {
  window_ = std::make_unique<MainWindow>(size);
  window_->show();
  EXPECT_TRUE(waitFor([] { return serverRunning(); })) << "the window did not start the server";
  return *window_;
}

uint16_t freeLoopbackPort() { return PortHolder().port(); }

}  // namespace brantlow::test
