// The text routines of requests: the wire's 8-bit texts compared, widened,
// narrowed and read as numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantlow {

// Compares two terminated texts, folding ASCII a to z only.
int compareNoCase(const char* first, const char* second);
// Each byte to the 16-bit unit of the same value, and back, keeping the low
// 8 bits of each unit; both stop at the terminator and write one.
void widenText(const char* source, char16_t* destination);
void narrowText(const char16_t* source, char* destination);
// As atoi reads: white space, a sign, digits up to the first other byte.
// Saturates instead of overflowing.
int64_t parseValue(const char* text, size_t length);

}  // namespace brantlow
