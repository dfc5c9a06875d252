// Helpers for tests that run against the real system under Wine: folders,
// files, processes and HKCU values. Text is UTF-8; files and processes go
// through the wide calls, file paths with the \\?\ prefix, so no length limit
// applies to them.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped.h"

namespace testsupport {

// Where Orbelin and the updater meet, as the tests lay it out: HKCU keys and
// values, and the names the updater finds or writes.
constexpr char kBrannockKey[] = "Software\\Brannock";
constexpr char kInstallFolderValue[] = "OrbelinPath";  // in kBrannockKey
constexpr char kRequestKey[] = "Software\\Brannock\\OrbelinX2\\Orbelin";  // the lumsett_* requests
// Wine's shell copies "User Shell Folders" over "Shell Folders": set both.
constexpr char kShellFoldersKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char kUserShellFoldersKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kStagingFolderName[] = "obupdate_temp";  // in TEMP
constexpr char kRunLogName[] = "obupdate.log";          // in TEMP
constexpr char kRollbackFolderName[] = "obupdate_rollback";  // in the install folder

// Path of the running test program, and its folder with a trailing
// backslash. obupdate.exe and fakeapp<bits>.exe are built into the same folder.
std::string ExePath();
// The environment variable `name` of this process, whatever its length; "" when unset.
std::string Environment(const char* name);
std::string ExeDir();

enum class Arch { x86, x64 };
constexpr Arch kOwnArch = sizeof(void*) == 8 ? Arch::x64 : Arch::x86;

// The updater under test: the one named by OBTEST_OBUPDATE (the shipped
// 32-bit exe, say), else the one built beside the test program.
std::string ObupdatePath();
// The stand-in application of that bitness: OBTEST_FAKEAPP32 or
// OBTEST_FAKEAPP64, else fakeapp32.exe or fakeapp64.exe beside the test program.
std::string FakeAppPath(Arch arch = kOwnArch);

// A fresh folder under C:\obtests, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Without a trailing backslash.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "\\" + relative; }

 private:
  std::string path_;
};

// `path` made absolute and given the \\?\ (or \\?\UNC\) prefix, for the wide file calls.
std::wstring LongPath(const std::string& path);

// Holds a file open without sharing it, as another program can.
platform::ScopedHandle HoldFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);  // creates missing folders
bool Copy(const std::string& from, const std::string& to);  // replaces `to`
std::string ReadFile(const std::string& path);                         // "" when missing
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);  // a link in it is removed, never followed
// Relative path -> content of everything below `dir`: "<dir>" for a folder,
// size and hash for a file over 64 bytes, "[ro]" appended for a read-only one.
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const std::string& dir);
// The same entries without reading a file: "<dir>" for a folder, "" for a file.
// For the loops that only need the names: reading thousands of files under
// Wine costs seconds.
Tree Listing(const std::string& dir);
std::string Describe(const Tree& tree);  // one line per entry, for failure messages

using EnvChanges = std::vector<std::pair<std::string, std::string>>;  // an empty value removes the variable

struct Process {
  platform::ScopedHandle handle;
  DWORD pid = 0;
};

// Starts `exe` with the command line `"exe" args`, in `cwd` (inherited when
// empty), with the test's environment changed by `env`.
Process StartProcess(const std::string& exe, const std::string& args, const std::string& cwd = "",
                     const EnvChanges& env = {});
// The exit code, or STILL_ACTIVE when it didn't end within `timeout_ms`.
DWORD WaitForExit(HANDLE process, DWORD timeout_ms);
bool IsProcessAlive(DWORD pid);
void KillProcess(DWORD pid);

// One line a fakeapp instance wrote when it started.
struct FakeAppStart {
  DWORD pid = 0;
  std::string cwd;   // current directory at start
  std::string exe;   // its own module path
  std::string args;  // its full command line
  unsigned long long qpc = 0;  // QueryPerformanceCounter when it began
};
// Environment variable naming the log the fakeapps append its start lines to.
constexpr const char kFakeAppLogVar[] = "OBTEST_FAKEAPP_LOG";
std::vector<FakeAppStart> ReadFakeAppLog(const std::string& log_path);

// The starts logged to `log_path` after the first `known` ones, waiting a
// moment (up to 5 s) for `expected` of them: a program just started needs it.
std::vector<FakeAppStart> StartsAfter(const std::string& log_path, size_t known, size_t expected = 1);

// Copies the stand-in of bitness `arch` to `exe_path` (a chosen image name)
// and starts it; returns once it has logged its start to `log_path`, so a
// process scan can see it.
Process StartFakeApp(const std::string& exe_path, const std::string& log_path, Arch arch = kOwnArch);

// Kills every process listed in a fakeapp log that is still running.
void KillLoggedFakeApps(const std::string& log_path);

// A message box (dialog class #32770) of a process, as read before OK was pressed.
struct MessageBoxSeen {
  bool shown = false;
  bool topmost = false;
  std::string caption;
  std::string text;  // its static texts, one after the other
};
// Waits for a message box of process `pid` while `process` runs, at most
// `timeout_ms`, reads it, calls `while_shown` and presses OK.
MessageBoxSeen DismissMessageBox(HANDLE process, DWORD pid, DWORD timeout_ms = 30000,
                                 const std::function<void()>& while_shown = {});

// HKEY_CURRENT_USER values.
void SetRegValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size);
void SetRegString(const std::string& key, const std::string& name, const std::string& value,
                  DWORD type = REG_SZ);
void SetRegDword(const std::string& key, const std::string& name, DWORD value);
bool RegKeyExists(const std::string& key);
bool RegValueExists(const std::string& key, const std::string& name);
// The raw string data (including any embedded NULs, without the final one), "" when missing.
std::string RegStringRaw(const std::string& key, const std::string& name);
void DeleteRegTree(const std::string& key);

// Remembers a HKCU value and puts it back (or removes it, when there was
// none) at the end of the scope, whatever the test changed meanwhile.
class ScopedRegOverride {
 public:
  ScopedRegOverride(std::string key, std::string name);
  ~ScopedRegOverride();
  ScopedRegOverride(const ScopedRegOverride&) = delete;
  ScopedRegOverride& operator=(const ScopedRegOverride&) = delete;
  // Removes the value now.
  void Delete() const;

 private:
  std::string key_, name_;
  DWORD type_ = REG_NONE;
  std::string data_;
  bool existed_ = false;
};

}  // namespace testsupport
