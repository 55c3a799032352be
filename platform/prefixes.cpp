#include "platform/prefixes.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brantlow::platform {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
// An IPv4 address as IPv6 has it mapped: ::ffff:a.b.c.d, 96 bits before it.
constexpr uint64_t kMappedMark = uint64_t{0xFFFF} << 32;
constexpr int kMappedBits = 96;

uint64_t bigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The interface an entry names after its %: a name, or an index.
uint32_t interfaceIndex(const std::string& name) {
  if (name.empty()) return 0;
  if (std::all_of(name.begin(), name.end(), isDigit) && name.size() < 10) {
    return static_cast<uint32_t>(std::stoul(name));
  }
  return ::if_nametoindex(name.c_str());
}

}  // namespace

bool PrefixSet::readEntry(const std::string& entry, Range& range, uint32_t& scope) {
  // ADDRESS[%INTERFACE][/BITS]
  std::string address = entry;
  int bits = -1;
  if (const size_t slash = address.find('/'); slash != std::string::npos) {
    const std::string digits = address.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), isDigit)) return false;
    bits = std::stoi(digits);
    address.resize(slash);
  }
  const size_t percent = address.find('%');
  const bool named = percent != std::string::npos;
  const std::string interface = named ? address.substr(percent + 1) : std::string();
  if (named) address.resize(percent);
  Key key;
  int most = 128;
  scope = 0;
  if (address.find(':') != std::string::npos) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    key = {bigEndian64(v6.s6_addr), bigEndian64(v6.s6_addr + 8)};
    if (named) {
      // Only a link-local address belongs to one interface.
      scope = interfaceIndex(interface);
      if (scope == 0 || !IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
    }
  } else {
    in_addr v4{};
    if (named || ::inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
    key = {0, kMappedMark | ntohl(v4.s_addr)};
    most = 32;
  }
  if (bits > most) return false;
  // An IPv4 entry covers its mapped addresses: 96 bits more.
  const int total = (bits < 0 ? most : bits) + (most == 32 ? kMappedBits : 0);
  const uint64_t highMask = total >= 64 ? kAllOnes : total == 0 ? 0 : kAllOnes << (64 - total);
  const uint64_t lowMask = total <= 64 ? 0 : total == 128 ? kAllOnes : kAllOnes << (128 - total);
  range = {{key.high & highMask, key.low & lowMask}, {key.high | ~highMask, key.low | ~lowMask}};
  return true;
}

PrefixSet::Read PrefixSet::read(std::string_view list) {
  PrefixSet set;
  size_t at = 0;
  while (at < list.size()) {
    if (isSeparator(list[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    const std::string entry(list.substr(at, end - at));
    at = end;
    Range range;
    uint32_t scope = 0;
    if (!readEntry(entry, range, scope)) return {std::nullopt, entry};
    if (scope == 0) {
      set.anyScope_.push_back(range);
      continue;
    }
    auto own =
        std::find_if(set.scoped_.begin(), set.scoped_.end(), [scope](const auto& pair) { return pair.first == scope; });
    if (own == set.scoped_.end()) own = set.scoped_.insert(set.scoped_.end(), {scope, {}});
    own->second.push_back(range);
  }
  merge(set.anyScope_);
  for (auto& [scope, ranges] : set.scoped_) merge(ranges);
  return {std::move(set), {}};
}

void PrefixSet::merge(Ranges& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  Ranges merged;
  for (const Range& range : ranges) {
    if (!merged.empty()) {
      Range& last = merged.back();
      // Overlapping, or following on without a gap: one range.
      const Key after = last.last.low == kAllOnes ? Key{last.last.high + 1, 0} : Key{last.last.high, last.last.low + 1};
      const bool atTheTop = last.last == Key{kAllOnes, kAllOnes};
      if (atTheTop || range.first <= after) {
        last.last = std::max(last.last, range.last);
        continue;
      }
    }
    merged.push_back(range);
  }
  ranges = std::move(merged);
}

bool PrefixSet::inRanges(const Ranges& ranges, const Key& key) {
  // The last range that starts at or before the key, by binary search.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), key,
                                [](const Key& wanted, const Range& range) { return wanted < range.first; });
  return after != ranges.begin() && key <= std::prev(after)->last;
}

PrefixSet::Key PrefixSet::keyOf(const Address& address) {
  if (address.isV4()) return {0, kMappedMark | ntohl(address.v4().sin_addr.s_addr)};
  const uint8_t* bytes = address.v6().sin6_addr.s6_addr;
  return {bigEndian64(bytes), bigEndian64(bytes + 8)};
}

bool PrefixSet::contains(const Address& address) const {
  if (!address.isV4() && !address.isV6()) return false;
  const Key key = keyOf(address);
  if (inRanges(anyScope_, key)) return true;
  const uint32_t scope = address.isV6() ? address.v6().sin6_scope_id : 0;
  if (scope == 0) return false;
  for (const auto& [own, ranges] : scoped_) {
    if (own == scope) return inRanges(ranges, key);
  }
  return false;
}

size_t PrefixSet::rangeCount() const {
  size_t count = anyScope_.size();
  for (const auto& [scope, ranges] : scoped_) count += ranges.size();
  return count;
}

}  // namespace brantlow::platform
