#include "platform/reg_document.h"
#include "platform/ascii.h"
#include "platform/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brantlow::platform {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr off_t kLargestFile = 16 * 1024 * 1024;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// True when `key` is `ancestor` or lies below it.
bool keyWithin(std::string_view key, std::string_view ancestor) {
  if (equalNoCase(key, ancestor)) return true;
  return key.size() > ancestor.size() && key[ancestor.size()] == '\\' && startsWithNoCase(key, ancestor);
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, at most `maxDigits` of them and at least `minDigits`.
bool parseHex(std::string_view text, size_t minDigits, size_t maxDigits, uint32_t& value) {
  if (text.size() < minDigits || text.size() > maxDigits || text.empty()) return false;
  value = 0;
  for (char c : text) {
    int digit = hexDigit(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return true;
}

// False when the text holds a lone surrogate, which UTF-8 cannot carry.
bool lossless(std::u16string_view text, std::string& out) {
  bool whole = true;
  out = utf16ToUtf8(text, &whole);
  return whole;
}

// A quoted text with the two escapes of the format, \\ and \". `text` starts
// just after the opening quote; `end` is set just past the closing one.
bool parseQuoted(std::string_view text, std::string& out, size_t& end) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      end = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) c = text[++i];
    out.push_back(c);
  }
  return false;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The data after "name"=. `complete` is false for the unterminated last line
// of a file, which may have been cut off: only a form that shows its own end
// is taken there.
bool parseData(std::string_view text, bool complete, RegValue& value, bool& removal) {
  text = trim(text);
  removal = false;
  if (text == "-") {
    removal = true;
    return true;
  }
  if (!text.empty() && text.front() == '"') {
    std::string utf8;
    size_t end = 0;
    if (!parseQuoted(text.substr(1), utf8, end) || !trim(text.substr(1 + end)).empty()) return false;
    value = RegValue::text(utf8ToUtf16(utf8));
    return true;
  }
  if (startsWithNoCase(text, "dword:")) {
    uint32_t number = 0;
    if (!parseHex(text.substr(6), complete ? 1 : 8, 8, number)) return false;
    value = RegValue::dword(number);
    return true;
  }
  // A list of bytes cut off after a comma looks complete, so one on an
  // unfinished last line is not taken.
  std::string_view bytes;
  if (!complete) return false;
  if (startsWithNoCase(text, "hex:")) {
    value.type = REG_BINARY;
    bytes = text.substr(4);
  } else if (startsWithNoCase(text, "hex(")) {
    size_t close = text.find("):");
    if (close == std::string_view::npos || !parseHex(text.substr(4, close - 4), 1, 8, value.type)) return false;
    bytes = text.substr(close + 2);
  } else {
    return false;
  }
  value.data.clear();
  bytes = trim(bytes);
  while (!bytes.empty()) {
    size_t comma = bytes.find(',');
    std::string_view item = trim(bytes.substr(0, comma));
    uint32_t byte = 0;
    if (!parseHex(item, 1, 2, byte)) return false;
    value.data.push_back(static_cast<uint8_t>(byte));
    if (comma == std::string_view::npos) break;
    bytes = bytes.substr(comma + 1);
    if (trim(bytes).empty()) return false;  // a list that ends in a comma was cut off
  }
  return true;
}

// "name"= or @=; `rest` is what follows the equals sign.
bool parseName(std::string_view line, std::string& name, std::string_view& rest) {
  size_t pos = 0;
  if (line.front() == '@') {
    pos = 1;
  } else {
    size_t end = 0;
    if (!parseQuoted(line.substr(1), name, end)) return false;
    pos = 1 + end;
  }
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  rest = line.substr(pos + 1);
  return true;
}

bool endsWithContinuation(std::string_view text) {
  text = trim(text);
  return !text.empty() && text.back() == '\\';
}

std::string encodeUtf16File(std::string_view utf8) { return "\xFF\xFE" + utf16ToLittleEndian(utf8ToUtf16(utf8)); }

std::string describeErrno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

RegValue RegValue::dword(uint32_t number) {
  return {REG_DWORD,
          {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
           static_cast<uint8_t>(number >> 24)}};
}

RegValue RegValue::text(std::u16string_view text) {
  std::u16string terminated(text);
  terminated.push_back(u'\0');
  const std::string bytes = utf16ToLittleEndian(terminated);
  return {REG_SZ, {bytes.begin(), bytes.end()}};
}

uint32_t RegValue::number() const {
  uint32_t number = 0;
  for (size_t i = 0; i < std::min<size_t>(data.size(), 4); ++i) number |= static_cast<uint32_t>(data[i]) << (8 * i);
  return number;
}

std::u16string RegValue::units() const {
  return utf16FromLittleEndian({reinterpret_cast<const char*>(data.data()), data.size()});
}

bool makeDirectories(const std::string& directory, std::string& failure) {
  if (directory.empty()) return true;
  for (size_t pos = 1; pos <= directory.size(); ++pos) {
    if (pos < directory.size() && directory[pos] != '/') continue;
    std::string part = directory.substr(0, pos);
    struct stat info {};
    if (::stat(part.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      errno = ENOTDIR;
      failure = describeErrno("cannot create the folder", part);
      return false;
    }
    // A settings folder holds one user's settings: private, as XDG asks.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      failure = describeErrno("cannot create the folder", part);
      return false;
    }
  }
  return true;
}

void RegDocument::parse(std::string_view bytes) {
  lines_.clear();
  sections_.clear();
  removals_.clear();
  eol_ = '\n';
  utf8Bom_ = false;
  utf16_ = false;
  unterminated_ = false;
  std::string decoded;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    utf8Bom_ = true;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    utf16_ = true;
    decoded = utf16ToUtf8(utf16FromLittleEndian(bytes.substr(2)));
    bytes = decoded;
  }

  struct Physical {
    std::string_view text, ending;
  };
  std::vector<Physical> physical;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t newline = bytes.find('\n', pos);
    if (newline == std::string_view::npos) {
      physical.push_back({bytes.substr(pos), {}});
      break;
    }
    std::string_view text = bytes.substr(pos, newline - pos);
    bool crlf = !text.empty() && text.back() == '\r';
    if (crlf) text.remove_suffix(1);
    physical.push_back({text, crlf ? "\r\n" : "\n"});
    pos = newline + 1;
  }
  unterminated_ = !physical.empty() && physical.back().ending.empty();
  for (const Physical& p : physical) {
    if (!p.ending.empty()) {
      eol_ = std::string(p.ending);
      break;
    }
  }

  int current = -1;
  bool headerPossible = true;
  for (size_t i = 0; i < physical.size(); ++i) {
    Line line;
    line.number = static_cast<int>(i) + 1;
    line.text = std::string(physical[i].text);
    line.ending = std::string(physical[i].ending);
    std::string_view trimmed = trim(physical[i].text);
    if (trimmed.empty() || trimmed.front() == ';') {
      lines_.push_back(std::move(line));
      continue;
    }
    if (headerPossible && (trimmed == kHeader5 || trimmed == kHeader4)) {
      line.kind = Kind::Header;
      headerPossible = false;
      lines_.push_back(std::move(line));
      continue;
    }
    headerPossible = false;
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() > 2) {
      std::string_view key = trimmed.substr(1, trimmed.size() - 2);
      line.kind = Kind::Section;
      line.removal = key.front() == '-';
      if (line.removal) key.remove_prefix(1);
      line.name = std::string(key);
      line.section = current = static_cast<int>(sections_.size());
      sections_.push_back({line.name, line.removal});
      if (line.removal) removals_.push_back(line.section);
      lines_.push_back(std::move(line));
      continue;
    }
    std::string name;
    std::string_view rest;
    if ((trimmed.front() == '"' || trimmed.front() == '@') && parseName(trimmed, name, rest)) {
      // Only hex lists run on over several lines, each but the last ending in
      // a backslash; a line that is not a list of bytes ends the value.
      std::string data(rest);
      bool cutOff = false;
      if (startsWithNoCase(trim(rest), "hex")) {
        while (endsWithContinuation(data)) {
          data = std::string(trim(data));
          data.pop_back();
          std::string_view next = i + 1 < physical.size() ? trim(physical[i + 1].text) : std::string_view{};
          if (next.empty() || hexDigit(next.front()) < 0) {
            cutOff = true;
            break;
          }
          ++i;
          line.text += line.ending;
          line.text += physical[i].text;
          line.ending = std::string(physical[i].ending);
          data += physical[i].text;
        }
      }
      bool removal = false;
      if (!cutOff && current >= 0 && parseData(data, !line.ending.empty(), line.value, removal)) {
        line.kind = Kind::Value;
        line.name = std::move(name);
        line.removal = removal;
        line.section = current;
      } else {
        line.value = {};
      }
    }
    // Neither a section nor a value: kept as text, and told of where asked.
    if (line.kind == Kind::Other) line.section = current;
    lines_.push_back(std::move(line));
  }
}

