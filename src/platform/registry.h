// A small owner of one open registry key: calls that return the API's status,
// and a text read whose rules the program relies on. Names and text are UTF-8.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/scoped.h"

namespace platform {

// Raised for registry data that can't be taken as text; what() is the message
// shown to the user, e.g. "Invalid data type for 'lumsett_start_after_update'".
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegKey {
 public:
  RegKey() = default;
  // Opens (or, with `create`, creates) `subkey` of `root`; returns the API status.
  LONG Open(HKEY root, const std::string& subkey, bool create, REGSAM access = KEY_ALL_ACCESS);
  bool Valid() const { return key_.valid(); }
  HKEY Handle() const { return key_.get(); }

  // The value as text: "" when the key isn't open, the value is missing or its
  // size is zero; REG_SZ and REG_EXPAND_SZ (unexpanded) are accepted and cut at
  // the first NUL; any other type throws RegistryError "Invalid data type for
  // '<name>'", a read that fails once the size is known "Failed to get data
  // for '<name>'".
  std::string ReadString(const std::string& name) const;
  LONG DeleteValue(const std::string& name) const;
  LONG WriteString(const std::string& name, const std::string& value) const;  // as REG_SZ

 private:
  ScopedRegKey key_;
};

// Reads `ident` of the subkey `section` of `root`\`key`, the way an ini-file
// view of the registry does: `key` is created when missing, `section` never;
// `fallback` when the subkey or the value is missing (or `key` can't be
// opened); an existing value follows the rules of RegKey::ReadString.
std::string ReadRegIniString(HKEY root, const std::string& key, const std::string& section,
                             const std::string& ident, const std::string& fallback);

}  // namespace platform
