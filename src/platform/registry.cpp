#include "platform/registry.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace platform {

LONG RegKey::Open(HKEY root, const std::string& subkey, bool create, REGSAM access) {
  key_.reset();
  const std::wstring wide_subkey = Utf8ToWide(subkey);
  // Take over only a key the call reports as opened.
  HKEY opened = nullptr;
  const LONG status = create ? ::RegCreateKeyExW(root, wide_subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 access, nullptr, &opened, nullptr)
                             : ::RegOpenKeyExW(root, wide_subkey.c_str(), 0, access, &opened);
  if (status == ERROR_SUCCESS) key_.reset(opened);
  return status;
}

std::string RegKey::ReadString(const std::string& name) const {
  if (!Valid()) return {};
  const std::wstring wide_name = Utf8ToWide(name);
  DWORD size = 0;
  if (::RegQueryValueExW(key_.get(), wide_name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size == 0)
    return {};

  std::vector<wchar_t> data;
  DWORD type = REG_NONE;
  LONG status = ERROR_MORE_DATA;
  // The value may grow between the size query and the read: read again with the new size.
  while (status == ERROR_MORE_DATA) {
    const size_t chars = (size + sizeof(wchar_t) - 1) / sizeof(wchar_t);  // data of another type may be odd-sized
    data.resize(chars > data.size() ? chars : data.size() * 2);
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(key_.get(), wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &size);
  }
  if (status != ERROR_SUCCESS) throw RegistryError("Failed to get data for '" + name + "'");
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw RegistryError("Invalid data type for '" + name + "'");

  // Only the characters the read reported: stored text need not end with a NUL.
  const auto end = data.begin() + std::min<size_t>(size / sizeof(wchar_t), data.size());
  return WideToUtf8(std::wstring(data.begin(), std::find(data.begin(), end, L'\0')));
}

LONG RegKey::DeleteValue(const std::string& name) const {
  if (!Valid()) return ERROR_INVALID_HANDLE;
  return ::RegDeleteValueW(key_.get(), Utf8ToWide(name).c_str());
}

LONG RegKey::WriteString(const std::string& name, const std::string& value) const {
  if (!Valid()) return ERROR_INVALID_HANDLE;
  const std::wstring data = Utf8ToWide(value);
  return ::RegSetValueExW(key_.get(), Utf8ToWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

std::string ReadRegIniString(HKEY root, const std::string& key, const std::string& section,
                             const std::string& ident, const std::string& fallback) {
  RegKey base;
  if (base.Open(root, key, true) != ERROR_SUCCESS) return fallback;
  RegKey sub;
  if (sub.Open(base.Handle(), section, false) != ERROR_SUCCESS) return fallback;
  if (::RegQueryValueExW(sub.Handle(), Utf8ToWide(ident).c_str(), nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return fallback;
  return sub.ReadString(ident);
}

}  // namespace platform
