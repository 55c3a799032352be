#include "settings/settings.h"

#include "platform/unicode.h"

#include <algorithm>

namespace brantlow {

namespace {

ServerSettings g_settings;

template <auto Member>
constexpr std::span<const char16_t> readText(const ServerSettings& settings) {
  return settings.*Member;
}
template <auto Member>
constexpr std::span<char16_t> writeText(ServerSettings& settings) {
  return settings.*Member;
}
template <auto Member>
constexpr TextMember kText = {&readText<Member>, &writeText<Member>};

std::u16string_view textIn(std::span<const char16_t> buffer) {
  size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0) ++length;
  return {buffer.data(), length};
}

void setTextIn(std::span<char16_t> buffer, std::u16string_view text, int maxUnits) {
  size_t limit = static_cast<size_t>(std::clamp(maxUnits, 0, static_cast<int>(buffer.size()) - 1));
  size_t length = std::min(text.size(), limit);
  // Never leave half a surrogate pair at the cut.
  if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  std::fill(buffer.begin(), buffer.end(), u'\0');
  std::copy_n(text.data(), length, buffer.begin());
}

}  // namespace

ServerSettings& serverSettings() { return g_settings; }

// The places are those of the two dialog templates. Each number field's
// arrows sit at its right edge, inside the field's width, as an up-down
// control aligned right on its buddy does.
constexpr SettingInfo kSettingTable[kSettingCount] = {
    {.name = u"MaxBlockSize",
     .dword = &ServerSettings::MaxBlockSize,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Number,
               .caption = "Max block size",
               .arrowMaximum = kLargestBlockSize,
               .field = {{186, 21, 40, 12}, {63, 53, 40, 12}},
               .label = {{128, 22, 56, 8}, {5, 54, 56, 8}}}},
    {.name = u"CheckDiskSpace",
     .dword = &ServerSettings::CheckDiskSpace,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Check,
               .caption = "Check available disk space",
               .field = {{5, 55, 110, 10}, {5, 103, 110, 10}}}},
    {.name = u"TimeOut",
     .dword = &ServerSettings::TimeOut,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Number,
               .caption = "Time out value",
               .arrowMaximum = 30,
               .field = {{63, 5, 40, 12}, {63, 5, 40, 12}},
               .label = {{5, 6, 52, 8}, {5, 6, 49, 8}}}},
    {.name = u"MaxRetries",
     .dword = &ServerSettings::MaxRetries,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Number,
               .caption = "Max retries",
               .arrowMaximum = 30,
               .field = {{186, 5, 40, 12}, {63, 21, 40, 12}},
               .label = {{128, 6, 40, 8}, {5, 22, 40, 8}}}},
    {.name = u"ServerPort",
     .dword = &ServerSettings::ServerPort,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Number,
               .caption = "Port",
               .arrowMaximum = 65535,
               .field = {{63, 21, 40, 12}, {63, 37, 40, 12}},
               .label = {{5, 22, 17, 8}, {5, 38, 17, 8}}}},
    {.name = u"OverwriteFile",
     .dword = &ServerSettings::OverwriteFile,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Check,
               .caption = "Overwrite if file exists",
               .field = {{5, 68, 93, 10}, {5, 116, 93, 10}}}},
    {.name = u"RootDirectory",
     .text = kText<&ServerSettings::RootDirectory>,
     .sheet = {.page = &kPropertiesPage,
               .control = SheetControl::Text,
               .caption = "Root directory",
               .editLimit = 254,
               .field = {{63, 37, 86, 12}, {5, 82, 112, 14}},
               .label = {{5, 38, 53, 8}, {5, 70, 53, 8}}}},
    {.name = u"ServerAddress",
     .text = kText<&ServerSettings::ServerAddress>,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Text,
               .caption = "Server address",
               .editLimit = kServerAddressCapacity - 2,
               .field = {{70, 5, 120, 12}, {5, 16, 120, 12}},
               .label = {{5, 6, 60, 8}, {5, 6, 60, 8}}}},
    {.name = u"WindowSize",
     .dword = &ServerSettings::WindowSize,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Number,
               .caption = "Window size",
               .arrowMaximum = kLargestWindowSize,
               .field = {{70, 21, 40, 12}, {70, 33, 40, 12}},
               .label = {{5, 22, 60, 8}, {5, 34, 60, 8}}}},
    {.name = u"MaxConnections",
     .dword = &ServerSettings::MaxConnections,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Number,
               .caption = "Max connections",
               .arrowMaximum = kMostConnections,
               .field = {{70, 37, 40, 12}, {70, 49, 40, 12}},
               .label = {{5, 38, 60, 8}, {5, 50, 60, 8}}}},
    {.name = u"AllowUploads",
     .dword = &ServerSettings::AllowUploads,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Check,
               .caption = "Allow uploads",
               .field = {{5, 101, 100, 10}, {5, 182, 110, 10}}}},
    {.name = u"AllowedClients",
     .text = kText<&ServerSettings::AllowedClients>,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Text,
               .caption = "Allowed clients",
               .editLimit = kAllowedClientsCapacity - 2,
               .field = {{70, 53, 168, 12}, {5, 108, 120, 12}},
               .label = {{5, 54, 60, 8}, {5, 98, 60, 8}}}},
    {.name = u"TransferPorts",
     .text = kText<&ServerSettings::TransferPorts>,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Text,
               .caption = "Transfer ports",
               .editLimit = kTransferPortsCapacity - 2,
               .field = {{186, 37, 52, 12}, {70, 81, 55, 12}},
               .label = {{128, 38, 56, 8}, {5, 82, 60, 8}}}},
    {.name = u"RemapFile",
     .text = kText<&ServerSettings::RemapFile>,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Text,
               .caption = "Remap file",
               .editLimit = kRemapFileCapacity - 2,
               .field = {{70, 69, 120, 12}, {5, 136, 120, 12}},
               .label = {{5, 70, 60, 8}, {5, 126, 60, 8}}}},
    {.name = u"MetricsAddress",
     .text = kText<&ServerSettings::MetricsAddress>,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Text,
               .caption = "Metrics address",
               .editLimit = kMetricsAddressCapacity - 2,
               .field = {{70, 85, 120, 12}, {5, 164, 120, 12}},
               .label = {{5, 86, 60, 8}, {5, 154, 60, 8}}}},
    {.name = u"ClientFolders",
     .dword = &ServerSettings::ClientFolders,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Number,
               .caption = "Client folders",
               .arrowMaximum = kMostClientFolders,
               .field = {{186, 21, 40, 12}, {70, 65, 40, 12}},
               .label = {{128, 22, 56, 8}, {5, 66, 60, 8}}}},
    {.name = u"FirmwareQuirks",
     .dword = &ServerSettings::FirmwareQuirks,
     .sheet = {.page = &kNetworkPage,
               .control = SheetControl::Check,
               .caption = "Firmware quirks",
               .field = {{128, 101, 110, 10}, {5, 196, 120, 10}}}},
};