std::vector<std::string> RegDocument::unreadLines(std::string_view key) const {
  std::vector<std::string> unread;
  for (const Line& line : lines_) {
    if (line.kind != Kind::Other || line.section < 0) continue;
    const Section& section = sections_[static_cast<size_t>(line.section)];
    if (section.removal || !equalNoCase(section.name, key) || !sectionCounts(line.section)) continue;
    unread.push_back("line " + std::to_string(line.number) + ": " + line.text);
  }
  return unread;
}

std::string RegDocument::serialize() const {
  std::string out;
  if (utf8Bom_) out = "\xEF\xBB\xBF";
  bool hasHeader = false;
  for (const Line& line : lines_) hasHeader = hasHeader || line.kind == Kind::Header;
  // A file without its header would not import; give it one.
  if (!hasHeader) out += std::string(kHeader5) + eol_ + eol_;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].text;
    const bool last = i + 1 == lines_.size();
    if (last && unterminated_) break;
    out += lines_[i].ending.empty() ? eol_ : lines_[i].ending;
  }
  return utf16_ ? encodeUtf16File(out) : out;
}

bool RegDocument::sectionCounts(int id) const {
  const Section& section = sections_[static_cast<size_t>(id)];
  if (section.removal) return false;
  // Sections are numbered in file order; only a removal below counts.
  for (auto later = std::upper_bound(removals_.begin(), removals_.end(), id); later != removals_.end(); ++later) {
    if (keyWithin(section.name, sections_[static_cast<size_t>(*later)].name)) return false;
  }
  return true;
}

