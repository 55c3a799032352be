#include "engine/remap.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brantlow {

struct RemapRules::Rule {
  // A piece of the replacement: text, a group, the client's address, or a
  // change of letter case for what follows.
  struct Piece {
    enum class Kind { Text, Group, ClientText, ClientHex, Upper, Lower, KeepCase };
    Kind kind = Kind::Text;
    std::string text;
    int group = 0;
  };
  struct FreeCode {
    void operator()(pcre2_code* compiled) const { pcre2_code_free(compiled); }
  };

  int line = 0;
  bool replace = false, global = false, ignoreCase = false, end = false, restart = false, refuse = false,
       inverse = false;
  // Each letter adds its kind or family; a rule with neither letter applies
  // to all.
  bool reads = false, writes = false, v4 = false, v6 = false;
  std::unique_ptr<pcre2_code, FreeCode> code;
  uint32_t groups = 0;
  std::vector<Piece> replacement;

  bool appliesTo(const RemapRequest& request) const {
    if ((reads || writes) && !(request.write ? writes : reads)) return false;
    if (!v4 && !v6) return true;
    if (request.client == nullptr) return false;
    return request.client->isV4() ? v4 : request.client->isV6() && v6;
  }
};

namespace {

using Rule = RemapRules::Rule;
using Piece = Rule::Piece;

struct OperationLetter {
  char letter;
  bool Rule::*flag;
};
constexpr OperationLetter kOperationLetters[] = {
    {'r', &Rule::replace}, {'g', &Rule::global}, {'i', &Rule::ignoreCase}, {'e', &Rule::end},
    {'s', &Rule::restart}, {'a', &Rule::refuse}, {'G', &Rule::reads},      {'P', &Rule::writes},
    {'4', &Rule::v4},      {'6', &Rule::v6},     {'~', &Rule::inverse},
};

struct EscapeLetter {
  char letter;
  Piece::Kind kind;
};
constexpr EscapeLetter kEscapeLetters[] = {
    {'i', Piece::Kind::ClientText}, {'x', Piece::Kind::ClientHex}, {'U', Piece::Kind::Upper},
    {'L', Piece::Kind::Lower},      {'E', Piece::Kind::KeepCase},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The blank-separated fields of a line, up to an unescaped #. A backslash
// keeps the character after it in its field, blank or # alike, and stays in
// the field for the expression or the replacement to read. False when the
// line ends in a lone backslash.
bool splitFields(std::string_view line, std::vector<std::string_view>& fields) {
  size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '#') {
      if (line[i] == '\\') {
        if (i + 1 == line.size()) return false;
        ++i;
      }
      ++i;
    }
    fields.push_back(line.substr(start, i - start));
  }
  return true;
}

std::string readOperation(std::string_view word, Rule& rule) {
  for (char letter : word) {
    bool known = false;
    for (const OperationLetter& operation : kOperationLetters) {
      if (operation.letter == letter) {
        rule.*operation.flag = true;
        known = true;
      }
    }
    if (!known) {
      return std::string("unknown operation '") + letter + "' (the operations are r, g, i, e, s, a, G, P, 4, 6 and ~)";
    }
  }
  if (rule.inverse && rule.replace) return "~ cannot be used with r";
  return {};
}

// Interpreted, never compiled by PCRE2's JIT: the service runs with
// MemoryDenyWriteExecute=, which JIT code would need.
std::string compileExpression(std::string_view expression, Rule& rule) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const uint32_t options = rule.ignoreCase ? PCRE2_CASELESS : 0;
  rule.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error,
                                &offset, nullptr));
  if (!rule.code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return "the expression " + std::string(expression) +
           " does not compile: " + reinterpret_cast<const char*>(message) + " (at character " +
           std::to_string(offset + 1) + ")";
  }
  pcre2_pattern_info(rule.code.get(), PCRE2_INFO_CAPTURECOUNT, &rule.groups);
  return {};
}

