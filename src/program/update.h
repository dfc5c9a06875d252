// The update sequence: everything obupdate.exe does, from start to end.
#pragma once

#include <string>

namespace update {

// Exit codes of obupdate.exe.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;         // an error ended the run (its message was shown)
constexpr int kExitNotInstalled = 2;  // the update was not installed; the previous version is kept
// Not installed, and the previous version is not yet restored: run again.
constexpr int kExitNotRestored = 3;

// The install folder, ending with one backslash; "" when none is configured.
extern std::string InstallFolder;

// The stored install-folder value with one trailing backslash and every pair
// of backslashes after a leading "\\" (network and "\\?\" paths) collapsed;
// "" for an empty value.
std::string NormalizeInstallFolder(const std::string& stored);

// Runs the whole sequence for the requesting application `app_path` (the
// first command-line argument, UTF-8). Returns the process exit code.
int RunProgram(const std::string& app_path);

}  // namespace update