bool RegDocument::hasKey(std::string_view key) const {
  for (size_t id = 0; id < sections_.size(); ++id) {
    if (keyWithin(sections_[id].name, key) && sectionCounts(static_cast<int>(id))) return true;
  }
  return false;
}

int RegDocument::liveSectionLine(std::string_view key) const {
  for (size_t i = lines_.size(); i-- > 0;) {
    if (lines_[i].kind == Kind::Section && !lines_[i].removal && equalNoCase(lines_[i].name, key)) {
      return sectionCounts(lines_[i].section) ? static_cast<int>(i) : -1;
    }
  }
  return -1;
}

int RegDocument::findValueLine(std::string_view key, std::string_view name) const {
  int found = -1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Kind::Section && line.removal && keyWithin(key, line.name)) found = -1;
    if (line.kind != Kind::Value) continue;
    const Section& section = sections_[static_cast<size_t>(line.section)];
    if (section.removal || !equalNoCase(section.name, key) || !equalNoCase(line.name, name)) continue;
    found = line.removal ? -1 : static_cast<int>(i);
  }
  return found;
}

bool RegDocument::createKey(std::string_view key) {
  if (liveSectionLine(key) >= 0) return false;
  if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back({});
  Line line;
  line.kind = Kind::Section;
  line.text = '[' + std::string(key) + ']';
  line.ending = eol_;
  line.name = std::string(key);
  line.section = static_cast<int>(sections_.size());
  sections_.push_back({line.name, false});
  lines_.push_back(std::move(line));
  return true;
}

const RegValue* RegDocument::value(std::string_view key, std::string_view name) const {
  int index = findValueLine(key, name);
  return index < 0 ? nullptr : &lines_[static_cast<size_t>(index)].value;
}

