// The server's settings, their defaults, the table that load, save and the
// Properties sheet walk, and the two normalisations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace brantlow {

// RFC 2348's largest block: a DATA datagram that an IPv4 packet still holds.
inline constexpr uint32_t kLargestBlockSize = 65464;
inline constexpr int kRootDirectoryCapacity = 256;  // UTF-16 units, terminator included
inline constexpr int kServerAddressCapacity = 256;
inline constexpr uint32_t kDefaultWindowSize = 64;
inline constexpr uint32_t kLargestWindowSize = 1024;
inline constexpr uint32_t kDefaultMaxConnections = 20;
inline constexpr uint32_t kMostConnections = 1024;
// Lists and names beyond the seed's settings, terminator included.
inline constexpr int kAllowedClientsCapacity = 16384;
inline constexpr int kTransferPortsCapacity = 32;
inline constexpr int kRemapFileCapacity = 256;
inline constexpr int kMetricsAddressCapacity = 64;
inline constexpr uint32_t kMostClientFolders = 2;  // 0 off, 1 by address, 2 by MAC address

struct ServerSettings {
  char16_t RootDirectory[kRootDirectoryCapacity] = {};
  uint32_t OverwriteFile = 1;
  uint32_t ServerPort = 69;
  uint32_t MaxRetries = 2;
  uint32_t TimeOut = 2;  // seconds
  uint32_t CheckDiskSpace = 0;
  uint32_t MaxBlockSize = 4096;
  uint32_t CreateDisposition = platform::CREATE_ALWAYS;  // derived, never stored
  // The address to serve on, as written: empty for every address.
  char16_t ServerAddress[kServerAddressCapacity] = {};
  // The most blocks sent or received per acknowledgement (RFC 7440); 1
  // never grants the option.
  uint32_t WindowSize = kDefaultWindowSize;
  uint32_t MaxConnections = kDefaultMaxConnections;  // transfers at once: the slots
  // 0 refuses every write request.
  uint32_t AllowUploads = 1;
  // IPv4 and IPv6 prefixes, separated by commas or blanks: empty for every client.
  char16_t AllowedClients[kAllowedClientsCapacity] = {};
  // Where transfers answer from: empty, "server", or a range "A-B".
  char16_t TransferPorts[kTransferPortsCapacity] = {};
  // Rules that rewrite requested names: empty for none.
  char16_t RemapFile[kRemapFileCapacity] = {};
  // Where the metrics are served over HTTP: empty for nowhere.
  char16_t MetricsAddress[kMetricsAddressCapacity] = {};
  // Whether a client's own folder under the root is looked in first.
  uint32_t ClientFolders = 0;
  // Names that some firmware sends oddly, served as meant.
  uint32_t FirmwareQuirks = 1;
};

// TransferPorts as the engine serves it. Empty: a windowed transfer answers
// from a free port of its own, chosen by the system, and a lock-step one from
// ServerPort. "server" (in any letter case): every transfer from ServerPort.
// "A-B" (1 <= A <= B <= 65535, blanks allowed around either number): every
// transfer from a free port of the range, chosen at random.
struct TransferPortRule {
  enum class Kind { OwnPortForWindows, ServerPort, Range };
  Kind kind = Kind::OwnPortForWindows;
  uint16_t first = 0;  // of a range
  uint16_t last = 0;
};
// Nothing when the text is none of the three forms.
std::optional<TransferPortRule> parseTransferPorts(std::u16string_view text);
std::u16string_view transferPortsText(const ServerSettings& settings);

// The one program-wide record, written and read on the UI thread alone. The
// engine serves with a copy of it, handed over at start and at every change.
ServerSettings& serverSettings();

enum class NormaliseForm { StartUp, AfterProperties };

