#include "settings/settings.h"

#include "platform/unicode.h"

#include <algorithm>

namespace brantlow {

namespace {
ServerSettings g_settings;
}

ServerSettings& serverSettings() { return g_settings; }

const SettingInfo kSettingTable[kSettingCount] = {
    {u"MaxBlockSize", false, &ServerSettings::MaxBlockSize},
    {u"CheckDiskSpace", false, &ServerSettings::CheckDiskSpace},
    {u"TimeOut", false, &ServerSettings::TimeOut},
    {u"MaxRetries", false, &ServerSettings::MaxRetries},
    {u"ServerPort", false, &ServerSettings::ServerPort},
    {u"OverwriteFile", false, &ServerSettings::OverwriteFile},
    {u"RootDirectory", true, nullptr},
};

void normaliseMaxBlockSize(ServerSettings& settings) {
  if (settings.MaxBlockSize > kLargestBlockSize) settings.MaxBlockSize = kLargestBlockSize;
  if (settings.MaxBlockSize == 0) settings.MaxBlockSize = 512;
}

void normaliseTimeOutAndDisposition(ServerSettings& settings, NormaliseForm form) {
  // A stored 0 stays in force after start-up; only the Properties sheet
  // corrects it. The engine's timers never arm below their floor either way.
  if (form == NormaliseForm::AfterProperties && settings.TimeOut == 0) settings.TimeOut = 2;
  settings.CreateDisposition = settings.OverwriteFile != 0 ? platform::CREATE_ALWAYS : platform::CREATE_NEW;
}

void normaliseSettings(ServerSettings& settings, NormaliseForm form) {
  normaliseMaxBlockSize(settings);
  normaliseTimeOutAndDisposition(settings, form);
}

void normaliseSettings(NormaliseForm form) { normaliseSettings(g_settings, form); }

std::u16string_view rootDirectoryText(const ServerSettings& settings) {
  const char16_t* text = settings.RootDirectory;
  size_t length = 0;
  while (length < kRootDirectoryCapacity && text[length] != 0) ++length;
  return {text, length};
}

void setRootDirectory(ServerSettings& settings, std::u16string_view text, int maxUnits) {
  size_t limit = static_cast<size_t>(std::clamp(maxUnits, 0, kRootDirectoryCapacity - 1));
  size_t length = std::min(text.size(), limit);
  // Never leave half a surrogate pair at the cut.
  if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  std::fill(std::begin(settings.RootDirectory), std::end(settings.RootDirectory), u'\0');
  std::copy_n(text.data(), length, settings.RootDirectory);
}

std::string rootDirectoryUtf8(const ServerSettings& settings) {
  return platform::utf16ToUtf8(rootDirectoryText(settings));
}

void setRootDirectoryUtf8(ServerSettings& settings, std::string_view utf8, int maxUnits) {
  setRootDirectory(settings, platform::utf8ToUtf16(utf8), maxUnits);
}

}  // namespace brantlow
