// The Properties sheet over a running server: what confirmation writes and
// normalises, cancelling, restarts on a port change, the arrows' ranges and
// both layouts.
#include <QAccessible>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <map>
#include <set>

#include "engine/engine.h"
#include "server/lifecycle.h"
#include "ui/properties_sheet.h"
#include "tests/support/tftp_peer.h"
#include "tests/ui/ui_support.h"

namespace brantlow::test {
namespace {

using PropertiesTest = WindowTest;

// The field's own text, as typed or set, bypassing nothing but the keyboard.
void setFieldText(QWidget* sheet, const char* name, const QString& text) {
  QWidget* field = sheet->findChild<QWidget*>(name);
  ASSERT_NE(field, nullptr) << name;
  if (auto* edit = qobject_cast<QLineEdit*>(field)) {
    edit->setText(text);
  } else if (auto* number = qobject_cast<NumberField*>(field)) {
    number->findChild<QLineEdit*>()->setText(text);
  } else if (auto* box = qobject_cast<QCheckBox*>(field)) {
    box->setChecked(text == "1");
  }
}

// Answers the warning about a root folder that cannot be served, when one
// comes, with "Use Anyway".
void useAnywayIfWarned() {
  onNextModal([](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    QAbstractButton* useAnyway = box != nullptr ? messageBoxButton(box, true) : nullptr;
    if (useAnyway != nullptr) useAnyway->click();
  });
}

// Opens the sheet from the window, edits it, and confirms or cancels.
void editProperties(MainWindow& window, const std::map<std::string, QString>& edits, bool confirm,
                    QString* titleWhileOpen = nullptr) {
  onNextModal([&, edits, confirm](QWidget* sheet) {
    if (titleWhileOpen != nullptr) *titleWhileOpen = window.windowTitle();
    for (const auto& [name, text] : edits) setFieldText(sheet, name.c_str(), text);
    if (confirm && edits.count("RootDirectory") != 0) useAnywayIfWarned();
    static_cast<PropertiesSheet*>(sheet)->button(confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
  });
  window.runCommand(kPropertiesCommand);
}

TEST_F(PropertiesTest, ConfirmingWritesTheFieldsAndNormalises) {
  MainWindow& window = openWindow();
  struct Case {
    const char* name;
    std::map<std::string, QString> edits;
    std::function<void(const ServerSettings&)> check;
  };
  const QString longRoot(300, u'r');
  const Case cases[] = {
      {"block size 0 and time out 0",
       {{"MaxBlockSize", "0"}, {"TimeOut", "0"}},
       [](const ServerSettings& s) {
         EXPECT_EQ(s.MaxBlockSize, 512u);
         EXPECT_EQ(s.TimeOut, 2u);
       }},
      {"block size above the largest",
       {{"MaxBlockSize", "70000"}},
       [](const ServerSettings& s) { EXPECT_EQ(s.MaxBlockSize, 65464u); }},
      {"numbers within bounds pass",
       {{"MaxBlockSize", "300"}, {"TimeOut", "45"}, {"MaxRetries", "99"}},
       [](const ServerSettings& s) {
         EXPECT_EQ(s.MaxBlockSize, 300u);
         EXPECT_EQ(s.TimeOut, 45u);
         EXPECT_EQ(s.MaxRetries, 99u);
       }},
      {"text that is not a number reads as 0",
       {{"MaxRetries", "abc"}, {"TimeOut", "1x"}},
       [](const ServerSettings& s) {
         EXPECT_EQ(s.MaxRetries, 0u);
         EXPECT_EQ(s.TimeOut, 2u);
       }},
      {"a number beyond 32 bits reads as 0",
       {{"MaxRetries", "4294967296"}},
       [](const ServerSettings& s) { EXPECT_EQ(s.MaxRetries, 0u); }},
      {"a long root directory is cut to 254",
       {{"RootDirectory", longRoot}},
       [&](const ServerSettings& s) { EXPECT_EQ(rootDirectoryText(s), longRoot.left(254).toStdU16String()); }},
      {"check boxes, and the disposition derived",
       {{"CheckDiskSpace", "1"}, {"OverwriteFile", "0"}},
       [](const ServerSettings& s) {
         EXPECT_EQ(s.CheckDiskSpace, 1u);
         EXPECT_EQ(s.OverwriteFile, 0u);
         EXPECT_EQ(s.CreateDisposition, static_cast<uint32_t>(platform::CREATE_NEW));
       }},
  };
  const uint16_t port = serverBoundPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString titleWhileOpen;
    editProperties(window, c.edits, true, &titleWhileOpen);
    EXPECT_EQ(titleWhileOpen, "Brantlow") << "the sheet has its own title";
    EXPECT_EQ(window.windowTitle(), "Brantlow");
    c.check(serverSettings());
    EXPECT_EQ(serverBoundPort(), port) << "only a port change restarts the server";
  }
}

TEST_F(PropertiesTest, CancellingChangesNothing) {
  MainWindow& window = openWindow();
  serverSettings().TimeOut = 0;  // as loaded: the Properties rule must not run
  const ServerSettings before = serverSettings();
  const uint16_t port = serverBoundPort();
  editProperties(window,
                 {{"TimeOut", "7"},
                  {"MaxRetries", "9"},
                  {"ServerPort", "4321"},
                  {"MaxBlockSize", "0"},
                  {"RootDirectory", "/elsewhere"},
                  {"CheckDiskSpace", "1"},
                  {"OverwriteFile", "0"}},
                 false);
  const ServerSettings& after = serverSettings();
  EXPECT_EQ(after.TimeOut, 0u);
  EXPECT_EQ(after.MaxRetries, before.MaxRetries);
  EXPECT_EQ(after.ServerPort, before.ServerPort);
  EXPECT_EQ(after.MaxBlockSize, before.MaxBlockSize);
  EXPECT_EQ(rootDirectoryText(after), rootDirectoryText(before));
  EXPECT_EQ(after.CheckDiskSpace, before.CheckDiskSpace);
  EXPECT_EQ(after.OverwriteFile, before.OverwriteFile);
  EXPECT_EQ(after.CreateDisposition, before.CreateDisposition);
  EXPECT_EQ(serverBoundPort(), port);
  EXPECT_EQ(window.windowTitle(), "Brantlow");
}

TEST_F(PropertiesTest, OnlyAnotherPortRestartsTheServerOnIt) {
  MainWindow& window = openWindow();
  root_.write("hello.txt", "hello");

  // The same port typed again: the server runs on, on the port it had.
  const uint16_t first = serverBoundPort();
  editProperties(window, {{"ServerPort", "0"}}, true);
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), first);

