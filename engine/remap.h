// Rules that rewrite a requested name before the root is joined, written as
// tftpd-hpa's map files are, so that a site moving from it keeps its file:
//
//   # operation  regular expression  replacement
//   rg           \\                  /          every backslash a slash
//   ri           ^pxelinux\.cfg/     boot/cfg/  ignoring letter case
//   re           ^(.*)\.EFI$         efi/\1     and no later rule
//
// The operation is a word of letters: r replace the match, g again until
// the rule no longer matches, i without letter case (ASCII), e end after
// this rule, s start again from the first rule, a refuse the request, G
// reads only, P writes only, 4 IPv4 clients only, 6 IPv6 clients only, ~
// act where the expression does not match (never with r). The replacement
// knows \0 (the whole match), \1 to \9 (the groups), \i (the client's
// address), \x (the same in hexadecimal, as 8 or 32 digits), \U, \L and \E
// (upper case, lower case, neither, from there on), and \ before any other
// character (a blank, #, \) for that character itself. An unescaped # starts
// a comment. The expressions are PCRE2's, matched against the name's bytes.
//
// A rewritten name is only a name: the checks that keep it below the root
// (no "..", no leaving through a link) come after the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"

namespace brantlow {

struct RemapRequest {
  std::string_view name;                      // as the client sent it
  bool write = false;                         // a write request, else a read request
  const platform::Address* client = nullptr;  // for \i, \x, 4 and 6; none matches neither family
};

struct Remapped {
  enum class Verdict {
    Serve,    // serve `name`
    Refuse,   // a rule with `a` refused the request
    Runaway,  // the rules kept rewriting (a rule that always matches again), or the name grew past its bound
  };
  Verdict verdict = Verdict::Serve;
  // The name to serve: the request's own when no rule rewrote it. For
  // Refuse and Runaway, where the rules had got to, for the log.
  std::string name;
  bool rewritten = false;
  int line = 0;  // Refuse and Runaway: the line of the rule that refused or ran away
};

// A map file read whole. Immutable once made, so that any number of receive
// threads may apply it at once: each application has its own match data.
class RemapRules {
 public:
  struct Rule;
  explicit RemapRules(std::vector<Rule> rules);
  ~RemapRules();
  RemapRules(const RemapRules&) = delete;
  RemapRules& operator=(const RemapRules&) = delete;

  Remapped apply(const RemapRequest& request) const;
  size_t size() const;

  // Rewrites in one request, restarts included: a rule set that gets no
  // further by then never would.
  static constexpr int kMostSteps = 1000;
  // The longest name a rewrite may make: the longest path the root may be
  // joined with.
  static constexpr size_t kLongestName = 4095;

 private:
  std::vector<Rule> rules_;
  uint32_t groups_ = 0;  // the most groups of any rule's expression
};

// The rules of a map file, or why there are none: the error names the line
// ("line 3: ..."; from a file, "FILE, line 3: ..."). An empty file, or one of
// comments alone, gives rules that change nothing.
struct RemapFile {
  std::shared_ptr<const RemapRules> rules;
  std::string error;  // empty when the file parsed
};
RemapFile parseRemapRules(std::string_view text);
RemapFile loadRemapFile(const std::string& path);

}  // namespace brantlow
