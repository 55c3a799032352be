// A set of IPv4 and IPv6 prefixes read from a list once, and asked of an
// address in a few comparisons however long the list was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/address.h"

namespace brantlow::platform {

class PrefixSet {
 public:
  // What reading a list gave: the set, or the first entry that is no
  // address or prefix.
  struct Read;
  // Addresses and prefixes separated by commas or blanks, as in
  // "192.168.1.0/24, fd00::/8, 10.0.0.7". An IPv4 entry also matches the
  // same address mapped into IPv6 (::ffff:a.b.c.d). A link-local IPv6 entry
  // may name its interface (fe80::/64%eth0 is written fe80::%eth0/64): it
  // then matches that interface's addresses alone, and without one, any
  // interface's. Bits beyond a prefix's length are ignored. A list of no
  // entries is an empty set.
  static Read read(std::string_view list);

  bool contains(const Address& address) const;
  // The ranges the entries came to, once overlapping ones were merged.
  size_t rangeCount() const;

 private:
  struct Key {
    uint64_t high = 0;
    uint64_t low = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Range {
    Key first;
    Key last;
  };
  using Ranges = std::vector<Range>;
  // One entry of the list; false when it is no address or prefix.
  static bool readEntry(const std::string& entry, Range& range, uint32_t& scope);
  static void merge(Ranges& ranges);
  static bool inRanges(const Ranges& ranges, const Key& key);
  static Key keyOf(const Address& address);

  Ranges anyScope_;
  // Those that name an interface, by its index.
  std::vector<std::pair<uint32_t, Ranges>> scoped_;
};

struct PrefixSet::Read {
  std::optional<PrefixSet> set;
  std::string badEntry;  // when there is no set
};

}  // namespace brantlow::platform