  const uint16_t second = freeLoopbackPort();
  editProperties(window, {{"ServerPort", QString::number(second)}}, true);
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), second);
  EXPECT_EQ(download(second, "hello.txt").content, "hello");
}

TEST_F(PropertiesTest, ArrowsStopAtTheirRangesWhileTypedNumbersAreTaken) {
  struct Case {
    const char* field;
    uint32_t top;
  };
  const Case cases[] = {{"TimeOut", 30}, {"MaxRetries", 30}, {"ServerPort", 65535}, {"MaxBlockSize", 65464}};
  PropertiesSheet sheet(kWidePropertiesTemplate, serverSettings(), {});
  sheet.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto* field = sheet.findChild<NumberField*>(c.field);
    ASSERT_NE(field, nullptr);
    field->setFocus();

    field->setNumber(c.top - 1);
    QTest::keyClick(field, Qt::Key_Up);
    QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(field->number(), c.top) << "the Up key stops at the top";
    field->stepUp();
    EXPECT_EQ(field->number(), c.top) << "the arrow stops at the top";

    field->setNumber(1);
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_EQ(field->number(), 0u) << "the Down key stops at 0";

    // Typing goes past the arrows' range, and keeps only digits.
    field->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(field, "70a000");
    EXPECT_EQ(field->text(), "70000");
    EXPECT_EQ(field->number(), 70000u);
    field->stepUp();
    EXPECT_EQ(field->number(), c.top) << "an arrow brings a larger number back into range";
  }

  // The sheet gives back what was typed, unbounded (confirming checks the
  // port; see below).
  sheet.findChild<NumberField*>("ServerPort")->findChild<QLineEdit*>()->setText("70000");
  EXPECT_EQ(sheet.edited().ServerPort, 70000u);
}

