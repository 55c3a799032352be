#include <cstdint>
#include <limits>

#include "engine/text.h"
#include "platform/ascii.h"

namespace brantlow {

namespace {
unsigned char folded(unsigned char c) { return static_cast<unsigned char>(platform::foldCase(static_cast<char>(c))); }
}  // namespace

int compareNoCase(const char* first, const char* second) {
  const auto* a = reinterpret_cast<const unsigned char*>(first);
  const auto* b = reinterpret_cast<const unsigned char*>(second);
  for (;; ++a, ++b) {
    unsigned char x = folded(*a);
    unsigned char y = folded(*b);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
}

void widenText(const char* source, char16_t* destination) {
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  while (*s != 0) *destination++ = *s++;
  *destination = 0;
}

void narrowText(const char16_t* source, char* destination) {
  while (*source != 0) *destination++ = static_cast<char>(*source++ & 0xFF);
  *destination = 0;
}

int64_t parseValue(const char* text, size_t length) {
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < length && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace brantlow
