// Shared pieces of the window's tests: the offscreen application, the engine
// serving a temporary root on a loopback port, and a way to act on a modal
// dialog while it runs.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/main_window.h"
#include "tests/support/server_fixture.h"

namespace brantlow::test {

// Created on first use on the offscreen platform, and kept to the end.
QApplication& application();

// Waits, bounded, for `condition` while the event loop runs.
bool waitFor(const std::function<bool()>& condition, int ms = 10000);

// Runs `act` on the next modal dialog once it is open; a failure when none
// opens in time.
void onNextModal(std::function<void(QWidget*)> act);

// The first button of `box` whose role is AcceptRole when `accept`, or of
// any other role when not; null when it has none.
QAbstractButton* messageBoxButton(const QMessageBox* box, bool accept);

// The data of a cell of `model` in `role`, as text.
QString cell(const QAbstractItemModel* model, int row, int column, int role = Qt::DisplayRole);

// The engine's settings pointing at a fresh root and registry file, with
// ServerPort 0 so that the system picks a free loopback port.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the main window at `size` and waits until it started the server.
  MainWindow& openWindow(QSize size = {640, 480});

  TempDir root_;
  TempDir config_;
  std::unique_ptr<MainWindow> window_;
};

// A UDP port on loopback that was free a moment ago.
uint16_t freeLoopbackPort();

}  // namespace brantlow::test
