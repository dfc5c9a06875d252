#include "platform/registry.h"

#include <algorithm>
#include <vector>

namespace platform {

LONG RegKey::Open(HKEY root, const std::string& subkey, bool create, REGSAM access) {
  key_.reset();
  // Take over only a key the call reports as opened.
  HKEY opened = nullptr;
  const LONG status = create ? ::RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                                 nullptr, &opened, nullptr)
                             : ::RegOpenKeyExA(root, subkey.c_str(), 0, access, &opened);
  if (status == ERROR_SUCCESS) key_.reset(opened);
  return status;
}

std::string RegKey::ReadString(const std::string& name) const {
  if (!Valid()) return {};
  DWORD size = 0;
  if (::RegQueryValueExA(key_.get(), name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return {};

  std::vector<char> data;
  DWORD type = REG_NONE;
  LONG status = ERROR_MORE_DATA;
  // The value may grow between the size query and the read: read again with the new size.
  while (status == ERROR_MORE_DATA) {
    data.resize(size > data.size() ? size : data.size() * 2);
    size = static_cast<DWORD>(data.size());
    status = ::RegQueryValueExA(key_.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  if (status != ERROR_SUCCESS) throw RegistryError("Failed to get data for '" + name + "'");
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw RegistryError("Invalid data type for '" + name + "'");

  // Only the bytes the read reported: stored text need not end with a NUL.
  const auto end = data.begin() + std::min<size_t>(size, data.size());
  return std::string(data.begin(), std::find(data.begin(), end, '\0'));
}

LONG RegKey::DeleteValue(const std::string& name) const {
  if (!Valid()) return ERROR_INVALID_HANDLE;
  return ::RegDeleteValueA(key_.get(), name.c_str());
}

std::string ReadRegIniString(HKEY root, const std::string& key, const std::string& section,
                             const std::string& ident, const std::string& fallback) {
  RegKey base;
  if (base.Open(root, key, true) != ERROR_SUCCESS) return fallback;
  RegKey sub;
  if (sub.Open(base.Handle(), section, false) != ERROR_SUCCESS) return fallback;
  if (::RegQueryValueExA(sub.Handle(), ident.c_str(), nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return fallback;
  return sub.ReadString(ident);
}

}  // namespace platform
