// The run log for support: %TEMP%\obupdate.log, UTF-8, appended to by every
// run; a log over 1 MiB at the start of a run becomes obupdate.log.1 (the
// older one goes) and a new one is begun, or is begun afresh when the older
// one can't be replaced. Writing it never changes what the
// run does: a log that can't be opened or written is silently skipped.
#pragma once

#include <string>

namespace runlog {

constexpr char kFileName[] = "obupdate.log";
constexpr unsigned long long kRotateBytes = 1 << 20;

// Opens the log in `temp_folder` (ending with a backslash) and writes the
// run's header: local date and time, the program's version, the process id.
void Open(const std::string& temp_folder);

// Appends one line (text in the process code page), stamped with the
// milliseconds since Open. Safe from any thread.
void Write(const std::string& line);

// Milliseconds since Open.
unsigned long long ElapsedMs();

void Close();

}  // namespace runlog
