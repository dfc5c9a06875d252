// Process and per-user settings utilities used by the update sequence.
#pragma once

#include <string>

namespace utils {

// Terminates (exit code 0) every other process whose executable's base name
// equals `image_name`, ASCII letters compared without case. True when at
// least one termination succeeded. Our own process is never touched.
bool KillProcessesByName(const std::string& image_name);

// True when another process whose executable's base name equals `image_name` runs.
bool IsProcessRunning(const std::string& image_name);

// %TEMP% followed by one backslash; "\" when TEMP is unset or empty.
std::string GetTempFolder();

// Text value `value_name` of HKCU\`key` ("" for a missing key, value or empty
// value); the key is created first when `create` is true. Throws
// platform::RegistryError for a value that is not text.
std::string ReadUserRegString(const std::string& key, const std::string& value_name, bool create);

// Deletes value `value_name` of HKCU\`key`; never creates the key, never reports.
void DeleteUserRegValue(const std::string& key, const std::string& value_name);

}  // namespace utils
