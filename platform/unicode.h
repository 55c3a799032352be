// UTF-8 and UTF-16, as the settings, the registry file and the screen need
// them. Nothing here ever fails: any bytes and any units convert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brantlow::platform {

void appendUtf8(std::string& out, uint32_t codePoint);
// A lone surrogate becomes U+FFFD; `lossless` tells whether one did.
std::string utf16ToUtf8(std::u16string_view text, bool* lossless = nullptr);
// A byte that is not part of valid UTF-8 stands for the character of the same
// value, so that any file name or file can be read.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 as the registry and its files keep it: each unit in two bytes, the
// low one first. An odd byte at the end is no unit and is dropped.
std::u16string utf16FromLittleEndian(std::string_view bytes);
std::string utf16ToLittleEndian(std::u16string_view text);

}  // namespace brantlow::platform
