// The run log for support: %TEMP%\obupdate.log, UTF-8, appended to by every
// run; a log over 1 MiB at the start of a run becomes obupdate.log.1 (the
// older one goes) and a new one is begun, also when that rename fails. Writing
// it never changes what the run does: a log that can't be opened or written is
// silently skipped.
#pragma once

#include <string>

namespace runlog {

constexpr char kFileName[] = "obupdate.log";
constexpr unsigned long long kRotateBytes = 1 << 20;

// Opens the log in `temp_folder` (ending with a backslash) and writes the
// run's header: local date and time, the program's version, the process id,
// the ANSI code page.
void Open(const std::string& temp_folder);

// Appends one line (UTF-8), stamped with the
// milliseconds since Open. Safe from any thread.
void Write(const std::string& line);

// Milliseconds since Open.
unsigned long long ElapsedMs();

// For lines that say how long a phase took, finer than the stamps: a reading
// of the performance counter, and the milliseconds since one ("1.25 ms").
long long Counter();
std::string MsSince(long long counter);

void Close();

}  // namespace runlog