TEST_F(PropertiesTest, BothLayoutsShowEveryControlWhole) {
  struct Case {
    int templateId;
    bool retriesBesideTimeOut;
  };
  const Case cases[] = {{kWidePropertiesTemplate, true}, {kNarrowPropertiesTemplate, false}};
  const char* const fields[] = {"TimeOut",       "MaxRetries",     "ServerPort",   "MaxBlockSize",
                                "RootDirectory", "CheckDiskSpace", "OverwriteFile"};
  const char* const labels[] = {"Time out value", "Max retries", "Port", "Max block size", "Root directory"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.templateId);
    PropertiesSheet sheet(c.templateId, serverSettings(), {});
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QWidget* page = sheet.findChild<QWidget*>("PropertiesPage");
    ASSERT_NE(page, nullptr);

    std::vector<QWidget*> controls;
    for (const char* name : fields) controls.push_back(page->findChild<QWidget*>(name));
    for (QLabel* label : page->findChildren<QLabel*>()) controls.push_back(label);
    // The captions name their fields; the units stand beside theirs.
    std::vector<std::string> labelTexts;
    for (QLabel* label : page->findChildren<QLabel*>()) {
      if (label->buddy() != nullptr) labelTexts.push_back(label->text().remove('&').toStdString());
    }
    std::vector<std::string> expectedLabels(std::begin(labels), std::end(labels));
    std::sort(labelTexts.begin(), labelTexts.end());
    std::sort(expectedLabels.begin(), expectedLabels.end());
    EXPECT_EQ(labelTexts, expectedLabels);

    for (size_t i = 0; i < controls.size(); ++i) {
      QWidget* control = controls[i];
      ASSERT_NE(control, nullptr);
      SCOPED_TRACE(control->objectName().isEmpty() ? qobject_cast<QLabel*>(control)->text().toStdString()
                                                   : control->objectName().toStdString());
      EXPECT_TRUE(control->isVisible());
      EXPECT_TRUE(page->rect().contains(control->geometry())) << "outside the page";
      if (qobject_cast<QLabel*>(control) != nullptr || qobject_cast<QCheckBox*>(control) != nullptr) {
        EXPECT_GE(control->width(), control->sizeHint().width()) << "text cut off";
      }
      EXPECT_GE(control->height(), control->minimumSizeHint().height()) << "too low to read";
      for (size_t j = i + 1; j < controls.size(); ++j) {
        EXPECT_FALSE(control->geometry().intersects(controls[j]->geometry()))
            << "overlaps " << controls[j]->objectName().toStdString();
      }
    }
    const QRect timeOut = page->findChild<QWidget*>("TimeOut")->geometry();
    const QRect retries = page->findChild<QWidget*>("MaxRetries")->geometry();
    EXPECT_EQ(retries.top() == timeOut.top() && retries.left() > timeOut.right(), c.retriesBesideTimeOut);
    EXPECT_EQ(retries.left() == timeOut.left() && retries.top() > timeOut.bottom(), !c.retriesBesideTimeOut);
  }
}

TEST_F(PropertiesTest, TheNetworkPageShowsEveryControlWholeInBothLayouts) {
  for (int templateId : {kWidePropertiesTemplate, kNarrowPropertiesTemplate}) {
    SCOPED_TRACE(templateId);
    PropertiesSheet sheet(templateId, serverSettings(), {});
    sheet.show();
    auto* tabs = sheet.findChild<QTabWidget*>();
    QWidget* page = sheet.findChild<QWidget*>("NetworkPage");
    ASSERT_NE(page, nullptr);
    tabs->setCurrentWidget(page->parentWidget() == tabs ? page : tabs->widget(1));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    std::vector<QWidget*> controls;
    for (const SettingInfo& info : kSettingTable) {
      if (info.sheet.page == &kNetworkPage)
        controls.push_back(page->findChild<QWidget*>(QString::fromUtf16(info.name)));
    }
    for (QLabel* label : page->findChildren<QLabel*>()) controls.push_back(label);
    for (size_t i = 0; i < controls.size(); ++i) {
      ASSERT_NE(controls[i], nullptr);
      SCOPED_TRACE(controls[i]->objectName().toStdString());
      EXPECT_TRUE(controls[i]->isVisible());
      EXPECT_TRUE(page->rect().contains(controls[i]->geometry())) << "outside the page";
      for (size_t j = i + 1; j < controls.size(); ++j) {
        EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
            << "overlaps " << controls[j]->objectName().toStdString();
      }
    }
  }
}

TEST_F(PropertiesTest, APortOutsideOneTo65535IsRefusedAtItsField) {
  MainWindow& window = openWindow();
  const uint16_t port = serverBoundPort();
  struct Case {
    const char* typed;
    bool taken;
  };
  const uint16_t free = freeLoopbackPort();
  const Case cases[] = {{"999999", false}, {"65536", false}, {"70000", false}, {"0", true}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed != nullptr ? c.typed : "a free port");
    const QString typed = c.typed != nullptr ? QString(c.typed) : QString::number(free);
    bool stillOpen = false;
    QString message;
    bool focused = false;
    onNextModal([&](QWidget* modal) {
      auto* sheet = static_cast<PropertiesSheet*>(modal);
      // Shown as 0 (this run's any free port); typing 0 again is no change.
      setFieldText(sheet, "ServerPort", typed);
      sheet->button(QDialogButtonBox::Ok)->click();
      stillOpen = sheet->isVisible();
      message = sheet->fieldMessage();
      // The sheet's focus, whether or not the system has made it the active window yet.
      focused = sheet->focusWidget() == sheet->findChild<NumberField*>("ServerPort") || !stillOpen;
      if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
    });
    window.runCommand(kPropertiesCommand);
    EXPECT_EQ(stillOpen, !c.taken);
    EXPECT_EQ(message, c.taken ? "" : "Type a port from 1 to 65535.");
    EXPECT_TRUE(focused);
    if (!c.taken) {
      EXPECT_EQ(serverSettings().ServerPort, 0u);
      EXPECT_EQ(serverBoundPort(), port) << "a refused port restarts nothing";
    }
  }
  EXPECT_EQ(serverBoundPort(), free);
}

