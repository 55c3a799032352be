// The Properties sheet: a modal dialog that shows the settings of the
// settings table and gives back what was typed.
#pragma once

#include <QAbstractSpinBox>
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "settings/settings.h"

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

  uint32_t arrowMaximum() const { return arrowMaximum_; }
  void setNumber(uint32_t number);
  uint32_t number() const;  // the text as read at confirmation
  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& position) const override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  uint32_t arrowMaximum_;
};

class PropertiesSheet : public QDialog {
  Q_OBJECT
 public:
  // Shows `shown`, a tab per page of the settings table; `help` runs when
  // the user asks for help. The fields carry the settings' names as object
  // names.
  PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help,
                  QWidget* parent = nullptr);

  int templateId() const { return templateId_; }
  // `shown` with the pages' values, as typed and without any bound.
  ServerSettings edited() const;

 private:
  struct Field {
    const SettingInfo* setting;
    QWidget* widget;
  };
  QWidget* buildPage(const SheetPage& page);

  int templateId_;
  ServerSettings shown_;
  std::function<void()> help_;
  std::vector<Field> fields_;
};

// Runs the sheet modally over `parent`: the edited settings when confirmed,
// nothing when cancelled. It changes nothing itself.
std::optional<ServerSettings> showProperties(QWidget* parent, int templateId, const ServerSettings& shown,
                                             std::function<void()> help);

}  // namespace brantlow
