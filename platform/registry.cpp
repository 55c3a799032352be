#include "platform/registry.h"
#include "platform/unicode.h"

#include <cstring>
#include <optional>

namespace brantlow::platform {

struct RegistryKey {
  std::string file;
  std::string path;  // full key path, UTF-8
  bool writable = false;
  bool changed = false;
  RegDocument document;
};

namespace {

thread_local std::string t_failure;

long fail(long code, std::string text) {
  t_failure = std::move(text);
  return code;
}

std::string toUtf8(std::u16string_view text) { return utf16ToUtf8(text); }

// "HKEY_LOCAL_MACHINE\Software\..."; separators doubled or at the ends of the
// sub-key are dropped, as the platform takes them.
std::string fullPath(RegistryRoot root, std::u16string_view subKey) {
  std::string path = root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  std::string sub = toUtf8(subKey);
  size_t pos = 0;
  while (pos < sub.size()) {
    size_t end = sub.find('\\', pos);
    if (end == std::string::npos) end = sub.size();
    if (end > pos) path.append(1, '\\').append(sub, pos, end - pos);
    pos = end + 1;
  }
  return path;
}

long openKey(const std::string& file, RegistryRoot root, std::u16string_view subKey, bool writable, RegKey& key) {
  key = nullptr;
  auto opened = new RegistryKey;
  opened->file = file;
  opened->path = fullPath(root, subKey);
  opened->writable = writable;
  std::string failure;
  RegFileState state = loadRegFile(file, opened->document, failure);
  if (state == RegFileState::Unreadable) {
    delete opened;
    return fail(ERROR_ACCESS_DENIED, failure);
  }
  if (!writable && (state == RegFileState::Missing || !opened->document.hasKey(opened->path))) {
    delete opened;
    return fail(ERROR_FILE_NOT_FOUND, "no key " + file + ": " + toUtf8(subKey));
  }
  if (writable) opened->changed = opened->document.createKey(opened->path) || state == RegFileState::Missing;
  key = opened;
  return ERROR_SUCCESS;
}

// A value of the key itself, or of `subKey` below it.
long setValueIn(RegKey key, std::optional<std::u16string_view> subKey, std::u16string_view name,
                const RegValue& value) {
  if (key == nullptr) return fail(ERROR_INVALID_HANDLE, "no key");
  if (!key->writable) return fail(ERROR_ACCESS_DENIED, "key opened for reading");
  const std::string path = subKey ? key->path + "\\" + toUtf8(*subKey) : key->path;
  if (key->document.setValue(path, toUtf8(name), value)) key->changed = true;
  return ERROR_SUCCESS;
}

RegValue valueOf(uint32_t type, const void* data, uint32_t byteCount) {
  RegValue value;
  value.type = type;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (byteCount > 0) value.data.assign(bytes, bytes + byteCount);
  return value;
}

long find(RegKey key, std::u16string_view name, const RegValue*& value) {
  if (key == nullptr) return fail(ERROR_INVALID_HANDLE, "no key");
  value = key->document.value(key->path, toUtf8(name));
  return value != nullptr ? ERROR_SUCCESS : fail(ERROR_FILE_NOT_FOUND, "no value " + toUtf8(name));
}

}  // namespace

long regOpenKey(const std::string& registryFile, RegistryRoot root, std::u16string_view subKey, RegKey& key) {
  return openKey(registryFile, root, subKey, false, key);
}

long regCreateKey(const std::string& registryFile, RegistryRoot root, std::u16string_view subKey, RegKey& key) {
  return openKey(registryFile, root, subKey, true, key);
}

long regQueryValue(RegKey key, std::u16string_view name, uint32_t* type, void* data, uint32_t& byteCount) {
  const RegValue* value = nullptr;
  if (long result = find(key, name, value); result != ERROR_SUCCESS) return result;
  uint32_t size = static_cast<uint32_t>(value->data.size());
  if (type != nullptr) *type = value->type;
  bool fits = size <= byteCount;
  byteCount = size;
  if (data == nullptr) return ERROR_SUCCESS;
  if (!fits) return fail(ERROR_MORE_DATA, "value " + toUtf8(name) + " is larger than its buffer");
  if (size > 0) std::memcpy(data, value->data.data(), size);
  return ERROR_SUCCESS;
}

std::vector<std::string> regUnreadLines(RegKey key) {
  return key == nullptr ? std::vector<std::string>() : key->document.unreadLines(key->path);
}

long regQueryDword(RegKey key, std::u16string_view name, uint32_t& value) {
  const RegValue* stored = nullptr;
  if (long result = find(key, name, stored); result != ERROR_SUCCESS) return result;
  if (stored->type != REG_DWORD || stored->data.size() != 4) {
    return fail(ERROR_INVALID_DATA, "value " + toUtf8(name) + " is no REG_DWORD");
  }
  value = stored->number();
  return ERROR_SUCCESS;
}

long regQueryIntoDword(RegKey key, std::u16string_view name, uint32_t& value) {
  const RegValue* stored = nullptr;
  if (long result = find(key, name, stored); result != ERROR_SUCCESS) return result;
  if (stored->data.size() > 4) return fail(ERROR_MORE_DATA, "value " + toUtf8(name) + " is larger than a number");
  if (stored->data.empty()) return fail(ERROR_INVALID_DATA, "value " + toUtf8(name) + " is empty");
  value = stored->number();
  return ERROR_SUCCESS;
}

long regQueryIntoText(RegKey key, std::u16string_view name, size_t capacity, std::u16string& text) {
  const RegValue* stored = nullptr;
  if (long result = find(key, name, stored); result != ERROR_SUCCESS) return result;
  if (stored->data.size() > capacity * 2) {
    return fail(ERROR_MORE_DATA, "value " + toUtf8(name) + " is larger than its buffer");
  }
  std::u16string units = stored->units();
  text = units.substr(0, units.find(u'\0'));
  return ERROR_SUCCESS;
}

long regSetValue(RegKey key, std::u16string_view name, uint32_t type, const void* data, uint32_t byteCount) {
  return setValueIn(key, std::nullopt, name, valueOf(type, data, byteCount));
}

long regSetDword(RegKey key, std::u16string_view name, uint32_t value) {
  return setValueIn(key, std::nullopt, name, RegValue::dword(value));
}

long regSetText(RegKey key, std::u16string_view name, std::u16string_view text) {
  return setValueIn(key, std::nullopt, name, RegValue::text(text));
}

long regSetKeyDword(RegKey key, std::u16string_view subKey, std::u16string_view name, uint32_t value) {
  return setValueIn(key, subKey, name, RegValue::dword(value));
}

long regFlushKey(RegKey key) {
  if (key == nullptr) return fail(ERROR_INVALID_HANDLE, "no key");
  if (!key->changed) return ERROR_SUCCESS;
  std::string failure;
  if (!saveRegFile(key->file, key->document, failure)) return fail(ERROR_WRITE_FAULT, failure);
  key->changed = false;
  return ERROR_SUCCESS;
}

long regCloseKey(RegKey& key) {
  if (key == nullptr) return fail(ERROR_INVALID_HANDLE, "no key");
  long result = key->writable ? regFlushKey(key) : ERROR_SUCCESS;
  delete key;
  key = nullptr;
  return result;
}

const std::string& regFailureText() { return t_failure; }

}  // namespace brantlow::platform
