#include "settings/settings.h"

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
  std::u16string_view text = rootDirectoryText(settings);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void setRootDirectoryUtf8(ServerSettings& settings, std::string_view utf8, int maxUnits) {
  std::u16string text;
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    uint32_t c = byte;
    size_t extra = 0;
    if (byte >= 0xF0 && byte < 0xF8) {
      c = byte & 0x07;
      extra = 3;
    } else if (byte >= 0xE0) {
      c = byte & 0x0F;
      extra = 2;
    } else if (byte >= 0xC0) {
      c = byte & 0x1F;
      extra = 1;
    }
    bool valid = byte < 0x80 || extra > 0;
    for (size_t k = 1; valid && k <= extra; ++k) {
      if (i + k >= utf8.size() || (static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      }
    }
    if (!valid) {
      // Not UTF-8: take the byte as the character of the same value.
      text.push_back(static_cast<char16_t>(byte));
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(c));
    }
  }
  setRootDirectory(settings, text, maxUnits);
}

}  // namespace brantlow
