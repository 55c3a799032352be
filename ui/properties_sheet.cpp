#include "ui/properties_sheet.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <string_view>
#include <tuple>

#include "engine/remap.h"
#include "platform/address.h"
#include "platform/net.h"
#include "platform/prefixes.h"
#include "server/metrics_endpoint.h"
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

// Whatever grew past the next control on its line pushes that control, and
// everything of the template to its right, further right, so that no text
// is hidden under a field. A control's template x says what lies right of
// what.
void makeRoomOnRows(std::vector<Placed>& placed, int gap) {
  std::vector<size_t> order(placed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return placed[a].templateX < placed[b].templateX; });
  for (size_t left : order) {
    for (size_t right : order) {
      const Placed& a = placed[left];
      const Placed& b = placed[right];
      if (b.templateX <= a.templateX) continue;
      const bool sameLine = b.rect.top() < a.rect.bottom() && a.rect.top() < b.rect.bottom();
      const int needed = a.rect.right() + gap - b.rect.left();
      if (!sameLine || needed <= 0) continue;
      const int from = b.templateX;
      for (Placed& other : placed) {
        if (other.templateX >= from) other.rect.translate(needed, 0);
      }
    }
  }
}

// The root folder gets a Browse... button: to the right of its field where
// the template leaves room, else below it, moving what lies below down.
QPushButton* placeBrowseButton(std::vector<Placed>& placed, QWidget* page, const DialogUnits& units, bool wide,
                               const DialogPlace& fieldPlace) {
  auto field = std::find_if(placed.begin(), placed.end(), [](const Placed& item) {
    return !item.isLabel && std::u16string_view(item.setting->name) == u"RootDirectory";
  });
  if (field == placed.end()) return nullptr;
  auto* browse = new QPushButton("&Browse...", page);
  browse->setObjectName("BrowseRootDirectory");
  auto* edit = static_cast<QLineEdit*>(field->widget);
  QObject::connect(browse, &QPushButton::clicked, page, [edit] {
    const QString chosen = QFileDialog::getExistingDirectory(edit->window(), "Root Directory", edit->text());
    if (!chosen.isEmpty()) edit->setText(chosen);
  });
  const QSize size = browse->sizeHint();
  const QRect rect = field->rect;
  QRect place;
  if (wide) {
    place = QRect(rect.right() + 1 + units.x(4), rect.center().y() - size.height() / 2, size.width(), size.height());
  } else {
    place = QRect(rect.right() + 1 - size.width(), rect.bottom() + 1 + units.y(2), size.width(), size.height());
    const int moved = place.height() + units.y(2);
    for (Placed& other : placed) {
      if (other.rect.top() > rect.bottom()) other.rect.translate(0, moved);
    }
  }
  // Beside the field it comes right of it; below, it stays in its column.
  const int templateX = wide ? fieldPlace.x + fieldPlace.width + 2 : fieldPlace.x + 1;
  placed.push_back({browse, field->setting, false, templateX, place});
  return browse;
}

// Units beside the number fields that have one.
struct UnitRow {
  const char16_t* setting;
  const char* unit;
};
constexpr UnitRow kUnits[] = {{u"TimeOut", "seconds"}, {u"MaxBlockSize", "bytes"}, {u"WindowSize", "blocks"}};

const char* unitOf(const SettingInfo& info) {
  for (const UnitRow& row : kUnits) {
    if (std::u16string_view(row.setting) == info.name) return row.unit;
  }
  return nullptr;
}

// Each caption with the letter that Alt reaches it by. The letters are
// chosen per page, clear of the tabs' (P, N), the buttons' (O, A, C, H)
// and Browse's (B).
struct MarkedCaption {
  const char16_t* setting;
  const char* marked;
};
constexpr MarkedCaption kMarkedCaptions[] = {
    {u"TimeOut", "&Time out value"},
    {u"MaxRetries", "&Max retries"},
    {u"ServerPort", "Po&rt"},
    {u"MaxBlockSize", "Max b&lock size"},
    {u"RootDirectory", "Root &directory"},
    {u"CheckDiskSpace", "Check available disk &space"},
    {u"OverwriteFile", "O&verwrite if file exists"},
    {u"ServerAddress", "&Server address"},
    {u"WindowSize", "&Window size"},
    {u"MaxConnections", "&Max connections"},
    {u"AllowUploads", "Allow &uploads"},
    {u"AllowedClients", "Allowed c&lients"},
    {u"TransferPorts", "&Transfer ports"},
    {u"RemapFile", "&Remap file"},
    {u"MetricsAddress", "Metr&ics address"},
    {u"ClientFolders", "Client &folders"},
    {u"FirmwareQuirks", "Firmware &quirks"},
};

