// The .reg text format (the export format of the Windows registry editor) as
// a document that keeps every line it is not asked to change: comments, other
// sections, other values and kinds, their order and their line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantlow::platform {

// Value types, with the numbers of the original platform (hex(N) in the file).
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

struct RegValue {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;  // REG_SZ: UTF-16LE with its terminator; REG_DWORD: 4 bytes LE
  bool operator==(const RegValue&) const = default;

  static RegValue dword(uint32_t number);
  static RegValue text(std::u16string_view text);  // the terminator added
  // The first four bytes as a little-endian number, missing ones as zero.
  uint32_t number() const;
  // The bytes as UTF-16LE units, terminators and all; an odd last byte is
  // dropped.
  std::u16string units() const;
};

// Key paths are full ("HKEY_LOCAL_MACHINE\Software\..."), names UTF-8; both
// compare without ASCII letter case. Where the file holds a key or value
// twice, the later one counts, as an import of the file would have it.
class RegDocument {
 public:
  // Never fails: a line that cannot be read is kept as text and means nothing.
  void parse(std::string_view bytes);
  std::string serialize() const;

  // True when the key or one below it has a section.
  bool hasKey(std::string_view key) const;
  // Adds the key's section at the end when it has none; true when it added.
  bool createKey(std::string_view key);
  const RegValue* value(std::string_view key, std::string_view name) const;
  // The lines of the key's sections that are neither blank, a comment nor a
  // value that could be read, each as "line N: text".
  std::vector<std::string> unreadLines(std::string_view key) const;
  // Replaces the value's line in place, or adds a line at the end of the key's
  // section (creating the section). True when the document changed.
  bool setValue(std::string_view key, std::string_view name, const RegValue& value);

 private:
  enum class Kind { Other, Header, Section, Value };
  struct Line {
    Kind kind = Kind::Other;
    std::string text;      // as read, continuation lines included, without the final line end
    std::string ending;    // "\n", "\r\n", or empty for an unterminated last line
    std::string name;      // Section: key path; Value: value name
    bool removal = false;  // [-key] or "name"=-
    int section = -1;      // Section: its own id; Value and unread Other: the id of its section
    int number = 0;        // of its first line in the file, from 1
    RegValue value;
  };

  struct Section {
    std::string name;
    bool removal = false;
  };
  // False when it is a removal or a later [-key] removes it.
  bool sectionCounts(int id) const;
  // The line of the key's section that new values go to, or -1.
  int liveSectionLine(std::string_view key) const;
  int findValueLine(std::string_view key, std::string_view name) const;

  std::vector<Line> lines_;
  std::vector<Section> sections_;  // by id, which follows the file's order
  std::vector<int> removals_;      // ids of the [-key] sections
  std::string eol_ = "\n";
  bool utf8Bom_ = false;
  bool utf16_ = false;  // read as UTF-16LE with BOM; written back the same way
  // The file's last line had no line end; lines added after it leave the
  // file's end as it was.
  bool unterminated_ = false;
};

// The text of one value line, for instance "MaxBlockSize"=dword:00001000.
std::string formatValueLine(std::string_view name, const RegValue& value, const std::string& eol = "\n");

enum class RegFileState { Loaded, Missing, Unreadable };
// Missing leaves `document` empty; Unreadable (not a regular file, no
// permission, too large) sets `failure` and must not be overwritten.
RegFileState loadRegFile(const std::string& path, RegDocument& document, std::string& failure);
// Replaces the file atomically: a temporary file beside it, flushed to disk,
// then renamed over it; the folder is created when missing. On failure the
// old file is whole and `failure` says why.
bool saveRegFile(const std::string& path, const RegDocument& document, std::string& failure);

// mkdir -p, new folders private to the user.
bool makeDirectories(const std::string& directory, std::string& failure);

}  // namespace brantlow::platform
