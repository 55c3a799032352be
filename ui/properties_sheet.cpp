#include "ui/properties_sheet.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "ui/dialog_units.h"

namespace brantlow {

namespace {

// A control of a page: a setting's field, or the label that names it.
struct Placed {
  QWidget* widget;
  const SettingInfo* setting;
  bool isLabel;
  int templateX;
  QRect rect;  // pixels
};

// The template's rectangle, grown where this font needs more room than the
// template's font did, and kept centred on the template's line.
QRect fitted(const DialogUnits& units, const DialogPlace& place, QWidget* widget, bool growWidth) {
  QRect rect = units.rect(place.x, place.y, place.width, place.height);
  QSize hint = widget->sizeHint();
  int width = growWidth ? std::max(rect.width(), hint.width()) : rect.width();
  int height = std::max(rect.height(), hint.height());
  return {rect.x(), rect.center().y() - height / 2, width, height};
}

// A label grown past the field it names pushes that field, and everything to
// its right, further right, so that no text is hidden under a field.
void makeRoomForLabels(std::vector<Placed>& placed, int gap) {
  std::vector<size_t> labels;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (placed[i].isLabel) labels.push_back(i);
  }
  std::sort(labels.begin(), labels.end(),
            [&](size_t a, size_t b) { return placed[a].templateX < placed[b].templateX; });
  for (size_t index : labels) {
    const Placed& label = placed[index];
    for (const Placed& field : placed) {
      if (field.isLabel || field.setting != label.setting) continue;
      bool sideBySide = field.templateX > label.templateX && field.rect.top() < label.rect.bottom() &&
                        label.rect.top() < field.rect.bottom();
      if (!sideBySide) continue;
      int needed = label.rect.right() + gap - field.rect.left();
      if (needed <= 0) continue;
      int from = field.templateX;
      for (Placed& other : placed) {
        if (other.templateX >= from) other.rect.translate(needed, 0);
      }
    }
  }
}

QWidget* makeField(const SettingInfo& info, QWidget* page) {
  switch (info.sheet.control) {
    case SheetControl::Number:
      return new NumberField(info.sheet.arrowMaximum, page);
    case SheetControl::Check:
      return new QCheckBox(info.sheet.caption, page);
    case SheetControl::Text:
      return new QLineEdit(page);
  }
  return nullptr;
}

void fill(const SettingInfo& info, QWidget* widget, const ServerSettings& shown) {
  switch (info.sheet.control) {
    case SheetControl::Number:
      static_cast<NumberField*>(widget)->setNumber(shown.*info.dword);
      break;
    case SheetControl::Check:
      static_cast<QCheckBox*>(widget)->setChecked(shown.*info.dword != 0);
      break;
    case SheetControl::Text: {
      auto* edit = static_cast<QLineEdit*>(widget);
      edit->setText(QString::fromStdU16String(std::u16string(settingText(shown, info))));
      edit->setCursorPosition(0);
      break;
    }
  }
}

void readBack(const SettingInfo& info, const QWidget* widget, ServerSettings& settings) {
  switch (info.sheet.control) {
    case SheetControl::Number:
      settings.*info.dword = static_cast<const NumberField*>(widget)->number();
      break;
    case SheetControl::Check:
      settings.*info.dword = static_cast<const QCheckBox*>(widget)->isChecked() ? 1 : 0;
      break;
    case SheetControl::Text:
      setSettingText(settings, info, static_cast<const QLineEdit*>(widget)->text().toStdU16String(),
                     info.sheet.editLimit);
      break;
  }
}

}  // namespace

