// The Properties sheet: a modal dialog that shows the settings of the
// settings table and gives back what was typed.
#pragma once

#include <QAbstractSpinBox>
#include <algorithm>
#include <QDialog>
#include <QDialogButtonBox>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
// Its value and range are properties, which is what screen readers read of
// a spin box.
class NumberField : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(uint value READ number WRITE setNumber)
  Q_PROPERTY(uint minimum READ minimum CONSTANT)
  Q_PROPERTY(uint maximum READ maximum)
  Q_PROPERTY(uint stepSize READ stepSize CONSTANT)
 public:
  NumberField(uint32_t arrowMaximum, QWidget* parent = nullptr);

  void setNumber(uint32_t number);
  uint32_t number() const;  // the text as read at confirmation
  uint32_t minimum() const { return 0; }
  // The arrows' top, or the number typed beyond it.
  uint32_t maximum() const { return std::max(arrowMaximum_, number()); }
  uint32_t stepSize() const { return 1; }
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

// Why the ServerAddress field's text cannot be served on, or nothing: it
// must be empty (every address), an IP address that this computer has, and
// a link-local one must name an interface that exists.
QString addressProblem(const QString& text);
// Why the AllowedClients field's text cannot be put in force, or nothing:
// the first entry that is no address or prefix. A list that does not read
// would let nobody in.
QString clientsProblem(const QString& text);

// A setting that this run took from its command line, in force until the
// program ends and never saved; the sheet marks it.
struct RunValue {
  std::u16string setting;  // its name in the settings table
  QString option;          // the option that gave it, "--port"
};

class PropertiesSheet : public QDialog {
  Q_OBJECT
 public:
  // Shows `shown`, a tab per page of the settings table; `help` runs when
  // the user asks for help. The fields carry the settings' names as object
  // names. `room` is the screen's free area (empty: no bound).
  PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help, QWidget* parent = nullptr,
                  QSize room = {}, const std::vector<RunValue>& forThisRun = {});

  int templateId() const { return templateId_; }
  // `shown` with the pages' values, as typed and without any bound.
  ServerSettings edited() const;
  // `inForce` with only the values the user changed here, so that a sheet
  // never puts back a value older than what is in force.
  ServerSettings editedOver(const ServerSettings& inForce) const;
  bool changed(std::u16string_view setting) const;
  // Shows `settings` as the values in force, after Apply put them in force.
  void setShown(const ServerSettings& settings);
  // Of the settings marked at the start, those still held for this run only.
  void setForThisRun(const std::vector<std::u16string>& settings);
  // Brings the page of `setting` to the front with the focus in its field.
  void showSetting(std::u16string_view setting);
  // The button of a role, wherever the layout put it.
  QPushButton* button(QDialogButtonBox::StandardButton which) const;
  // The message shown at a field that was refused, empty when none is.
  QString fieldMessage() const;

  // OK and Apply check the fields first: a value refused stays in the sheet
  // with a message at its field.
  void accept() override;

 signals:
  // Apply, once the fields were checked: put editedOver() in force; the
  // sheet stays open.
  void applyRequested();

 private:
  struct Field {
    const SettingInfo* setting;
    QWidget* widget;
    QWidget* page;
  };
  QWidget* buildPage(const SheetPage& page, const std::vector<RunValue>& forThisRun);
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
  std::vector<std::pair<std::u16string, QLabel*>> runMarks_;
};

}  // namespace brantlow
