// Process and per-user settings utilities used by the update sequence. Names,
// paths and values are UTF-8 (see platform/text.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/scoped.h"

namespace utils {

// Terminates (exit code 0) every other process whose executable's base name
// equals `image_name`, ASCII letters compared without case. True when at
// least one termination succeeded. Our own process is never touched.
bool KillProcessesByName(const std::string& image_name);

// What one scan did to the processes of an image name: those whose
// termination succeeded, to wait on (TerminateProcess returns before a
// process is gone), and how many it found, ended or not.
struct Terminated {
  std::vector<platform::ScopedHandle> ended;
  std::size_t found = 0;
};
// Like KillProcessesByName, in one scan.
Terminated TerminateProcessesByName(const std::string& image_name);

// True when another process whose executable's base name equals `image_name` runs.
bool IsProcessRunning(const std::string& image_name);

// `path` as this process must name it to reach the file a 64-bit process
// would: a 32-bit process on 64-bit Windows sees SysWOW64 under the name of
// the system folder, and reaches the real one as Windows\Sysnative. Any
// other path is returned as it is.
std::string NativeSystemPath(const std::string& path);

// The full path of this process's own exe, as it was started.
std::string OwnExePath();

// %TEMP% followed by one backslash; "\" when TEMP is unset or empty.
std::string GetTempFolder();

// Text value `value_name` of HKCU\`key` ("" for a missing key, value or empty
// value); the key is created first when `create` is true. Throws
// platform::RegistryError for a value that is not text.
std::string ReadUserRegString(const std::string& key, const std::string& value_name, bool create);

// Writes text value `value_name` of HKCU\`key`, creating the key; the API's status.
long WriteUserRegString(const std::string& key, const std::string& value_name, const std::string& value);

// Deletes value `value_name` of HKCU\`key`; never creates the key, never reports.
void DeleteUserRegValue(const std::string& key, const std::string& value_name);

}  // namespace utils