TEST_F(PropertiesTest, ARootFolderThatCannotBeServedIsWarnedOfAndMayBeUsedAnyway) {
  MainWindow& window = openWindow();
  const std::string missing = root_.file("not-there");
  for (bool useAnyway : {false, true}) {
    SCOPED_TRACE(useAnyway ? "Use Anyway" : "Cancel");
    QString warning;
    bool stillOpen = false;
    onNextModal([&](QWidget* modal) {
      auto* sheet = static_cast<PropertiesSheet*>(modal);
      setFieldText(sheet, "RootDirectory", QString::fromStdString(missing));
      onNextModal([&](QWidget* box) {
        auto* message = qobject_cast<QMessageBox*>(box);
        ASSERT_NE(message, nullptr);
        warning = message->text();
        QAbstractButton* button = messageBoxButton(message, useAnyway);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(!useAnyway || button->text() == "&Use Anyway") << button->text().toStdString();
        button->click();
      });
      sheet->button(QDialogButtonBox::Ok)->click();
      stillOpen = sheet->isVisible();
      if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
    });
    window.runCommand(kPropertiesCommand);
    EXPECT_EQ(warning, QString::fromStdString("The folder " + missing + " does not exist."));
    EXPECT_EQ(stillOpen, !useAnyway);
    EXPECT_EQ(rootDirectoryUtf8(serverSettings()) == missing, useAnyway);
  }
  // An emptied field is no folder at all, never the working one: refused at
  // the field.
  QString message;
  bool stillOpen = false;
  onNextModal([&](QWidget* modal) {
    auto* sheet = static_cast<PropertiesSheet*>(modal);
    setFieldText(sheet, "RootDirectory", "");
    sheet->button(QDialogButtonBox::Ok)->click();
    stillOpen = sheet->isVisible();
    message = sheet->fieldMessage();
    if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
  });
  window.runCommand(kPropertiesCommand);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(message, "Choose a folder to serve: without one the server does not start.");
  EXPECT_EQ(rootDirectoryUtf8(serverSettings()), missing);
}

TEST_F(PropertiesTest, ApplyPutsTheValuesInForceAndTheSheetStaysOpen) {
  MainWindow& window = openWindow();
  bool applyAtFirst = true;
  bool applyAfterEdit = false;
  bool applyAfterApply = true;
  uint32_t retriesAfterApply = 0;
  QString blockSizeShown;
  onNextModal([&](QWidget* modal) {
    auto* sheet = static_cast<PropertiesSheet*>(modal);
    QPushButton* apply = sheet->button(QDialogButtonBox::Apply);
    applyAtFirst = apply->isEnabled();
    setFieldText(sheet, "MaxRetries", "9");
    setFieldText(sheet, "MaxBlockSize", "0");
    applyAfterEdit = apply->isEnabled();
    apply->click();
    retriesAfterApply = serverSettings().MaxRetries;
    applyAfterApply = apply->isEnabled();
    // The sheet shows what is now in force, normalised.
    blockSizeShown = sheet->findChild<NumberField*>("MaxBlockSize")->text();
    sheet->button(QDialogButtonBox::Cancel)->click();
  });
  window.runCommand(kPropertiesCommand);
  EXPECT_FALSE(applyAtFirst) << "nothing to apply yet";
  EXPECT_TRUE(applyAfterEdit);
  EXPECT_EQ(retriesAfterApply, 9u);
  EXPECT_FALSE(applyAfterApply);
  EXPECT_EQ(blockSizeShown, "512");
  EXPECT_EQ(serverSettings().MaxRetries, 9u) << "Cancel after Apply keeps what was applied";
  EXPECT_EQ(serverSettings().MaxBlockSize, 512u);
}

