// The server's seven settings, their defaults and the two normalisations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace brantlow {

inline constexpr uint32_t kLargestBlockSize = 6144;
inline constexpr int kRootDirectoryCapacity = 256;  // UTF-16 units, terminator included

struct ServerSettings {
  char16_t RootDirectory[kRootDirectoryCapacity] = {};
  uint32_t OverwriteFile = 1;
  uint32_t ServerPort = 69;
  uint32_t MaxRetries = 2;
  uint32_t TimeOut = 2;  // seconds
  uint32_t CheckDiskSpace = 0;
  uint32_t MaxBlockSize = 4096;
  uint32_t CreateDisposition = platform::CREATE_ALWAYS;  // derived, never stored
};

// The one program-wide record. The UI thread writes it, under the engine's
// lock once the server may be running; the engine reads it under that lock.
ServerSettings& serverSettings();

enum class NormaliseForm { StartUp, AfterProperties };

// MaxBlockSize into 1..6144; the after-Properties form also turns TimeOut 0
// into 2. Ends by deriving CreateDisposition.
void normaliseSettings(ServerSettings& settings, NormaliseForm form);
void normaliseSettings(NormaliseForm form);
// The pieces, for the Properties sheet, which restarts the server between its
// first rule and the rest.
void normaliseMaxBlockSize(ServerSettings& settings);
void normaliseTimeOutAndDisposition(ServerSettings& settings, NormaliseForm form);

// One row per stored setting, in the order that load and save walk them.
struct SettingInfo {
  const char16_t* name;
  bool isString;                       // REG_SZ, else REG_DWORD
  uint32_t ServerSettings::*dword;     // null for RootDirectory
};
inline constexpr int kSettingCount = 7;
extern const SettingInfo kSettingTable[kSettingCount];

// RootDirectory as UTF-8 bytes, the form the file system takes.
std::string rootDirectoryUtf8(const ServerSettings& settings);
// Stores at most `maxUnits` UTF-16 units (255 at the most) and terminates.
void setRootDirectory(ServerSettings& settings, std::u16string_view text, int maxUnits = 255);
void setRootDirectoryUtf8(ServerSettings& settings, std::string_view utf8, int maxUnits = 255);
std::u16string_view rootDirectoryText(const ServerSettings& settings);

}  // namespace brantlow
