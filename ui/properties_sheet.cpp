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
#include <vector>

#include "engine/engine.h"
#include "ui/dialog_units.h"

namespace brantlow {

namespace {

struct Place {
  int x, y, width, height;  // dialog units
};

enum class Kind { Number, Text, Check, Label };

// The page in template order, which is also the tab order. Each number
// field's arrows sit at its right edge, inside the field's width, as an
// up-down control aligned right on its buddy does.
struct ControlRow {
  Kind kind;
  const char* text;   // check box or label text
  const char* field;  // the setting edited, or the one a label names
  uint32_t arrowMaximum;
  Place wide;    // template 109
  Place narrow;  // template 209
};

constexpr ControlRow kControls[] = {
    {Kind::Number, nullptr, "TimeOut", 30, {63, 5, 40, 12}, {63, 5, 40, 12}},
    {Kind::Number, nullptr, "MaxRetries", 30, {186, 5, 40, 12}, {63, 21, 40, 12}},
    {Kind::Number, nullptr, "ServerPort", 2000, {63, 21, 40, 12}, {63, 37, 40, 12}},
    {Kind::Number, nullptr, "MaxBlockSize", kLargestBlockSize, {186, 21, 40, 12}, {63, 53, 40, 12}},
    {Kind::Text, nullptr, "RootDirectory", 0, {63, 37, 86, 12}, {5, 82, 112, 14}},
    {Kind::Check, "Check available disk space", "CheckDiskSpace", 0, {5, 55, 110, 10}, {5, 103, 110, 10}},
    {Kind::Check, "Overwrite if file exists", "OverwriteFile", 0, {5, 68, 93, 10}, {5, 116, 93, 10}},
    {Kind::Label, "Max block size", "MaxBlockSize", 0, {128, 22, 56, 8}, {5, 54, 56, 8}},
    {Kind::Label, "Time out value", "TimeOut", 0, {5, 6, 52, 8}, {5, 6, 49, 8}},
    {Kind::Label, "Max retries", "MaxRetries", 0, {128, 6, 40, 8}, {5, 22, 40, 8}},
    {Kind::Label, "Port", "ServerPort", 0, {5, 22, 17, 8}, {5, 38, 17, 8}},
    {Kind::Label, "Root directory", "RootDirectory", 0, {5, 38, 53, 8}, {5, 70, 53, 8}},
};

constexpr Place kWidePage = {0, 0, 243, 89};
constexpr Place kNarrowPage = {0, 0, 131, 133};

struct Placed {
  QWidget* widget;
  const ControlRow* control;
  int templateX;
  QRect rect;  // pixels
};

// The template's rectangle, grown where this font needs more room than the
// template's font did, and kept centred on the template's line.
QRect fitted(const DialogUnits& units, const Place& place, QWidget* widget, bool growWidth) {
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
    if (placed[i].control->kind == Kind::Label) labels.push_back(i);
  }
  std::sort(labels.begin(), labels.end(),
            [&](size_t a, size_t b) { return placed[a].templateX < placed[b].templateX; });
  for (size_t index : labels) {
    const Placed& label = placed[index];
    for (const Placed& field : placed) {
      if (field.control->kind == Kind::Label || std::string_view(field.control->field) != label.control->field) continue;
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
    : QDialog(parent), templateId_(templateId), help_(std::move(help)) {
  setObjectName("PropertiesSheet");
  setWindowTitle("Properties");

  auto* tabs = new QTabWidget(this);
  tabs->setTabPosition(QTabWidget::South);
  auto* page = new QWidget;
  page->setObjectName("PropertiesPage");
  buildPage(page);
  tabs->addTab(page, "Properties");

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

  timeOut_->setNumber(shown.TimeOut);
  maxRetries_->setNumber(shown.MaxRetries);
  serverPort_->setNumber(shown.ServerPort);
  maxBlockSize_->setNumber(shown.MaxBlockSize);
  rootDirectory_->setText(QString::fromStdU16String(std::u16string(rootDirectoryText(shown))));
  rootDirectory_->setCursorPosition(0);
  checkDiskSpace_->setChecked(shown.CheckDiskSpace != 0);
  overwriteFile_->setChecked(shown.OverwriteFile != 0);
}

void PropertiesSheet::buildPage(QWidget* page) {
  const bool wide = templateId_ != kNarrowPropertiesTemplate;
  const DialogUnits units(font());
  std::vector<Placed> placed;
  for (const ControlRow& control : kControls) {
    QWidget* widget = nullptr;
    switch (control.kind) {
      case Kind::Number: {
        auto* field = new NumberField(control.arrowMaximum, page);
        const std::string_view name = control.field;
        if (name == "TimeOut") timeOut_ = field;
        if (name == "MaxRetries") maxRetries_ = field;
        if (name == "ServerPort") serverPort_ = field;
        if (name == "MaxBlockSize") maxBlockSize_ = field;
        widget = field;
        break;
      }
      case Kind::Text:
        rootDirectory_ = new QLineEdit(page);
        widget = rootDirectory_;
        break;
      case Kind::Check: {
        auto* box = new QCheckBox(control.text, page);
        if (std::string_view(control.field) == "CheckDiskSpace") checkDiskSpace_ = box;
        if (std::string_view(control.field) == "OverwriteFile") overwriteFile_ = box;
        widget = box;
        break;
      }
      case Kind::Label:
        widget = new QLabel(control.text, page);
        break;
    }
    if (control.kind != Kind::Label) widget->setObjectName(control.field);
    const Place& place = wide ? control.wide : control.narrow;
    const bool growWidth = control.kind == Kind::Label || control.kind == Kind::Check;
    placed.push_back({widget, &control, place.x, fitted(units, place, widget, growWidth)});
  }
  for (Placed& item : placed) {
    if (item.control->kind != Kind::Label) continue;
    for (const Placed& other : placed) {
      if (other.control->kind != Kind::Label && std::string_view(other.control->field) == item.control->field) {
        static_cast<QLabel*>(item.widget)->setBuddy(other.widget);
      }
    }
  }
  makeRoomForLabels(placed, units.x(4));

  const Place& size = wide ? kWidePage : kNarrowPage;
  QRect bounds(0, 0, units.x(size.width), units.y(size.height));
  for (const Placed& item : placed) {
    item.widget->setGeometry(item.rect);
    bounds = bounds.united(item.rect.adjusted(0, 0, units.x(5), units.y(5)));
  }
  page->setMinimumSize(bounds.size());
}

void PropertiesSheet::writeInto(ServerSettings& settings) const {
  settings.TimeOut = timeOut_->number();
  settings.MaxRetries = maxRetries_->number();
  settings.ServerPort = serverPort_->number();
  settings.MaxBlockSize = maxBlockSize_->number();
  settings.CheckDiskSpace = checkDiskSpace_->isChecked() ? 1 : 0;
  settings.OverwriteFile = overwriteFile_->isChecked() ? 1 : 0;
  std::u16string root = rootDirectory_->text().toStdU16String();
  setRootDirectory(settings, root, kRootDirectoryEditLimit);
}

void PropertiesSheet::accept() {
  {
    // The receive thread reads the settings per request; under the engine
    // lock it sees them all before or all after, and never a block size
    // outside its bounds.
    EngineGuard guard;
    writeInto(serverSettings());
    normaliseMaxBlockSize(serverSettings());
  }
  QDialog::accept();
}

PropertiesOutcome showProperties(QWidget* parent, int templateId, const std::function<void()>& help) {
  PropertiesOutcome outcome;
  QWidget* window = parent != nullptr ? parent->window() : nullptr;
  // The settings are written only on this thread, so reading them needs no lock.
  const ServerSettings shown = serverSettings();
  const uint32_t rememberedPort = shown.ServerPort;
  if (window != nullptr) window->setWindowTitle("Properties");

  PropertiesSheet sheet(templateId, shown, help, parent);
  if (sheet.exec() == QDialog::Accepted) {
    outcome.confirmed = true;
    if (serverSettings().ServerPort != rememberedPort) {
      stopServer();
      startServer();
      outcome.restarted = true;
    }
    EngineGuard guard;
    normaliseTimeOutAndDisposition(serverSettings(), NormaliseForm::AfterProperties);
  }
  if (window != nullptr) window->setWindowTitle("Brantlow");
  return outcome;
}

}  // namespace brantlow