TEST_F(PropertiesTest, TheSheetHasItsTabsAtTheTopBrowseAndItsFourButtons) {
  PropertiesSheet sheet(kWidePropertiesTemplate, serverSettings(), {});
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* tabs = sheet.findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::North);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "&Properties");
  EXPECT_EQ(tabs->tabText(1), "&Network");
  for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Apply, QDialogButtonBox::Cancel, QDialogButtonBox::Help}) {
    EXPECT_NE(sheet.button(which), nullptr) << which;
  }
  QWidget* page = sheet.findChild<QWidget*>("PropertiesPage");
  auto* browse = page->findChild<QPushButton*>("BrowseRootDirectory");
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->text(), "&Browse...");
  const QRect root = page->findChild<QWidget*>("RootDirectory")->geometry();
  EXPECT_TRUE(page->rect().contains(browse->geometry()));
  EXPECT_GT(browse->geometry().left(), root.right()) << "beside the field";
  for (QWidget* other : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (other == browse) continue;
    EXPECT_FALSE(other->geometry().intersects(browse->geometry())) << other->objectName().toStdString();
  }
}

TEST_F(PropertiesTest, OnANarrowScreenTheSheetFitsWithEveryButtonShown) {
  Templates wide = chooseTemplates(640);
  EXPECT_EQ(propertiesTemplateFor(wide, 479), kNarrowPropertiesTemplate);
  EXPECT_EQ(propertiesTemplateFor(wide, 480), kWidePropertiesTemplate);
  for (QSize room : {QSize(320, 480), QSize(240, 320), QSize(400, 600)}) {
    SCOPED_TRACE(room.width());
    PropertiesSheet sheet(kNarrowPropertiesTemplate, serverSettings(), {}, nullptr, room);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_LE(sheet.width(), room.width());
    EXPECT_LE(sheet.height(), room.height());
    for (auto which :
         {QDialogButtonBox::Ok, QDialogButtonBox::Apply, QDialogButtonBox::Cancel, QDialogButtonBox::Help}) {
      SCOPED_TRACE(which);
      QPushButton* button = sheet.button(which);
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(button->isVisible());
      const QRect inSheet(button->mapTo(&sheet, QPoint(0, 0)), button->size());
      EXPECT_TRUE(sheet.rect().contains(inSheet)) << "cut off";
    }
  }
}

TEST(AddressField, OnlyAnAddressOfThisComputerOrNoneIsTaken) {
  application();
  struct Case {
    const char* typed;
    const char* problem;  // the message's start, or null when taken
  };
  const Case cases[] = {
      {"", nullptr},
      {"  ", nullptr},
      {"127.0.0.1", nullptr},
      {"::", nullptr},
      {"0.0.0.0", nullptr},
      {"::ffff:127.0.0.1", nullptr},
      {"banana", "banana is not an IP address."},
      {"192.0.2.300", "192.0.2.300 is not an IP address."},
      {"127.0.0.1:69", "127.0.0.1:69 is not an IP address."},
      {"fe80::1%nosuch", "This computer has no network interface named nosuch."},
      {"192.0.2.7", "192.0.2.7 is not an address of this computer."},
      {"2001:db8::7", "2001:db8::7 is not an address of this computer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const QString problem = addressProblem(c.typed);
    if (c.problem == nullptr) {
      EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    } else {
      EXPECT_TRUE(problem.startsWith(c.problem)) << problem.toStdString();
    }
  }
}

TEST_F(PropertiesTest, AnAddressThatCannotBeServedIsRefusedAtItsFieldWhileTheServerRuns) {
  MainWindow& window = openWindow();
  const uint16_t port = serverBoundPort();
  for (const char* typed : {"banana", "192.0.2.300", "fe80::1%nosuch", "192.0.2.7"}) {
    SCOPED_TRACE(typed);
    for (auto which : {QDialogButtonBox::Ok, QDialogButtonBox::Apply}) {
      bool stillOpen = false;
      bool runningMeanwhile = false;
      bool focused = false;
      QString message;
      onNextModal([&](QWidget* modal) {
        auto* sheet = static_cast<PropertiesSheet*>(modal);
        setFieldText(sheet, "ServerAddress", typed);
        sheet->button(which)->click();
        stillOpen = sheet->isVisible();
        runningMeanwhile = serverRunning() && serverBoundPort() == port;
        message = sheet->fieldMessage();
        focused = sheet->focusWidget() == sheet->findChild<QLineEdit*>("ServerAddress");
        if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
      });
      window.runCommand(kPropertiesCommand);
      EXPECT_TRUE(stillOpen);
      EXPECT_TRUE(runningMeanwhile) << "refused before the server was stopped";
      EXPECT_EQ(message, addressProblem(typed));
      EXPECT_TRUE(focused);
      EXPECT_EQ(serverAddressUtf8(serverSettings()), "");
    }
  }
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), port);
}

