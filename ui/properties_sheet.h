// The Properties sheet: a modal dialog with one page that edits the seven
// server settings.
#pragma once

#include <QAbstractSpinBox>
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

#include "settings/settings.h"

class QCheckBox;
class QLineEdit;

namespace brantlow {

inline constexpr int kWidePropertiesTemplate = 109;    // two columns of numbers
inline constexpr int kNarrowPropertiesTemplate = 209;  // one column
inline constexpr int kRootDirectoryEditLimit = 254;    // characters kept from the field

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
  // Shows `shown`; `help` runs when the user asks for help. The fields carry
  // the settings' names as object names.
  PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help,
                  QWidget* parent = nullptr);

  int templateId() const { return templateId_; }
  // The page's values into `settings`, as typed and without any bound.
  void writeInto(ServerSettings& settings) const;

  // Confirmation: the values land in the program's settings before the sheet
  // closes.
  void accept() override;

 private:
  void buildPage(QWidget* page);

  int templateId_;
  std::function<void()> help_;
  NumberField* timeOut_ = nullptr;
  NumberField* maxRetries_ = nullptr;
  NumberField* serverPort_ = nullptr;
  NumberField* maxBlockSize_ = nullptr;
  QLineEdit* rootDirectory_ = nullptr;
  QCheckBox* checkDiskSpace_ = nullptr;
  QCheckBox* overwriteFile_ = nullptr;
};

struct PropertiesOutcome {
  bool confirmed = false;
  bool restarted = false;  // the port changed: the server was stopped and started
};

// Runs the sheet over `parent`, whose title reads "Properties" meanwhile and
// "Brantlow" afterwards; on confirmation normalises the settings and, when
// ServerPort changed, restarts the server between the block-size rule and the
// rest.
PropertiesOutcome showProperties(QWidget* parent, int templateId, const std::function<void()>& help);

}  // namespace brantlow