bool RegDocument::setValue(std::string_view key, std::string_view name, const RegValue& value) {
  if (int index = findValueLine(key, name); index >= 0) {
    Line& line = lines_[static_cast<size_t>(index)];
    // The same bytes keep their line as written, however it was spelt.
    if (line.value == value) return false;
    line.text = formatValueLine(line.name, value, eol_);
    line.value = value;
    return true;
  }
  createKey(key);
  size_t at = static_cast<size_t>(liveSectionLine(key));
  int id = lines_[at].section;
  for (size_t i = at + 1; i < lines_.size() && lines_[i].kind != Kind::Section; ++i) {
    if (lines_[i].kind == Kind::Value && lines_[i].section == id) at = i;
  }
  Line line;
  line.kind = Kind::Value;
  line.text = formatValueLine(name, value, eol_);
  line.ending = eol_;
  line.name = std::string(name);
  line.section = id;
  line.value = value;
  // The line it follows may have been the file's unterminated last line.
  if (lines_[at].ending.empty()) lines_[at].ending = eol_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(line));
  return true;
}

std::string formatValueLine(std::string_view name, const RegValue& value, const std::string& eol) {
  std::string out = (name.empty() ? std::string("@") : quote(name)) + "=";
  const std::vector<uint8_t>& data = value.data;
  if (value.type == REG_DWORD && data.size() == 4) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "dword:%08x", value.number());
    return out + digits;
  }
  if (value.type == REG_SZ && data.size() >= 2 && data.size() % 2 == 0) {
    // A quoted string holds exactly one text and its terminator, on one line;
    // anything else keeps its bytes as a hex(1) list.
    std::u16string units = value.units();
    std::string utf8;
    bool plain = units.back() == 0 && units.find(u'\0') == units.size() - 1 &&
                 units.find_first_of(u"\r\n") == std::u16string::npos &&
                 lossless(std::u16string_view(units).substr(0, units.size() - 1), utf8);
    if (plain) return out + quote(utf8);
  }
  char prefix[24];
  if (value.type == REG_BINARY) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  }
  out += prefix;
  size_t column = out.size();
  for (size_t i = 0; i < data.size(); ++i) {
    // Lines of at most 80 characters, as the registry editor writes them.
    if (column + 3 > 79 && i > 0) {
      out += "\\" + eol + "  ";
      column = 2;
    }
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
    column += 2;
    if (i + 1 < data.size()) {
      out.push_back(',');
      ++column;
    }
  }
  return out;
}

RegFileState loadRegFile(const std::string& path, RegDocument& document, std::string& failure) {
  document.parse({});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RegFileState::Missing;
    failure = describeErrno("cannot read", path);
    return RegFileState::Unreadable;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestFile) {
    failure = "cannot read " + path + ": " + (S_ISREG(info.st_mode) ? "larger than 16 MiB" : "not a regular file");
    ::close(fd);
    return RegFileState::Unreadable;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = describeErrno("cannot read", path);
      ::close(fd);
      return RegFileState::Unreadable;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > static_cast<size_t>(kLargestFile)) {
      failure = "cannot read " + path + ": larger than 16 MiB";
      ::close(fd);
      return RegFileState::Unreadable;
    }
  }
  ::close(fd);
  document.parse(bytes);
  return RegFileState::Loaded;
}

bool saveRegFile(const std::string& path, const RegDocument& document, std::string& failure) {
  // Through a symbolic link, replace the file it names and keep the link.
  std::string target = path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash);
  if (slash == 0) directory = '/';
  if (!makeDirectories(directory, failure)) return false;

  mode_t mode = 0644;
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed) mode = old.st_mode & 07777;

  // One copy runs per registry file, so a fixed name beside it is ours; one
  // left by a crash is replaced.
  std::string temporary = target + ".tmp";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    failure = describeErrno("cannot replace", temporary);
    return false;
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    failure = describeErrno("cannot create", temporary);
    return false;
  }
  if (existed) ::fchmod(fd, mode);
  std::string bytes = document.serialize();
  bool ok = writeAll(fd, bytes);
  if (!ok) failure = describeErrno("cannot write", temporary);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    failure = describeErrno("cannot flush", temporary);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = describeErrno("cannot write", temporary);
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = describeErrno("cannot replace", target);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk, or a power cut could undo it.
  int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace brantlow::platform