std::string readReplacement(std::string_view text, Rule& rule) {
  auto literal = [&rule](char c) {
    if (rule.replacement.empty() || rule.replacement.back().kind != Piece::Kind::Text) rule.replacement.push_back({});
    rule.replacement.back().text.push_back(c);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      literal(text[i]);
      continue;
    }
    // splitFields never leaves a backslash last.
    const char letter = text[++i];
    if (letter >= '0' && letter <= '9') {
      const int group = letter - '0';
      if (static_cast<uint32_t>(group) > rule.groups) {
        return std::string("\\") + letter + " names a group that the expression does not have (it has " +
               std::to_string(rule.groups) + ")";
      }
      rule.replacement.push_back({Piece::Kind::Group, {}, group});
      continue;
    }
    bool escape = false;
    for (const EscapeLetter& known : kEscapeLetters) {
      if (known.letter == letter) {
        rule.replacement.push_back({known.kind, {}, 0});
        escape = true;
      }
    }
    if (!escape) literal(letter);
  }
  return {};
}

// One line as a rule; `blank` when it holds none. The error says what is
// wrong, without the line number.
std::string parseLine(std::string_view line, Rule& rule, bool& blank) {
  std::vector<std::string_view> fields;
  if (!splitFields(line, fields)) return "the line ends in a lone \\";
  blank = fields.empty();
  if (blank) return {};
  if (fields.size() == 1) return "a rule needs a regular expression after its operation";
  if (fields.size() > 3) {
    return "more than a replacement follows the expression (a blank inside a replacement is written \\ and the "
           "blank)";
  }
  if (std::string error = readOperation(fields[0], rule); !error.empty()) return error;
  if (std::string error = compileExpression(fields[1], rule); !error.empty()) return error;
  // A replacement only means something to a rule that replaces; an empty
  // one deletes the match.
  if (rule.replace && fields.size() == 3) return readReplacement(fields[2], rule);
  return {};
}

}  // namespace

RemapFile parseRemapRules(std::string_view text) {
  std::vector<Rule> rules;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    Rule rule;
    rule.line = number;
    bool blank = false;
    if (std::string error = parseLine(text.substr(start, end - start), rule, blank); !error.empty()) {
      return {nullptr, "line " + std::to_string(number) + ": " + error};
    }
    if (!blank) rules.push_back(std::move(rule));
    start = end + 1;
  }
  return {std::make_shared<const RemapRules>(std::move(rules)), {}};
}

RemapFile loadRemapFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {nullptr, path + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return {nullptr, path + ": the file could not be read"};
  RemapFile parsed = parseRemapRules(text.str());
  if (!parsed.rules) parsed.error = path + ", " + parsed.error;
  return parsed;
}

RemapRules::RemapRules(std::vector<Rule> rules) : rules_(std::move(rules)) {
  for (const Rule& rule : rules_) groups_ = std::max(groups_, rule.groups);
}
RemapRules::~RemapRules() = default;
size_t RemapRules::size() const { return rules_.size(); }

