// A registry kept in a text file of the Windows .reg export format, with the
// few key operations of the original platform that the settings use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_document.h"

namespace brantlow::platform {

// Results, with the numbers of the original platform.
inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_INVALID_DATA = 13;
inline constexpr long ERROR_WRITE_FAULT = 29;
inline constexpr long ERROR_MORE_DATA = 234;

enum class RegistryRoot { LocalMachine, CurrentUser };

// An open key: the registry file as it was read, and what was set since.
struct RegistryKey;
using RegKey = RegistryKey*;

// Opens an existing key for reading; ERROR_FILE_NOT_FOUND when the file or
// the key is absent.
long regOpenKey(const std::string& registryFile, RegistryRoot root, std::u16string_view subKey, RegKey& key);
// Opens the key for writing, creating it and its path when missing (in the
// file once it is flushed). ERROR_ACCESS_DENIED when the file exists but
// could not be read: it is never overwritten then.
long regCreateKey(const std::string& registryFile, RegistryRoot root, std::u16string_view subKey, RegKey& key);

// Copies the value's bytes into `data` when they fit in `byteCount`, and sets
// `byteCount` to their size. ERROR_MORE_DATA when they do not fit, and
// ERROR_FILE_NOT_FOUND when the value is absent: `data` is untouched then.
// `type` and `data` may be null.
long regQueryValue(RegKey key, std::u16string_view name, uint32_t* type, void* data, uint32_t& byteCount);
// Creates or replaces the value (key opened for writing only).
long regSetValue(RegKey key, std::u16string_view name, uint32_t type, const void* data, uint32_t byteCount);

// Typed reads: the value untouched unless they succeed.
// A REG_DWORD of four bytes; ERROR_INVALID_DATA for any other value.
long regQueryDword(RegKey key, std::u16string_view name, uint32_t& value);
// Reads as a query that asks no type reads into storage of a fixed size,
// which is how the settings are read. A number: one to four bytes of any
// type, little-endian, the missing high bytes zero (ERROR_MORE_DATA for more
// bytes, ERROR_INVALID_DATA for none). A text: bytes of any type that fit in
// `capacity` UTF-16 units, up to the first null unit (ERROR_MORE_DATA for
// more bytes).
long regQueryIntoDword(RegKey key, std::u16string_view name, uint32_t& value);
long regQueryIntoText(RegKey key, std::u16string_view name, size_t capacity, std::u16string& text);

// The lines of the key's section that hold no value that could be read (the
// reads skip them), each as "line N: text".
std::vector<std::string> regUnreadLines(RegKey key);

// Typed writes: a REG_DWORD of four bytes, a REG_SZ with its terminator.
long regSetDword(RegKey key, std::u16string_view name, uint32_t value);
long regSetText(RegKey key, std::u16string_view name, std::u16string_view text);
// A REG_DWORD in `subKey` below the open key, created when missing; saved
// with the open key's own values in one write.
long regSetKeyDword(RegKey key, std::u16string_view subKey, std::u16string_view name, uint32_t value);

// Saves what was set to the file, atomically; ERROR_WRITE_FAULT when the file
// could not be written (it is then as it was). Nothing to do when unchanged.
long regFlushKey(RegKey key);
// Flushes a key opened for writing, then frees it; `key` becomes null.
long regCloseKey(RegKey& key);

// Why the last failed call on this thread failed, for a message.
const std::string& regFailureText();

}  // namespace brantlow::platform