namespace {

// What load, save and the sheet take from a row without looking again: its
// control shows its kind, and a text has its buffer, with room for the
// terminator after the edit limit. (A text without its buffer fails here as
// a call through a null pointer. GCC's sanitizers will not compare an
// object's address in a constant expression, not even with null, so a
// row's tab is checked by the window's tests instead.)
constexpr bool wellFormed(const SettingInfo& info) {
  if (info.name == nullptr) return false;  // a row left out: kSettingCount counts too many
  if ((info.sheet.control == SheetControl::Text) != info.isString() || info.sheet.caption == nullptr) return false;
  if (!info.isString()) return true;
  constexpr ServerSettings kDefaults{};
  const size_t capacity = info.text.read(kDefaults).size();
  ServerSettings scratch{};
  return capacity == info.text.write(scratch).size() && info.sheet.editLimit > 0 &&
         static_cast<size_t>(info.sheet.editLimit) < capacity;
}

constexpr bool namedOnce() {
  for (const SettingInfo& a : kSettingTable) {
    int count = 0;
    for (const SettingInfo& b : kSettingTable) count += std::u16string_view(a.name) == b.name ? 1 : 0;
    if (count != 1) return false;
  }
  return true;
}

static_assert(std::ranges::all_of(kSettingTable, wellFormed), "a row of the settings table is not well formed");
static_assert(namedOnce(), "two rows of the settings table have the same name");

}  // namespace