namespace {

// Shared by every thread: a match only reads it. The limit bounds the
// backtracking that a careless expression could spend on one hostile name.
struct MatchContext {
  MatchContext() : context(pcre2_match_context_create(nullptr)) { pcre2_set_match_limit(context, 1000000); }
  ~MatchContext() { pcre2_match_context_free(context); }
  pcre2_match_context* context;
};
pcre2_match_context* matchContext() {
  static const MatchContext shared;
  return shared.context;
}

struct MatchData {
  explicit MatchData(uint32_t groups) : data(pcre2_match_data_create(groups + 1, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

enum class Found { Yes, No, GaveUp };

Found find(const Rule& rule, std::string_view name, MatchData& match) {
  const int result = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                                 match.data, matchContext());
  if (result == PCRE2_ERROR_NOMATCH) return Found::No;
  return result > 0 ? Found::Yes : Found::GaveUp;
}

std::string clientText(const platform::Address* client) {
  if (client == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (client->isV4()) ::inet_ntop(AF_INET, &client->v4().sin_addr, text, sizeof text);
  if (client->isV6()) ::inet_ntop(AF_INET6, &client->v6().sin6_addr, text, sizeof text);
  return text;
}

std::string clientHex(const platform::Address* client) {
  if (client == nullptr || (!client->isV4() && !client->isV6())) return {};
  const auto* bytes = client->isV4() ? reinterpret_cast<const uint8_t*>(&client->v4().sin_addr)
                                     : reinterpret_cast<const uint8_t*>(&client->v6().sin6_addr);
  const size_t count = client->isV4() ? 4 : 16;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

// The replacement for the match in `match`, with \U and \L applied to the
// letters that follow them.
std::string expand(const Rule& rule, std::string_view name, const MatchData& match, const RemapRequest& request) {
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.data);
  Piece::Kind letterCase = Piece::Kind::KeepCase;
  std::string out;
  auto append = [&](std::string_view text) {
    for (char c : text) {
      if (letterCase == Piece::Kind::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (letterCase == Piece::Kind::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    }
  };
  for (const Piece& piece : rule.replacement) {
    switch (piece.kind) {
      case Piece::Kind::Text:
        append(piece.text);
        break;
      case Piece::Kind::Group:
        // A group that took no part in the match adds nothing.
        if (offsets[2 * piece.group] != PCRE2_UNSET) {
          append(name.substr(offsets[2 * piece.group], offsets[2 * piece.group + 1] - offsets[2 * piece.group]));
        }
        break;
      case Piece::Kind::ClientText:
        append(clientText(request.client));
        break;
      case Piece::Kind::ClientHex:
        append(clientHex(request.client));
        break;
      case Piece::Kind::Upper:
      case Piece::Kind::Lower:
      case Piece::Kind::KeepCase:
        letterCase = piece.kind;
        break;
    }
  }
  return out;
}

// Replaces the match in `name`, and with g again while the rule matches the
// new name. False when the steps or the name's length run out.
bool rewrite(const Rule& rule, std::string& name, MatchData& match, const RemapRequest& request, int& steps) {
  for (;;) {
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.data);
    const size_t start = offsets[0], end = std::max(offsets[0], offsets[1]);
    name = name.substr(0, start) + expand(rule, name, match, request) + name.substr(end);
    if (++steps > RemapRules::kMostSteps || name.size() > RemapRules::kLongestName) return false;
    if (!rule.global) return true;
    const Found again = find(rule, name, match);
    if (again == Found::No) return true;
    if (again == Found::GaveUp) return false;
  }
}

}  // namespace

Remapped RemapRules::apply(const RemapRequest& request) const {
  Remapped result;
  result.name = request.name;
  if (rules_.empty()) return result;
  MatchData match(groups_);
  auto stop = [&result, &request](Remapped::Verdict verdict, const Rule& rule) {
    result.verdict = verdict;
    result.line = rule.line;
    result.rewritten = result.name != request.name;
    return result;
  };

  int steps = 0;
  for (size_t i = 0; i < rules_.size();) {
    const Rule& rule = rules_[i];
    if (!rule.appliesTo(request)) {
      ++i;
      continue;
    }
    const Found found = find(rule, result.name, match);
    if (found == Found::GaveUp) return stop(Remapped::Verdict::Runaway, rule);
    if ((found == Found::Yes) == rule.inverse) {
      ++i;
      continue;
    }
    if (rule.refuse) return stop(Remapped::Verdict::Refuse, rule);
    if (rule.replace) {
      if (!rewrite(rule, result.name, match, request, steps)) return stop(Remapped::Verdict::Runaway, rule);
    }
    if (rule.end) break;
    if (rule.restart) {
      if (++steps > kMostSteps) return stop(Remapped::Verdict::Runaway, rule);
      i = 0;
      continue;
    }
    ++i;
  }
  result.rewritten = result.name != request.name;
  return result;
}

}  // namespace brantlow