// MaxBlockSize into 1..65464, WindowSize and MaxConnections into 1..1024 (a
// 0 is the default), AllowUploads and FirmwareQuirks to 0 or 1 (any other
// value is 1), ClientFolders into 0..2 (above is 0); the after-Properties
// form also turns TimeOut 0 into 2.
// Ends by deriving CreateDisposition.
void normaliseSettings(ServerSettings& settings, NormaliseForm form);
void normaliseSettings(NormaliseForm form);
// The pieces, for putting the Properties sheet's values in force, which
// restarts the server between the first rule and the rest: the bounds of
// MaxBlockSize, WindowSize and MaxConnections, then TimeOut and the
// disposition.
void normaliseBounds(ServerSettings& settings);
void normaliseTimeOutAndDisposition(ServerSettings& settings, NormaliseForm form);

// A control's rectangle in a dialog template, in dialog units.
struct DialogPlace {
  int x, y, width, height;
};
// The same control in the sheet's two templates.
struct TemplatePlaces {
  DialogPlace wide;    // template 109, two columns of numbers
  DialogPlace narrow;  // template 209, one column
};

// A tab of the Properties sheet. Only `width` and `height` of its places count.
struct SheetPage {
  const char* title;
  TemplatePlaces size;
};
inline constexpr SheetPage kPropertiesPage = {"Properties", {{0, 0, 243, 89}, {0, 0, 131, 133}}};
inline constexpr SheetPage kNetworkPage = {"Network", {{0, 0, 243, 117}, {0, 0, 131, 211}}};
// The tabs in their order.
inline constexpr const SheetPage* kSheetPages[] = {&kPropertiesPage, &kNetworkPage};

enum class SheetControl {
  Number,  // a number field with arrows; any 32-bit number may be typed
  Check,   // a check box: 1 when ticked, 0 when not
  Text,    // a line of text
};

// How a setting shows on the sheet. The fields of a page take focus in the
// order a page is read: by rows, then from the left.
struct SheetField {
  const SheetPage* page;
  SheetControl control;
  const char* caption;        // the label before the field, or the check box's own text
  uint32_t arrowMaximum = 0;  // Number: the arrows move within 0..arrowMaximum
  int editLimit = 0;          // Text: characters kept from the field
  TemplatePlaces field;
  TemplatePlaces label = {};  // Number and Text; a check box carries its caption
};

// Where a text setting keeps its terminated UTF-16 text in the record.
struct TextMember {
  std::span<const char16_t> (*read)(const ServerSettings&);
  std::span<char16_t> (*write)(ServerSettings&);
};

// One row per stored setting, in the order that load and save walk them. A
// row is all that load, save and the sheet need of a setting.
struct SettingInfo {
  const char16_t* name;             // the registry value
  uint32_t ServerSettings::*dword;  // REG_DWORD, or null for a text
  TextMember text;                  // REG_SZ: for a row without `dword`
  SheetField sheet;

  constexpr bool isString() const { return dword == nullptr; }
};
inline constexpr int kSettingCount = 17;
extern const SettingInfo kSettingTable[kSettingCount];

// A text setting's text, and its replacement: at most `maxUnits` UTF-16
// units (never more than its buffer holds with the terminator), and never
// half a surrogate pair.
std::u16string_view settingText(const ServerSettings& settings, const SettingInfo& info);
void setSettingText(ServerSettings& settings, const SettingInfo& info, std::u16string_view text, int maxUnits);

// AllowedClients as UTF-8, as written.
std::string allowedClientsUtf8(const ServerSettings& settings);

// ServerAddress as UTF-8, as written.
std::string serverAddressUtf8(const ServerSettings& settings);
void setServerAddressUtf8(ServerSettings& settings, std::string_view utf8);

// RootDirectory as UTF-8 bytes, the form the file system takes.
std::string rootDirectoryUtf8(const ServerSettings& settings);
// Stores at most `maxUnits` UTF-16 units (255 at the most) and terminates.
void setRootDirectory(ServerSettings& settings, std::u16string_view text, int maxUnits = 255);
void setRootDirectoryUtf8(ServerSettings& settings, std::string_view utf8, int maxUnits = 255);
std::u16string_view rootDirectoryText(const ServerSettings& settings);

}  // namespace brantlow
