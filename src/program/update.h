// The update sequence: everything obupdate.exe does, from start to end.
#pragma once

#include <string>

#include "program/exit_codes.h"

namespace update {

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