// Who may read and write, from the Network page: a list that does not read
// is refused at its field (it would let nobody in), one that reads is in
// force at once without a restart, and so is a server without uploads.
TEST_F(PropertiesTest, TheClientsAndTheUploadsAllowedAreInForceAtOnceAndABadListIsRefused) {
  MainWindow& window = openWindow();
  const uint16_t port = serverBoundPort();
  root_.write("a.txt", "a");
  for (const char* typed : {"10.0.0.300", "127.0.0.1 ::1/129", "fe80::1%nosuch0"}) {
    SCOPED_TRACE(typed);
    bool stillOpen = false;
    QString message;
    onNextModal([&](QWidget* modal) {
      auto* sheet = static_cast<PropertiesSheet*>(modal);
      setFieldText(sheet, "AllowedClients", typed);
      sheet->button(QDialogButtonBox::Ok)->click();
      stillOpen = sheet->isVisible();
      message = sheet->fieldMessage();
      if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
    });
    window.runCommand(kPropertiesCommand);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(message, clientsProblem(typed));
    EXPECT_TRUE(
        message.startsWith(QString::fromStdString(std::string(typed).substr(std::string(typed).rfind(' ') + 1))))
        << message.toStdString();
  }
  EXPECT_EQ(download(port, "a.txt").content, "a") << "a refused list changes nothing";

  editProperties(window, {{"AllowedClients", "127.0.0.2, ::1"}, {"AllowUploads", "0"}}, true);
  EXPECT_EQ(serverSettings().AllowUploads, 0u);
  EXPECT_EQ(serverBoundPort(), port) << "no restart";
  EXPECT_EQ(download(port, "a.txt").failure, "Access violation");
  EXPECT_EQ(download(port, "a.txt", "octet", {}, Loopback::V4Second).content, "a");
  const TransferResult up = upload(port, "b.txt", "b", "octet", {}, Loopback::V6);
  EXPECT_EQ(up.failure, "Access violation");
  EXPECT_FALSE(root_.exists("b.txt"));
}

TEST_F(PropertiesTest, AMapFileAMetricsAddressOrAKindOfFolderTheServerCannotUseIsRefusedAtItsField) {
  MainWindow& window = openWindow();
  root_.write("hello.txt", "hello");
  config_.write("bad.map", "r ^a b\nz ^c d\n");
  config_.write("good.map", "r ^alias$ hello.txt\n");
  struct Case {
    const char* field;
    std::string typed;
    const char* refusal;  // a part of the message, or null when it is taken
  };
  const Case cases[] = {
      {"RemapFile", config_.file("bad.map"), "bad.map, line 2: unknown operation 'z'"},
      {"RemapFile", config_.file("none.map"), "none.map: No such file or directory"},
      {"RemapFile", config_.file("good.map"), nullptr},
      {"MetricsAddress", "localhost:9469", "\"localhost:9469\" is not an address and a port"},
      {"MetricsAddress", "127.0.0.1:0", nullptr},
      {"ClientFolders", "3", "Type 0 (off), 1 (by address) or 2 (by MAC address)."},
      {"ClientFolders", "2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    bool stillOpen = false;
    QString message;
    onNextModal([&](QWidget* modal) {
      auto* sheet = static_cast<PropertiesSheet*>(modal);
      setFieldText(sheet, c.field, QString::fromStdString(c.typed));
      sheet->button(QDialogButtonBox::Ok)->click();
      stillOpen = sheet->isVisible();
      message = sheet->fieldMessage();
      if (stillOpen) sheet->button(QDialogButtonBox::Cancel)->click();
    });
    window.runCommand(kPropertiesCommand);
    EXPECT_EQ(stillOpen, c.refusal != nullptr);
    if (c.refusal != nullptr) {
      EXPECT_TRUE(message.contains(c.refusal)) << message.toStdString();
    }
  }
  // What was taken is in force: the rules rewrite, the page is served.
  EXPECT_EQ(download(serverBoundPort(), "alias").content, "hello");
  EXPECT_EQ(serverSettings().ClientFolders, 2u);
  EXPECT_TRUE(metricsUrl().starts_with("http://127.0.0.1:")) << metricsUrl();
}

TEST_F(PropertiesTest, TheFailureBoxRaisesTheOpenSheetAtItsFieldAndNothingOlderIsApplied) {
  MainWindow& window = openWindow();
  test::PortHolder holder;
  const QString taken = QString::number(holder.port());
  const uint16_t free = freeLoopbackPort();
  int sheetsSeen = 0;
  QString focusedField;
  bool sameSheet = false;
  onNextModal([&](QWidget* modal) {
    auto* sheet = static_cast<PropertiesSheet*>(modal);
    ++sheetsSeen;
    // Apply a port in use: the server cannot start, and its box offers
    // Properties... while this sheet is still open.
    setFieldText(sheet, "MaxRetries", "7");
    setFieldText(sheet, "ServerPort", taken);
    sheet->button(QDialogButtonBox::Apply)->click();
    QMessageBox* failure = nullptr;
    ASSERT_TRUE(waitFor([&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        for (auto* box : top->findChildren<QMessageBox*>("StartFailure")) {
          if (box->isVisible()) failure = box;
        }
      }
      return failure != nullptr;
    }));
    for (QAbstractButton* button : failure->buttons()) {
      if (button->text() == "&Properties...") button->click();
    }
    // Meanwhile the retries change in force; OK must not put back the 7
    // applied before.
    QTest::qWait(100);
    sameSheet = window.propertiesSheet() == sheet && QApplication::activeModalWidget() == sheet;
    if (QWidget* focus = QApplication::focusWidget()) {
      focusedField = focus->objectName().isEmpty() && focus->parentWidget() != nullptr
                         ? focus->parentWidget()->objectName()
                         : focus->objectName();
    }
    {
      EngineGuard guard;
      serverSettings().MaxRetries = 3;
    }
    setFieldText(sheet, "ServerPort", QString::number(free));
    sheet->button(QDialogButtonBox::Ok)->click();
  });
  window.runCommand(kPropertiesCommand);
  EXPECT_EQ(sheetsSeen, 1);
  EXPECT_TRUE(sameSheet) << "the open sheet came to the front, no second one";
  EXPECT_EQ(focusedField, "ServerPort") << "at the faulty field";
  EXPECT_EQ(serverSettings().MaxRetries, 3u) << "OK put back no value older than the one in force";
  EXPECT_TRUE(serverRunning());
  EXPECT_EQ(serverBoundPort(), free);
  EXPECT_EQ(window.propertiesSheet(), nullptr);
}

