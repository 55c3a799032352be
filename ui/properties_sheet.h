// The Properties sheet: a modal dialog that shows the settings of the
// settings table and gives back what was typed.
#pragma once

#include <QAbstractSpinBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "settings/settings.h"

class QLabel;
class QPushButton;
class QTabWidget;

namespace brantlow {

inline constexpr int kWidePropertiesTemplate = 109;    // two columns of numbers
inline constexpr int kNarrowPropertiesTemplate = 209;  // one column

// An unsigned number read the way a dialog's number field reads: leading and
// trailing blanks allowed, anything else, or more than 32 bits, is 0.
uint32_t readUnsignedField(const QString& text);

// A number field with arrows. Any unsigned 32-bit number may be typed; the
// arrows (buttons, Up and Down keys, wheel) move within 0..arrowMaximum only.
class NumberField : public QAbstractSpinBox {
  Q_OBJECT
 public:
  NumberField(uint32_t arrowMaximum, QWidget* parent = nullptr);

  void setNumber(uint32_t number);
  uint32_t number() const;  // the text as read at confirmation
  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& position) const override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  uint32_t arrowMaximum_;
};

// Below this screen width the sheet takes the narrow template whatever the
// window's width, and arranges its buttons to fit.
inline constexpr int kNarrowScreenWidth = 480;

class PropertiesSheet : public QDialog {
  Q_OBJECT
 public:
  // Shows `shown`, a tab per page of the settings table; `help` runs when
  // the user asks for help. The fields carry the settings' names as object
  // names. `room` is the screen's free area (empty: no bound).
  PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help, QWidget* parent = nullptr,
                  QSize room = {});

  int templateId() const { return templateId_; }
  // `shown` with the pages' values, as typed and without any bound.
  ServerSettings edited() const;
  // Shows `settings` as the values in force, after Apply put them in force.
  void setShown(const ServerSettings& settings);
  // The button of a role, wherever the layout put it.
  QPushButton* button(QDialogButtonBox::StandardButton which) const;
  // The message shown at a field that was refused, empty when none is.
  QString fieldMessage() const;

  // OK and Apply check the fields first: a value refused stays in the sheet
  // with a message at its field.
  void accept() override;

 signals:
  // Apply: put `edited` in force; the sheet stays open.
  void applyRequested(const ServerSettings& edited);

 private:
  struct Field {
    const SettingInfo* setting;
    QWidget* widget;
    QWidget* page;
  };
  QWidget* buildPage(const SheetPage& page);
  void createButtons(QSize room);
  bool checkFields();
  void showField(const Field& field);  // its page in front, the focus in it
  void refuse(const Field& field, const QString& message);
  void updateApply();

  int templateId_;
  ServerSettings shown_;
  std::function<void()> help_;
  std::vector<Field> fields_;
  QTabWidget* tabs_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<QDialogButtonBox*> buttonBoxes_;
};

// Runs the sheet over `parent`, modal to the window only so that help stays
// usable: the edited settings when confirmed, nothing when cancelled.
// `apply` puts the settings of the Apply button in force and returns those
// now in force. The sheet changes nothing itself.
std::optional<ServerSettings> showProperties(QWidget* parent, int templateId, const ServerSettings& shown,
                                             std::function<void()> help,
                                             std::function<ServerSettings(const ServerSettings&)> apply = {},
                                             QSize room = {});

}  // namespace brantlow
