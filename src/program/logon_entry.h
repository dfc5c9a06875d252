// The logon entry: while an install is in flight, a value under HKCU's Run key
// starts the updater at the user's next logon, so that an install cut off for
// good (a power cut, a forced shutdown, a crash) is put right without waiting
// for Orbelin, which may not start at all from a half-installed folder.
//   value  "Orbelin update (finishing)" under
//          HKCU\Software\Microsoft\Windows\CurrentVersion\Run: the quoted
//          copy's path and the quoted Orbelin exe path, as Orbelin starts us.
//          Run, not RunOnce: a RunOnce value is deleted before its command
//          runs, so a second cut would lose it.
//   copy   %TEMP%\obupdate.finishing.exe, a copy of the running updater. The
//          update may replace the updater in the install folder or rename it
//          aside, and the install folder may be shared by two accounts: the
//          user's own TEMP holds one that is there whatever the cut left,
//          in a folder only that user can write.
// Both are written right before the install folder's first change, and go at
// the end of the run that finds the install whole (install.h:
// InstallInFlight). A run whose exe is the copy is a logon run; it can't
// delete the exe it runs from, so its copy goes with the next run that finds
// no value naming it.
#pragma once

#include <string>

namespace logon_entry {

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kValueName[] = "Orbelin update (finishing)";
constexpr char kCopyName[] = "obupdate.finishing.exe";

// Whether this run was started by the entry: its own exe is the copy.
bool StartedAtLogon();
// Right before the install's first change: the copy in `temp_folder` (ending
// with a backslash) made afresh unless this run is it, then the value naming
// it and `app_path`. What fails is logged, and never stops the install.
void Add(const std::string& temp_folder, const std::string& app_path);
// At the end of a run: the value removed once no install of `install_folder`
// is in flight (none configured: none is), and the copy with it unless this
// run is it.
void RemoveOnceWhole(const std::string& temp_folder, const std::string& install_folder);

}  // namespace logon_entry