TEST_F(PropertiesTest, OKAppliesOnlyWhatTheSheetChangedOverWhatIsInForce) {
  PropertiesSheet sheet(kWidePropertiesTemplate, serverSettings(), {});
  setFieldText(&sheet, "MaxRetries", "9");
  ServerSettings inForce = serverSettings();
  setServerAddressUtf8(inForce, "127.0.0.1");
  inForce.TimeOut = 11;
  const ServerSettings edited = sheet.editedOver(inForce);
  EXPECT_EQ(edited.MaxRetries, 9u);
  EXPECT_EQ(edited.TimeOut, 11u) << "a value the sheet did not change is the one in force";
  EXPECT_EQ(serverAddressUtf8(edited), "127.0.0.1");
  EXPECT_TRUE(sheet.changed(u"MaxRetries"));
  EXPECT_FALSE(sheet.changed(u"TimeOut"));
}

TEST_F(PropertiesTest, ValuesOfTheCommandLineAreMarkedForThisRunUntilChanged) {
  const uint16_t port = freeLoopbackPort();
  CommandLine commandLine;
  commandLine.port = port;
  commandLine.root = root_.path().string();
  commandLine.readOnly = true;
  serverSettings().ServerPort = port;
  serverSettings().AllowUploads = 0;  // as --read-only left it
  window_ = std::make_unique<MainWindow>(QSize(640, 480));
  window_->setCommandLine(commandLine);
  window_->show();
  ASSERT_TRUE(waitFor([] { return serverRunning(); }));
  auto marks = [this](const std::map<std::string, QString>& edits, bool apply) {
    std::set<std::string> shown;
    onNextModal([&](QWidget* modal) {
      auto* sheet = static_cast<PropertiesSheet*>(modal);
      for (const auto& [name, text] : edits) setFieldText(sheet, name.c_str(), text);
      if (apply) sheet->button(QDialogButtonBox::Apply)->click();
      for (QLabel* label : sheet->findChildren<QLabel*>()) {
        // Shown on its page, whichever tab is in front.
        if (label->objectName().endsWith("ForThisRun") && !label->isHidden()) {
          shown.insert(label->objectName().toStdString());
          EXPECT_EQ(label->text(), "for this run");
        }
      }
      sheet->button(QDialogButtonBox::Cancel)->click();
    });
    window_->runCommand(kPropertiesCommand);
    return shown;
  };
  EXPECT_EQ(marks({}, false),
            (std::set<std::string>{"ServerPortForThisRun", "RootDirectoryForThisRun", "AllowUploadsForThisRun"}));
  // A port typed and applied is the user's, and saved: no longer marked.
  EXPECT_EQ(marks({{"ServerPort", QString::number(freeLoopbackPort())}}, true),
            (std::set<std::string>{"RootDirectoryForThisRun", "AllowUploadsForThisRun"}));
}