uint32_t readUnsignedField(const QString& text) {
  QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return 0;
  uint64_t value = 0;
  for (QChar c : trimmed) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + static_cast<uint64_t>(c.unicode() - u'0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

NumberField::NumberField(uint32_t arrowMaximum, QWidget* parent)
    : QAbstractSpinBox(parent), arrowMaximum_(arrowMaximum) {
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setNumber(0);
}

void NumberField::setNumber(uint32_t number) { lineEdit()->setText(QString::number(number)); }

uint32_t NumberField::number() const { return readUnsignedField(text()); }

void NumberField::stepBy(int steps) {
  int64_t next = static_cast<int64_t>(number()) + steps;
  next = std::clamp<int64_t>(next, 0, arrowMaximum_);
  setNumber(static_cast<uint32_t>(next));
  lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled NumberField::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  uint32_t current = number();
  StepEnabled enabled = StepNone;
  if (current < arrowMaximum_) enabled |= StepUpEnabled;
  if (current > 0) enabled |= StepDownEnabled;
  return enabled;
}

QValidator::State NumberField::validate(QString& input, int&) const {
  QString trimmed = input.trimmed();
  if (trimmed.isEmpty() || trimmed == "0") return QValidator::Acceptable;
  return readUnsignedField(trimmed) != 0 ? QValidator::Acceptable : QValidator::Invalid;
}

PropertiesSheet::PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help,
                                 QWidget* parent)
    : QDialog(parent), templateId_(templateId), shown_(shown), help_(std::move(help)) {
  setObjectName("PropertiesSheet");
  setWindowTitle("Properties");

  auto* tabs = new QTabWidget(this);
  tabs->setTabPosition(QTabWidget::South);
  for (const SheetPage* page : kSheetPages) tabs->addTab(buildPage(*page), page->title);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &PropertiesSheet::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &PropertiesSheet::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] {
    if (help_) help_();
  });
  auto* helpKey = new QShortcut(QKeySequence::HelpContents, this);
  connect(helpKey, &QShortcut::activated, this, [this] {
    if (help_) help_();
  });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  for (const Field& field : fields_) fill(*field.setting, field.widget, shown_);
}

// The fields take focus in the order they are made: by rows of this
// template, then from the left. The labels follow in the table's order.
QWidget* PropertiesSheet::buildPage(const SheetPage& sheetPage) {
  auto* page = new QWidget;
  page->setObjectName(QString(sheetPage.title) + "Page");
  const bool wide = templateId_ != kNarrowPropertiesTemplate;
  auto placeOf = [wide](const TemplatePlaces& places) -> const DialogPlace& {
    return wide ? places.wide : places.narrow;
  };

  std::vector<const SettingInfo*> settings;
  for (const SettingInfo& info : kSettingTable) {
    if (info.sheet.page == &sheetPage) settings.push_back(&info);
  }
  std::vector<const SettingInfo*> readingOrder = settings;
  std::stable_sort(readingOrder.begin(), readingOrder.end(), [&](const SettingInfo* a, const SettingInfo* b) {
    const DialogPlace& first = placeOf(a->sheet.field);
    const DialogPlace& second = placeOf(b->sheet.field);
    return std::tie(first.y, first.x) < std::tie(second.y, second.x);
  });

  const DialogUnits units(font());
  std::vector<Placed> placed;
  for (const SettingInfo* info : readingOrder) {
    QWidget* widget = makeField(*info, page);
    widget->setObjectName(QString::fromUtf16(info->name));
    fields_.push_back({info, widget});
    const DialogPlace& place = placeOf(info->sheet.field);
    const bool growWidth = info->sheet.control == SheetControl::Check;
    placed.push_back({widget, info, false, place.x, fitted(units, place, widget, growWidth)});
  }
  for (const SettingInfo* info : settings) {
    if (info->sheet.control == SheetControl::Check) continue;
    auto* label = new QLabel(info->sheet.caption, page);
    for (const Field& field : fields_) {
      if (field.setting == info) label->setBuddy(field.widget);
    }
    const DialogPlace& place = placeOf(info->sheet.label);
    placed.push_back({label, info, true, place.x, fitted(units, place, label, true)});
  }
  makeRoomForLabels(placed, units.x(4));

  const DialogPlace& size = placeOf(sheetPage.size);
  QRect bounds(0, 0, units.x(size.width), units.y(size.height));
  for (const Placed& item : placed) {
    item.widget->setGeometry(item.rect);
    bounds = bounds.united(item.rect.adjusted(0, 0, units.x(5), units.y(5)));
  }
  page->setMinimumSize(bounds.size());
  return page;
}

ServerSettings PropertiesSheet::edited() const {
  ServerSettings settings = shown_;
  for (const Field& field : fields_) readBack(*field.setting, field.widget, settings);
  return settings;
}

std::optional<ServerSettings> showProperties(QWidget* parent, int templateId, const ServerSettings& shown,
                                             std::function<void()> help) {
  PropertiesSheet sheet(templateId, shown, std::move(help), parent);
  if (sheet.exec() != QDialog::Accepted) return std::nullopt;
  return sheet.edited();
}

}  // namespace brantlow