void normaliseBounds(ServerSettings& settings) {
  if (settings.MaxBlockSize > kLargestBlockSize) settings.MaxBlockSize = kLargestBlockSize;
  if (settings.MaxBlockSize == 0) settings.MaxBlockSize = 512;
  if (settings.WindowSize == 0) settings.WindowSize = kDefaultWindowSize;
  settings.WindowSize = std::min(settings.WindowSize, kLargestWindowSize);
  if (settings.MaxConnections == 0) settings.MaxConnections = kDefaultMaxConnections;
  settings.MaxConnections = std::min(settings.MaxConnections, kMostConnections);
  if (settings.AllowUploads > 1) settings.AllowUploads = 1;
  if (settings.FirmwareQuirks > 1) settings.FirmwareQuirks = 1;
  if (settings.ClientFolders > kMostClientFolders) settings.ClientFolders = 0;
}

void normaliseTimeOutAndDisposition(ServerSettings& settings, NormaliseForm form) {
  // A stored 0 stays in force after start-up; only the Properties sheet
  // corrects it. The engine's timers never arm below their floor either way.
  if (form == NormaliseForm::AfterProperties && settings.TimeOut == 0) settings.TimeOut = 2;
  settings.CreateDisposition = settings.OverwriteFile != 0 ? platform::CREATE_ALWAYS : platform::CREATE_NEW;
}

void normaliseSettings(ServerSettings& settings, NormaliseForm form) {
  normaliseBounds(settings);
  normaliseTimeOutAndDisposition(settings, form);
}

void normaliseSettings(NormaliseForm form) { normaliseSettings(g_settings, form); }

std::u16string_view settingText(const ServerSettings& settings, const SettingInfo& info) {
  return textIn(info.text.read(settings));
}

void setSettingText(ServerSettings& settings, const SettingInfo& info, std::u16string_view text, int maxUnits) {
  setTextIn(info.text.write(settings), text, maxUnits);
}

std::u16string_view rootDirectoryText(const ServerSettings& settings) { return textIn(settings.RootDirectory); }

std::u16string_view transferPortsText(const ServerSettings& settings) { return textIn(settings.TransferPorts); }

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trimmed(std::u16string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A port number of 1 to 65535 in decimal, nothing else.
std::optional<uint16_t> portNumber(std::u16string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - u'0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<TransferPortRule> parseTransferPorts(std::u16string_view text) {
  text = trimmed(text);
  if (text.empty()) return TransferPortRule{};
  constexpr std::u16string_view kServer = u"server";
  if (text.size() == kServer.size() &&
      std::equal(text.begin(), text.end(), kServer.begin(), [](char16_t a, char16_t b) {
        return (a >= u'A' && a <= u'Z' ? static_cast<char16_t>(a - u'A' + u'a') : a) == b;
      })) {
    return TransferPortRule{TransferPortRule::Kind::ServerPort};
  }
  const size_t dash = text.find(u'-');
  if (dash == std::u16string_view::npos) return std::nullopt;
  const std::optional<uint16_t> first = portNumber(text.substr(0, dash));
  const std::optional<uint16_t> last = portNumber(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return TransferPortRule{TransferPortRule::Kind::Range, *first, *last};
}

void setRootDirectory(ServerSettings& settings, std::u16string_view text, int maxUnits) {
  setTextIn(settings.RootDirectory, text, maxUnits);
}

std::string allowedClientsUtf8(const ServerSettings& settings) {
  return platform::utf16ToUtf8(textIn(settings.AllowedClients));
}

std::string serverAddressUtf8(const ServerSettings& settings) {
  return platform::utf16ToUtf8(textIn(settings.ServerAddress));
}

void setServerAddressUtf8(ServerSettings& settings, std::string_view utf8) {
  setTextIn(settings.ServerAddress, platform::utf8ToUtf16(utf8), kServerAddressCapacity - 1);
}

std::string rootDirectoryUtf8(const ServerSettings& settings) {
  return platform::utf16ToUtf8(rootDirectoryText(settings));
}

void setRootDirectoryUtf8(ServerSettings& settings, std::string_view utf8, int maxUnits) {
  setRootDirectory(settings, platform::utf8ToUtf16(utf8), maxUnits);
}

}  // namespace brantlow