// Each control of the sheet that takes a letter, with its letter.
std::map<QWidget*, QChar> mnemonics(QWidget* sheet, QWidget* page) {
  std::map<QWidget*, QChar> letters;
  auto letterOf = [](const QString& text) -> QChar {
    const qsizetype at = text.indexOf('&');
    return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
  };
  for (QLabel* label : page->findChildren<QLabel*>()) {
    if (label->buddy() != nullptr) letters[label] = letterOf(label->text());
  }
  for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) letters[button] = letterOf(button->text());
  for (QAbstractButton* button : sheet->findChildren<QDialogButtonBox*>().front()->buttons()) {
    letters[button] = letterOf(button->text());
  }
  auto* tabs = sheet->findChild<QTabWidget*>();
  for (int tab = 0; tab < tabs->count(); ++tab) letters[tabs->widget(tab)] = letterOf(tabs->tabText(tab));
  return letters;
}

TEST_F(PropertiesTest, EveryControlHasItsOwnLetterAndTabReadsThePageInOrder) {
  for (int templateId : {kWidePropertiesTemplate, kNarrowPropertiesTemplate}) {
    SCOPED_TRACE(templateId);
    PropertiesSheet sheet(templateId, serverSettings(), {});
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    for (const char* pageName : {"PropertiesPage", "NetworkPage"}) {
      SCOPED_TRACE(pageName);
      std::set<QChar> used;
      for (const auto& [control, letter] : mnemonics(&sheet, sheet.findChild<QWidget*>(pageName))) {
        EXPECT_FALSE(letter.isNull()) << control->objectName().toStdString() << " has no letter";
        EXPECT_TRUE(used.insert(letter).second) << "the letter " << QString(letter).toStdString() << " twice";
      }
    }
    EXPECT_EQ(sheet.focusWidget(), sheet.findChild<QWidget*>("TimeOut")) << "the first field has the focus first";

    // Tab from the first field walks the page as it reads.
    std::vector<std::string> order;
    QWidget* at = sheet.findChild<QWidget*>("TimeOut");
    for (int step = 0; step < 8; ++step) {
      order.push_back(at->objectName().toStdString());
      at = at->nextInFocusChain();
      while (at->focusPolicy() == Qt::NoFocus || !at->isVisibleTo(&sheet) || at->focusProxy() != nullptr) {
        at = at->nextInFocusChain();
      }
    }
    const std::vector<std::string> wide = {"TimeOut",       "MaxRetries",          "ServerPort",     "MaxBlockSize",
                                           "RootDirectory", "BrowseRootDirectory", "CheckDiskSpace", "OverwriteFile"};
    const std::vector<std::string> narrow = {"TimeOut",       "MaxRetries",          "ServerPort",     "MaxBlockSize",
                                             "RootDirectory", "BrowseRootDirectory", "CheckDiskSpace", "OverwriteFile"};
    EXPECT_EQ(order, templateId == kWidePropertiesTemplate ? wide : narrow);

    // Alt and a letter reaches its field.
    QTest::keyClick(&sheet, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(sheet.focusWidget(), sheet.findChild<QWidget*>("ServerPort"));
  }
}

TEST_F(PropertiesTest, ScreenReadersHearEveryFieldsNameAndEachSpinBoxsValue) {
  PropertiesSheet sheet(kWidePropertiesTemplate, serverSettings(), {});
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  for (const SettingInfo& info : kSettingTable) {
    const QString name = QString::fromUtf16(info.name);
    SCOPED_TRACE(name.toStdString());
    QWidget* field = sheet.findChild<QWidget*>(name);
    ASSERT_NE(field, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(info.sheet.caption));
    if (info.sheet.control != SheetControl::Number) continue;
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toUInt(), serverSettings().*info.dword);
    EXPECT_EQ(value->minimumValue().toUInt(), 0u);
    EXPECT_EQ(value->maximumValue().toUInt(), info.sheet.arrowMaximum);
    // A value set by a screen reader lands in the field.
    value->setCurrentValue(7u);
    EXPECT_EQ(static_cast<NumberField*>(field)->number(), 7u);
  }
}

}  // namespace
}  // namespace brantlow::test