// The caption with its mnemonic; as it is where the table's caption has none.
QString markedCaption(const SettingInfo& info) {
  const QString caption = QString::fromUtf8(info.sheet.caption);
  for (const MarkedCaption& row : kMarkedCaptions) {
    if (std::u16string_view(row.setting) != info.name) continue;
    const QString marked = QString::fromUtf8(row.marked);
    return QString(marked).remove('&') == caption ? marked : caption;
  }
  return caption;
}

// Units, and the marks of this run's values, right of their fields.
void placeBesideFields(std::vector<Placed>& placed, QWidget* page, const DialogUnits& units, bool wide,
                       const std::vector<RunValue>& forThisRun,
                       std::vector<std::pair<std::u16string, QLabel*>>& runMarks) {
  const size_t fieldCount = placed.size();
  for (size_t i = 0; i < fieldCount; ++i) {
    if (placed[i].isLabel || placed[i].widget->objectName() != QString::fromUtf16(placed[i].setting->name)) continue;
    const SettingInfo& info = *placed[i].setting;
    const DialogPlace& place = wide ? info.sheet.field.wide : info.sheet.field.narrow;
    // The right edge of what stands beside the field so far: itself, or its
    // Browse... button.
    QRect besideOf = placed[i].rect;
    int templateX = place.x + place.width + 1;
    for (const Placed& other : placed) {
      if (other.setting == &info && other.widget != placed[i].widget && !other.isLabel &&
          other.rect.top() < besideOf.bottom() && besideOf.top() < other.rect.bottom()) {
        besideOf = besideOf.united(other.rect);
        templateX = std::max(templateX, other.templateX + 1);
      }
    }
    auto putBeside = [&](QLabel* label) {
      const QSize hint = label->sizeHint();
      const QRect rect(besideOf.right() + 1 + units.x(3), besideOf.center().y() - hint.height() / 2, hint.width(),
                       hint.height());
      placed.push_back({label, &info, false, templateX++, rect});
      besideOf = besideOf.united(rect);
    };
    if (const char* unit = unitOf(info)) {
      auto* label = new QLabel(unit, page);
      label->setObjectName(QString::fromUtf16(info.name) + "Unit");
      putBeside(label);
    }
    auto given = std::find_if(forThisRun.begin(), forThisRun.end(),
                              [&](const RunValue& value) { return value.setting == info.name; });
    if (given == forThisRun.end()) continue;
    auto* mark = new QLabel("for this run", page);
    mark->setObjectName(QString::fromUtf16(info.name) + "ForThisRun");
    mark->setToolTip(QStringLiteral("Given with %1 on the command line: in force until Brantlow ends, and not saved. "
                                    "A value you change here is saved.")
                         .arg(given->option));
    QFont italic = mark->font();
    italic.setItalic(true);
    mark->setFont(italic);
    runMarks.emplace_back(info.name, mark);
    // The narrow folder field spans the page: its mark goes left of its
    // Browse... button, below it.
    const bool below = !wide && std::u16string_view(info.name) == u"RootDirectory";
    if (!below) {
      putBeside(mark);
      continue;
    }
    auto button = std::find_if(placed.begin(), placed.end(), [&](const Placed& other) {
      return other.setting == &info && qobject_cast<QPushButton*>(other.widget) != nullptr;
    });
    const QSize hint = mark->sizeHint();
    const QRect row = button != placed.end() ? button->rect : placed[i].rect;
    placed.push_back({mark, &info, false, place.x,
                      QRect(placed[i].rect.left(), row.center().y() - hint.height() / 2, hint.width(), hint.height())});
  }
}

