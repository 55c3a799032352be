#include "tests/fuzz/seed_format.h"

#include <cstdlib>
#include <sstream>

namespace brantlow::fuzz {

namespace {

template <typename T, size_t N>
bool indexOf(const T (&table)[N], T value, uint8_t& index) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == value) {
      index = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted string with C-like escapes, starting at `at`.
bool readQuoted(std::string_view line, size_t at, std::string& out) {
  if (at >= line.size() || line[at] != '"') return false;
  for (size_t i = at + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return line.find_first_not_of(" \t", i + 1) == std::string_view::npos;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= line.size()) return false;
    switch (line[i]) {
      case '0':
        out.push_back('\0');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        if (i + 2 >= line.size()) return false;
        int high = hexDigit(line[i + 1]);
        int low = hexDigit(line[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

bool readSettings(std::istringstream& words, uint8_t header[4]) {
  std::string word;
  while (words >> word) {
    size_t equals = word.find('=');
    if (equals == std::string::npos) return false;
    std::string name = word.substr(0, equals);
    std::string value = word.substr(equals + 1);
    auto number = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    auto flag = [&](int bit) { header[0] = static_cast<uint8_t>((header[0] & ~(1 << bit)) | ((number & 1) << bit)); };
    if (name == "overwrite") {
      flag(0);
    } else if (name == "diskcheck") {
      flag(1);
    } else if (name == "smallbuffer") {
      flag(2);
    } else if (name == "sendfail") {
      flag(3);
    } else if (name == "root") {
      int form = value == "plain"       ? kPlainRoot
                 : value == "slash"     ? kSlashRoot
                 : value == "backslash" ? kBackslashRoot
                 : value == "empty"     ? kEmptyRoot
                                        : -1;
      if (form < 0) return false;
      header[0] = static_cast<uint8_t>((header[0] & 0xCF) | (form << 4));
    } else if (name == "window") {
      uint8_t index = 0;
      if (!indexOf(kWindowValues, number, index)) return false;
      header[0] = static_cast<uint8_t>((header[0] & 0x3F) | (index << 6));
    } else if (name == "retries") {
      if (!indexOf(kRetryValues, number, header[1])) return false;
    } else if (name == "timeout") {
      if (!indexOf(kTimeOutValues, number, header[2])) return false;
    } else if (name == "maxblock") {
      if (!indexOf(kBlockSizeValues, number, header[3])) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> compileSeed(std::string_view text, bool requestOnly, std::string& error) {
  uint8_t header[4] = {1, 0, 0, 0};  // OverwriteFile set, as by default
  std::vector<uint8_t> events;
  bool haveRequest = false;
  std::string request;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    auto fail = [&] {
      error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
      return std::vector<uint8_t>{};
    };
    auto peer = [&](uint8_t base) {
      int value = -1;
      if (!(words >> value) || value < 0 || value > 31) return false;
      events.push_back(static_cast<uint8_t>(base | value));
      return true;
    };
    if (verb == "settings") {
      if (!readSettings(words, header)) return fail();
    } else if (verb == "from") {
      int value = -1;
      words >> value;
      std::string bytes;
      size_t quote = line.find('"');
      if (value < 0 || value > 31 || quote == std::string::npos || !readQuoted(line, quote, bytes)) return fail();
      if (!haveRequest) {
        request = bytes;
        haveRequest = true;
      }
      if (bytes.size() < 256) {
        events.push_back(static_cast<uint8_t>(value));
        events.push_back(static_cast<uint8_t>(bytes.size()));
      } else {
        if (bytes.size() > 65535) return fail();
        events.push_back(static_cast<uint8_t>(0x20 | value));
        events.push_back(static_cast<uint8_t>(bytes.size() >> 8));
        events.push_back(static_cast<uint8_t>(bytes.size()));
      }
      events.insert(events.end(), bytes.begin(), bytes.end());
    } else if (verb == "ack") {
      if (!peer(0x40)) return fail();
    } else if (verb == "data") {
      if (!peer(0x60)) return fail();
    } else if (verb == "timer") {
      int id = 0;
      if (!(words >> id) || id < -8 || id > 55) return fail();
      events.push_back(static_cast<uint8_t>(0x80 | (id + 8)));
    } else if (verb == "expire") {
      events.push_back(0xC0);
    } else if (verb == "tick") {
      int seconds = 0;
      if (!(words >> seconds) || seconds < 1 || seconds > 15) return fail();
      events.push_back(static_cast<uint8_t>(0xC0 | seconds));
    } else if (verb == "freespace") {
      int index = -1;
      if (!(words >> index) || index < 0 || index > 15) return fail();
      events.push_back(static_cast<uint8_t>(0xD0 | index));
    } else if (verb == "sendfail") {
      events.push_back(0xE0);
    } else if (verb == "maxblock") {
      uint32_t value = 0;
      uint8_t index = 0;
      if (!(words >> value) || !indexOf(kBlockSizeValues, value, index) || index > 14) return fail();
      events.push_back(static_cast<uint8_t>(0xE1 + index));
    } else {
      return fail();
    }
  }
  if (requestOnly && !haveRequest) {
    error = "a request seed needs a datagram";
    return {};
  }
  // The header, then the request or the events, each byte put in its place.
  const size_t bodySize = requestOnly ? request.size() : events.size();
  std::vector<uint8_t> out(4 + bodySize);
  for (size_t i = 0; i < 4; ++i) out[i] = header[i];
  for (size_t i = 0; i < bodySize; ++i) {
    out[4 + i] = requestOnly ? static_cast<uint8_t>(request[i]) : events[i];
  }
  return out;
}

}  // namespace brantlow::fuzz
