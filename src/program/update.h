// The update sequence: everything obupdate.exe does, from start to end.
#pragma once

#include <string>

namespace update {

// Runs the whole sequence for the requesting application `app_path` (the
// first command-line argument). Returns the process exit code: 0 after the
// full sequence, 1 when an error ended it (after its message was shown).
int RunProgram(const std::string& app_path);

}  // namespace update