QWidget* makeField(const SettingInfo& info, QWidget* page) {
  switch (info.sheet.control) {
    case SheetControl::Number:
      return new NumberField(info.sheet.arrowMaximum, page);
    case SheetControl::Check:
      return new QCheckBox(markedCaption(info), page);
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
  // Typed or stepped, a screen reader hears of the new value.
  connect(lineEdit(), &QLineEdit::textChanged, this, [this] {
    QAccessibleValueChangeEvent event(this, number());
    QAccessible::updateAccessibility(&event);
  });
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

namespace {

// What the sheet checks at OK and Apply, beyond what a field takes: a port
// the socket can bind, an address of this computer, a root folder that can
// be served, a list of clients that reads, a map file that parses, an
// address and port for the metrics, and a kind of client folder there is.
enum class FieldCheck { None, Port, Address, Folder, Clients, RemapFile, MetricsAddress, ClientFolders };
struct CheckRow {
  const char16_t* setting;
  FieldCheck check;
};
constexpr CheckRow kChecks[] = {{u"ServerPort", FieldCheck::Port},
                                {u"ServerAddress", FieldCheck::Address},
                                {u"RootDirectory", FieldCheck::Folder},
                                {u"AllowedClients", FieldCheck::Clients},
                                {u"RemapFile", FieldCheck::RemapFile},
                                {u"MetricsAddress", FieldCheck::MetricsAddress},
                                {u"ClientFolders", FieldCheck::ClientFolders}};
constexpr uint32_t kLowestPort = 1;
constexpr uint32_t kHighestPort = 65535;

FieldCheck checkOf(const SettingInfo& info) {
  for (const CheckRow& row : kChecks) {
    if (std::u16string_view(row.setting) == info.name) return row.check;
  }
  return FieldCheck::None;
}

bool differs(const SettingInfo& info, const QWidget* widget, const ServerSettings& shown) {
  ServerSettings read = shown;
  readBack(info, widget, read);
  if (info.isString()) return settingText(read, info) != settingText(shown, info);
  return read.*info.dword != shown.*info.dword;
}

// Why a folder cannot be served, or nothing.
QString folderProblem(const QString& path) {
  const QFileInfo folder(path);
  if (!folder.exists()) return QStringLiteral("The folder %1 does not exist.").arg(path);
  if (!folder.isDir()) return QStringLiteral("%1 is not a folder.").arg(path);
  if (!folder.isReadable() || !folder.isExecutable())
    return QStringLiteral("Brantlow cannot read the folder %1.").arg(path);
  return {};
}

// Why a text field's value is refused, or nothing: a map file that does
// not parse (the error names the line), an address and port that are not.
// The value is taken as typed, as the server takes it.
QString textProblem(FieldCheck check, const QString& text) {
  const std::string value = text.toStdString();
  if (value.empty()) return {};
  if (check == FieldCheck::RemapFile) return QString::fromStdString(loadRemapFile(value).error);
  std::string error;
  parseMetricsAddress(value, error);
  return QString::fromStdString(error);
}

}  // namespace

QString addressProblem(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  const std::string literal = trimmed.toStdString();
  const std::optional<platform::Address> parsed = platform::Address::parse(literal);
  if (!parsed) {
    const size_t percent = literal.find('%');
    if (percent != std::string::npos && platform::Address::parse(literal.substr(0, percent))) {
      return QStringLiteral("This computer has no network interface named %1.")
          .arg(QString::fromStdString(literal.substr(percent + 1)));
    }
    return QStringLiteral(
               "%1 is not an IP address. Type an address of this computer, such as 192.0.2.7 or 2001:db8::7, or "
               "leave the field empty to serve on every address.")
        .arg(trimmed);
  }
  if (parsed->isAny()) return {};
  // An IPv4-mapped literal is the IPv4 address it carries.
  const std::string wanted = (parsed->isV6() ? platform::Address(parsed->v6()) : *parsed).text();
  for (const platform::Address& own : platform::interfaceAddresses(true, true)) {
    if (own.text() == wanted) return {};
  }
  return QStringLiteral("%1 is not an address of this computer.").arg(trimmed);
}

QString clientsProblem(const QString& text) {
  const platform::PrefixSet::Read read = platform::PrefixSet::read(text.toStdString());
  if (read.set) return {};
  return QStringLiteral(
             "%1 is not an address or a prefix. List addresses and prefixes such as 192.0.2.7, 192.0.2.0/24 or "
             "fd00::/8, separated by commas or blanks, or leave the field empty to allow every client.")
      .arg(QString::fromStdString(read.badEntry));
}

namespace {

// A page that scrolls on a small screen, yet asks for the whole page's room
// wherever the screen has it.
class PageScroller : public QScrollArea {
 public:
  QSize sizeHint() const override {
    if (widget() == nullptr) return QScrollArea::sizeHint();
    const int frame = 2 * frameWidth();
    return widget()->minimumSize().expandedTo(widget()->minimumSizeHint()) + QSize(frame, frame);
  }
};

}  // namespace

PropertiesSheet::PropertiesSheet(int templateId, const ServerSettings& shown, std::function<void()> help,
                                 QWidget* parent, QSize room, const std::vector<RunValue>& forThisRun)
    : QDialog(parent), templateId_(templateId), shown_(shown), help_(std::move(help)) {
  setObjectName("PropertiesSheet");
  setWindowTitle("Properties");
  const bool narrowRoom = room.isValid() && room.width() < kNarrowScreenWidth;

  tabs_ = new QTabWidget(this);
  tabs_->setTabPosition(QTabWidget::North);
  for (const SheetPage* page : kSheetPages) {
    QWidget* built = buildPage(*page, forThisRun);
    // The tabs' letters: P and N.
    const QString title = "&" + QString::fromUtf8(page->title);
    if (!narrowRoom) {
      tabs_->addTab(built, title);
      continue;
    }
    // On a small screen a page scrolls rather than push the buttons off it.
    auto* scroller = new PageScroller;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setWidget(built);
    tabs_->addTab(scroller, title);
  }

  // A refused value is told in a balloon at its field, as long as it stands.
  message_ = new QLabel(this);
  message_->setObjectName("FieldMessage");
  message_->setWordWrap(true);
  message_->setFrameShape(QFrame::Box);
  message_->setAutoFillBackground(true);
  message_->setBackgroundRole(QPalette::ToolTipBase);
  message_->setForegroundRole(QPalette::ToolTipText);
  message_->setMargin(4);
  message_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  createButtons(room);
  for (QDialogButtonBox* box : buttonBoxes_) layout->addWidget(box);
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  auto* helpKey = new QShortcut(QKeySequence::HelpContents, this);
  connect(helpKey, &QShortcut::activated, this, [this] {
    if (help_) help_();
  });

  for (const Field& field : fields_) {
    fill(*field.setting, field.widget, shown_);
    auto edited = [this] {
      message_->hide();
      updateApply();
    };
    if (auto* number = qobject_cast<NumberField*>(field.widget)) {
      connect(number->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, edited);
    } else if (auto* box = qobject_cast<QCheckBox*>(field.widget)) {
      connect(box, &QCheckBox::toggled, this, edited);
    } else if (auto* edit = qobject_cast<QLineEdit*>(field.widget)) {
      connect(edit, &QLineEdit::textChanged, this, edited);
    }
  }
  updateApply();
  // The first field of the first page, not a button, has the focus first.
  if (!fields_.empty()) fields_.front().widget->setFocus();
  if (narrowRoom) {
    // The whole page where the screen has room for it (adjustSize would stop
    // at two thirds of the screen), else all the screen.
    const QSize wanted = sizeHint().expandedTo(minimumSizeHint());
    resize(std::min(wanted.width(), room.width()), std::min(wanted.height(), room.height()));
  }
}

void PropertiesSheet::createButtons(QSize room) {
  using Buttons = QDialogButtonBox::StandardButtons;
  const bool narrowRoom = room.isValid() && room.width() < kNarrowScreenWidth;
  // Four buttons side by side need more than a narrow screen has: two rows.
  const std::vector<Buttons> rows = narrowRoom
                                        ? std::vector<Buttons>{QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                                               QDialogButtonBox::Apply | QDialogButtonBox::Help}
                                        : std::vector<Buttons>{QDialogButtonBox::Ok | QDialogButtonBox::Apply |
                                                               QDialogButtonBox::Cancel | QDialogButtonBox::Help};
  for (Buttons buttons : rows) {
    auto* box = new QDialogButtonBox(buttons, this);
    // Every button has its letter, as the fields do.
    for (auto [which, text] :
         {std::pair{QDialogButtonBox::Ok, "&OK"}, std::pair{QDialogButtonBox::Apply, "&Apply"},
          std::pair{QDialogButtonBox::Cancel, "&Cancel"}, std::pair{QDialogButtonBox::Help, "&Help"}}) {
      if (QPushButton* button = box->button(which)) button->setText(text);
    }
    connect(box, &QDialogButtonBox::accepted, this, &PropertiesSheet::accept);
    connect(box, &QDialogButtonBox::rejected, this, &PropertiesSheet::reject);
    connect(box, &QDialogButtonBox::helpRequested, this, [this] {
      if (help_) help_();
    });
    connect(box, &QDialogButtonBox::clicked, this, [this, box](QAbstractButton* clicked) {
      if (box->buttonRole(clicked) != QDialogButtonBox::ApplyRole || !checkFields()) return;
      emit applyRequested();
    });
    buttonBoxes_.push_back(box);
  }
}

QPushButton* PropertiesSheet::button(QDialogButtonBox::StandardButton which) const {
  for (QDialogButtonBox* box : buttonBoxes_) {
    if (QPushButton* found = box->button(which)) return found;
  }
  return nullptr;
}

QString PropertiesSheet::fieldMessage() const { return message_->isVisible() ? message_->text() : QString(); }

void PropertiesSheet::updateApply() {
  bool changed = false;
  for (const Field& field : fields_) changed = changed || differs(*field.setting, field.widget, shown_);
  if (QPushButton* apply = button(QDialogButtonBox::Apply)) apply->setEnabled(changed);
}

void PropertiesSheet::setShown(const ServerSettings& settings) {
  shown_ = settings;
  for (const Field& field : fields_) fill(*field.setting, field.widget, shown_);
  updateApply();
}

void PropertiesSheet::setForThisRun(const std::vector<std::u16string>& settings) {
  for (auto& [setting, mark] : runMarks_) {
    mark->setVisible(std::find(settings.begin(), settings.end(), setting) != settings.end());
  }
}

void PropertiesSheet::showSetting(std::u16string_view setting) {
  for (const Field& field : fields_) {
    if (field.setting->name != setting) continue;
    showField(field);
    if (auto* number = qobject_cast<NumberField*>(field.widget)) number->selectAll();
    if (auto* edit = qobject_cast<QLineEdit*>(field.widget)) edit->selectAll();
  }
}

void PropertiesSheet::showField(const Field& field) {
  tabs_->setCurrentIndex(tabs_->indexOf(field.page) >= 0 ? tabs_->indexOf(field.page)
                                                         : tabs_->indexOf(field.page->parentWidget()->parentWidget()));
  field.widget->setFocus();
}

void PropertiesSheet::refuse(const Field& field, const QString& message) {
  showField(field);
  if (auto* number = qobject_cast<NumberField*>(field.widget)) number->selectAll();
  message_->setText(message);
  // Under the field, inside the sheet.
  const int width = std::min(std::max(field.widget->width() * 3, 200), this->width() - 8);
  message_->setFixedWidth(width);
  message_->adjustSize();
  QPoint at = field.widget->mapTo(this, QPoint(0, field.widget->height() + 2));
  at.setX(std::clamp(at.x(), 4, std::max(4, this->width() - width - 4)));
  message_->move(at);
  message_->show();
  message_->raise();
}

bool PropertiesSheet::checkFields() {
  message_->hide();
  for (const Field& field : fields_) {
    const FieldCheck check = checkOf(*field.setting);
    // A value already in force was taken before; only what was typed is checked.
    if (check == FieldCheck::None || !differs(*field.setting, field.widget, shown_)) continue;
    if (check == FieldCheck::Port) {
      const uint32_t port = static_cast<const NumberField*>(field.widget)->number();
      if (port < kLowestPort || port > kHighestPort) {
        refuse(field, QStringLiteral("Type a port from %1 to %2.").arg(kLowestPort).arg(kHighestPort));
        return false;
      }
    } else if (check == FieldCheck::ClientFolders) {
      if (static_cast<const NumberField*>(field.widget)->number() > kMostClientFolders) {
        refuse(field, QStringLiteral("Type 0 (off), 1 (by address) or 2 (by MAC address)."));
        return false;
      }
    } else if (check == FieldCheck::RemapFile || check == FieldCheck::MetricsAddress) {
      const QString problem = textProblem(check, static_cast<const QLineEdit*>(field.widget)->text());
      if (!problem.isEmpty()) {
        refuse(field, problem);
        return false;
      }
    } else if (check == FieldCheck::Address || check == FieldCheck::Clients) {
      const QString text = static_cast<const QLineEdit*>(field.widget)->text();
      const QString problem = check == FieldCheck::Address ? addressProblem(text) : clientsProblem(text);
      if (!problem.isEmpty()) {
        refuse(field, problem);
        return false;
      }
    } else if (check == FieldCheck::Folder) {
      const QString path = static_cast<const QLineEdit*>(field.widget)->text();
      // No folder is never the working one: the server would not start.
      if (path.isEmpty()) {
        refuse(field, QStringLiteral("Choose a folder to serve: without one the server does not start."));
        return false;
      }
      const QString problem = folderProblem(path);
      if (problem.isEmpty()) continue;
      QMessageBox box(QMessageBox::Warning, "Brantlow", problem, QMessageBox::NoButton, this);
      box.setObjectName("RootDirectoryWarning");
      box.setInformativeText("Until it can be read, every request for a file below it is refused.");
      QPushButton* useAnyway = box.addButton("&Use Anyway", QMessageBox::AcceptRole);
      box.setDefaultButton(box.addButton(QMessageBox::Cancel));
      box.exec();
      if (box.clickedButton() != useAnyway) {
        showField(field);
        return false;
      }
    }
  }
  return true;
}

void PropertiesSheet::accept() {
  if (checkFields()) QDialog::accept();
}

// The fields take focus as the page reads: by rows of this template, then
// from the left, the Browse... button right after its folder.
QWidget* PropertiesSheet::buildPage(const SheetPage& sheetPage, const std::vector<RunValue>& forThisRun) {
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
  std::vector<QWidget*> focusOrder;
  for (const SettingInfo* info : readingOrder) {
    QWidget* widget = makeField(*info, page);
    widget->setObjectName(QString::fromUtf16(info->name));
    widget->setAccessibleName(QString::fromUtf8(info->sheet.caption));
    fields_.push_back({info, widget, page});
    focusOrder.push_back(widget);
    const DialogPlace& place = placeOf(info->sheet.field);
    const bool growWidth = info->sheet.control == SheetControl::Check;
    placed.push_back({widget, info, false, place.x, fitted(units, place, widget, growWidth)});
  }
  for (const SettingInfo* info : settings) {
    if (info->sheet.control == SheetControl::Check) continue;
    auto* label = new QLabel(markedCaption(*info), page);
    for (const Field& field : fields_) {
      if (field.setting == info) label->setBuddy(field.widget);
    }
    const DialogPlace& place = placeOf(info->sheet.label);
    placed.push_back({label, info, true, place.x, fitted(units, place, label, true)});
  }
  makeRoomOnRows(placed, units.x(4));
  const SettingInfo* root = nullptr;
  for (const SettingInfo* info : settings) {
    if (std::u16string_view(info->name) == u"RootDirectory") root = info;
  }
  QPushButton* browse =
      root != nullptr ? placeBrowseButton(placed, page, units, wide, placeOf(root->sheet.field)) : nullptr;
  if (browse != nullptr) {
    auto after = std::find_if(focusOrder.begin(), focusOrder.end(),
                              [](QWidget* widget) { return widget->objectName() == "RootDirectory"; });
    focusOrder.insert(after == focusOrder.end() ? after : after + 1, browse);
  }
  placeBesideFields(placed, page, units, wide, forThisRun, runMarks_);
  makeRoomOnRows(placed, units.x(4));
  for (size_t i = 1; i < focusOrder.size(); ++i) QWidget::setTabOrder(focusOrder[i - 1], focusOrder[i]);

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

ServerSettings PropertiesSheet::editedOver(const ServerSettings& inForce) const {
  ServerSettings settings = inForce;
  for (const Field& field : fields_) {
    if (differs(*field.setting, field.widget, shown_)) readBack(*field.setting, field.widget, settings);
  }
  return settings;
}

bool PropertiesSheet::changed(std::u16string_view setting) const {
  for (const Field& field : fields_) {
    if (field.setting->name == setting) return differs(*field.setting, field.widget, shown_);
  }
  return false;
}

}  // namespace brantlow
