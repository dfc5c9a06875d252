/*
 * Gives tests their scratch folders, file and registry access, child processes and a way to read
 * what those processes did. Paths go through LongPath before most file calls, so long names and
 * odd last names work alike for writing, reading and removal. Folder walks share one enumerator,
 * which serves both the snapshots that tests compare and the recursive removal behind TempDir.
 * Started programs are observed from outside, by polling a log file or the desktop's windows until
 * a time limit. Many helpers report trouble as a test failure or an empty result, so a caller that
 * must tell "missing" from "empty" has to ask separately.
 */
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <sstream>

#include "links.h"
#include "platform/text.h"

namespace testsupport {
namespace {

// Snapshot's name for a file: size and hash past 64 bytes, "[ro]" when read-only.
std::string FileEntry(const std::string& content, DWORD attributes) {
  // Content of up to 64 bytes appears as it is; 65 bytes become "65 bytes #" and the hash. The
  // hash is only good for comparing snapshots within one run, as std::hash promises no fixed
  // values between runs.
  std::string text = content.size() > 64
                         ? std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content))
                         : content;
  return text + ((attributes & FILE_ATTRIBUTE_READONLY) ? "[ro]" : "");
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Calls `on_entry(name, attributes)` for every entry of `dir` but "." and "..".
template <typename OnEntry>
void ForEachEntry(const std::string& dir, OnEntry on_entry) {
  WIN32_FIND_DATAW data;
  // A folder that is missing or can't be listed gives no calls at all. FindFirstFileW already
  // delivers the first entry, hence the do-while.
  platform::ScopedFindHandle find(::FindFirstFileW(LongPath(dir + "\\*").c_str(), &data));
  if (!find) return;
  do {
    const std::string name = platform::WideToUtf8(data.cFileName);
    if (name != "." && name != "..") on_entry(name, data.dwFileAttributes);
  } while (::FindNextFileW(find.get(), &data));
}

void SnapshotInto(const std::string& dir, const std::string& prefix, bool read_files, Tree* tree) {
  // Keys are relative to the starting folder, and folders end in a backslash: "data\" maps to
  // "<dir>" and "data\a.txt" to the file's entry. An empty folder thus still shows up in a
  // comparison.
  ForEachEntry(dir, [&](const std::string& name, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*tree)[prefix + name + "\\"] = "<dir>";
      SnapshotInto(dir + "\\" + name, prefix + name + "\\", read_files, tree);
    } else if (read_files) {
      // Large files by size and hash, so that a failure message stays readable.
      (*tree)[prefix + name] = FileEntry(ReadFile(dir + "\\" + name), attributes);
    } else {
      (*tree)[prefix + name] = "";
    }
  });
}

// The environment block of this process with `changes` applied.
// The environment block of this process with `changes` applied (UTF-16, for CREATE_UNICODE_ENVIRONMENT).
std::wstring BuildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a row of zero-terminated strings closed by an empty one, so a step of length + 1
  // reaches the next variable.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.push_back(platform::WideToUtf8(p));
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    // The "=" is part of the comparison, so a change to PATH leaves PATHEXT alone. Case is
    // ignored, as Windows does with variable names.
    const std::string upper = platform::AsciiUpperCase(name + "=");
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&](const std::string& v) {
                                return platform::AsciiUpperCase(v.substr(0, upper.size())) == upper;
                              }),
               vars.end());
    // An empty value means removal: the old entry is gone by now and no new one takes its place.
    if (!value.empty()) vars.push_back(name + "=" + value);
  }
  std::wstring env;
  for (const auto& v : vars) env += platform::Utf8ToWide(v) + L'\0';
  // The extra zero closes the block; without it the system would read on past the last variable.
  env += L'\0';
  return env;
}

// A variable set to nothing counts as unset, because Environment gives an empty string for both.
std::string EnvironmentOr(const char* name, const std::string& fallback) {
  const std::string value = Environment(name);
  return value.empty() ? fallback : value;
}

// Errors aren't reported here; callers test whether the key they get is valid.
platform::ScopedRegKey OpenKey(const std::string& key, REGSAM access) {
  platform::ScopedRegKey hkey;
  ::RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, access, hkey.receive());
  return hkey;
}

// Carries the wanted process in and the window out through the LPARAM of EnumWindows, where
// `found` stays null when no window matches.
struct BoxSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindDialogOfProcess(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  char class_name[64] = {};
  ::GetClassNameA(window, class_name, sizeof(class_name));
  // "#32770" is the system's window class for dialogs, message boxes included. Returning FALSE
  // stops the enumeration at the first match.
  if (pid == search->pid && ::IsWindowVisible(window) && std::string(class_name) == "#32770") {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK CollectStaticText(HWND window, LPARAM param) {
  char class_name[64] = {};
  ::GetClassNameA(window, class_name, sizeof(class_name));
  // Text is appended, so the static controls of one box run together in the order they are
  // enumerated.
  if (platform::AsciiUpperCase(class_name) == "STATIC") {
    wchar_t text[4096] = {};
    ::GetWindowTextW(window, text, 4096);
    *reinterpret_cast<std::string*>(param) += platform::WideToUtf8(text);
  }
  return TRUE;
}

}  // namespace

std::wstring LongPath(const std::string& path) {
  const std::wstring wide = platform::Utf8ToWide(path);
  if (wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  // \\?\ turns off the system's own clean-up of the path: do it first, for the
  // folder part only, so that a last name with a trailing dot or space, or a
  // device name, stays as it is.
  const size_t slash = wide.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? L"." : wide.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
  std::wstring full(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success n leaves out the terminator; when the buffer is too small n is the size needed, so
  // n >= size also means failure. The path then goes on without a prefix.
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  // A bare name is resolved against ".", which gives the current folder without a closing
  // backslash, such as "C:\work".
  if (full.back() != L'\\') full += L'\\';
  full += name;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string ExePath() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return platform::WideToUtf8(std::wstring(path, n));
}
// Callers append a file name straight to this, so it has to end in a backslash.
std::string ExeDir() { return platform::ExtractFilePath(ExePath()); }
std::string Environment(const char* name) {
  const std::wstring wide_name = platform::Utf8ToWide(name);
  // The size query counts the terminator and the second call doesn't: "abc" gives 4, then 3, and
  // the resize drops the spare character. An unset variable gives 0.
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return platform::WideToUtf8(value);
}

std::string ObupdatePath() { return EnvironmentOr("OBTEST_OBUPDATE", ExeDir() + "obupdate.exe"); }
std::string FakeAppPath(Arch arch) {
  // The name serves twice: fakeapp32 is looked up as OBTEST_FAKEAPP32 and falls back to
  // fakeapp32.exe beside the test program.
  const std::string name = arch == Arch::x86 ? "fakeapp32" : "fakeapp64";
  return EnvironmentOr(("OBTEST_" + platform::AsciiUpperCase(name)).c_str(), ExeDir() + name + ".exe");
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  MakeDirs("C:\\obtests");
  // The process id keeps test programs running side by side apart, and the counter does so for
  // folders within one. Ids are reused, so a folder of the same name may be left from an earlier
  // run and is removed first.
  path_ = "C:\\obtests\\t" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++counter);
  RemoveTree(path_);
  MakeDirs(path_);
}

// Removal ignores errors, so processes and handles that use the folder must be gone before this
// runs, or parts of it stay.
TempDir::~TempDir() { RemoveTree(path_); }

// Creates missing parent folders and replaces an existing file. A failed ASSERT only leaves this
// function; the calling test goes on, marked as failed.
void WriteFile(const std::string& path, const std::string& content) {
  MakeDirs(platform::ExtractFilePath(path));
  platform::ScopedHandle file(::CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << "cannot create " << path << " (error " << ::GetLastError() << ")";
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
}

// Share mode 0 makes other attempts to open the file for reading, writing or deletion fail for as
// long as the returned handle lives. The file must exist; otherwise the handle is invalid and the
// caller has to check it.
platform::ScopedHandle HoldFile(const std::string& path) {
  return platform::ScopedHandle(
      ::CreateFileW(LongPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A file that can't be opened reads as empty. Sharing write access allows reading a log that
// another process still has open for writing.
std::string ReadFile(const std::string& path) {
  platform::ScopedHandle file(::CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string content;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) content.append(buffer, read);
  return content;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeDirs(const std::string& path) {
  std::string dir = path;
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  // Ends the recursion at an existing folder or a bare drive. For "C:\a\b" with nothing there yet,
  // it goes up to "C:\a" and then "C:", and creates the folders on the way back, parents first.
  if (dir.empty() || DirExists(dir) || (dir.size() == 2 && dir[1] == ':')) return;
  MakeDirs(platform::ExtractFilePath(dir));
  ::CreateDirectoryW(LongPath(dir).c_str(), nullptr);
}

void RemoveTree(const std::string& path) {
  // "C:\" has three characters, so the shortest path accepted is one like "C:\a".
  if (path.size() < 4) return;  // never a drive root
  const std::wstring long_path = LongPath(path);
  const DWORD attributes = ::GetFileAttributesW(long_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Must come before the folder test: a folder link carries both attributes, and walking into it
  // would delete the files of its target.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    RemoveLink(path);  // never what it points to
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Only a read-only file refuses to go (under Wine each call here opens the file).
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(long_path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(long_path.c_str());
    return;
  }
  // RemoveDirectoryW takes only an empty folder, so the contents go first.
  ForEachEntry(path, [&](const std::string& name, DWORD) { RemoveTree(path + "\\" + name); });
  RemoveHiddenLinks(path);  // a link whose target went first
  ::RemoveDirectoryW(long_path.c_str());
}

bool Copy(const std::string& from, const std::string& to) {
  // FALSE lets the copy replace an existing file.
  return ::CopyFileW(LongPath(from).c_str(), LongPath(to).c_str(), FALSE) != FALSE;
}

Tree Snapshot(const std::string& dir) {
  Tree tree;
  SnapshotInto(dir, "", true, &tree);
  return tree;
}

// Opens no file, so it also works while files are held with share mode 0, which Snapshot would
// show as empty.
Tree Listing(const std::string& dir) {
  Tree tree;
  SnapshotInto(dir, "", false, &tree);
  return tree;
}

std::string Describe(const Tree& tree) {
  std::string text;
  for (const auto& [path, content] : tree) text += "  " + path + " = " + content.substr(0, 40) + "\n";
  return text;
}

Process StartProcess(const std::string& exe, const std::string& args, const std::string& cwd, const EnvChanges& env) {
  const std::wstring application = platform::Utf8ToWide(exe);
  // The quotes keep a path with spaces together as the first argument. The string isn't const
  // because CreateProcessW may write into its buffer.
  std::wstring command_line = platform::Utf8ToWide("\"" + exe + "\"" + (args.empty() ? "" : " " + args));
  std::wstring environment = BuildEnvironment(env);
  const std::wstring directory = platform::Utf8ToWide(cwd);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  Process process;
  // Wine fails a start now and then with an internal error when the machine
  // is loaded (the new process didn't report in time); a second try starts it.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // An empty `cwd` passes null, which starts the child in this process's current folder. FALSE
    // keeps this process's handles from being inherited.
    if (::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), cwd.empty() ? nullptr : directory.c_str(), &startup, &info)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = ::GetLastError();
    // Only the internal error is worth another try; others, such as a missing file, would come
    // back the same.
    if (error != ERROR_INTERNAL_ERROR) break;
    ::Sleep(200);
  }
  if (error != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot start " << exe << " (error " << error << ")";
    return process;
  }
  ::CloseHandle(info.hThread);
  // The returned object owns the process handle. While a handle is open Windows doesn't give the
  // id to another process, so `pid` keeps meaning this one.
  process.handle.reset(info.hProcess);
  process.pid = info.dwProcessId;
  return process;
}

DWORD WaitForExit(HANDLE process, DWORD timeout_ms) {
  // A timeout or a failed wait gives STILL_ACTIVE; the process is left running.
  if (::WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process, &code);
  return code;
}

bool IsProcessAlive(DWORD pid) {
  platform::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  // Opening isn't proof of life, since an ended process can still be opened while someone holds a
  // handle to it. A zero wait that times out shows that it hasn't ended.
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

void KillProcess(DWORD pid) {
  // SYNCHRONIZE is needed for the wait: TerminateProcess returns before the process is gone, and
  // until then its program file can't be deleted.
  platform::ScopedHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 5000);
}

std::vector<FakeAppStart> ReadFakeAppLog(const std::string& log_path) {
  std::vector<FakeAppStart> starts;
  std::istringstream lines(ReadFile(log_path));
  std::string line;
  while (std::getline(lines, line)) {
    line = Trimmed(line);
    FakeAppStart start;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) {
      // Splits at the first "=" only, so "args=a=b" gives the value "a=b". A field without one is
      // skipped.
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
      if (name == "pid") start.pid = static_cast<DWORD>(std::stoul(value));
      if (name == "cwd") start.cwd = value;
      if (name == "exe") start.exe = value;
      if (name == "args") start.args = value;
      if (name == "qpc") start.qpc = std::stoull(value);
    }
    // Drops blank lines and others that name no process.
    if (start.pid) starts.push_back(start);
  }
  return starts;
}

Process StartFakeApp(const std::string& exe_path, const std::string& log_path, Arch arch) {
  MakeDirs(platform::ExtractFilePath(exe_path));
  // A program already at `exe_path` is used as it is; `arch` only picks what to copy when there is
  // none.
  if (!FileExists(exe_path) && !Copy(FakeAppPath(arch), exe_path)) {
    ADD_FAILURE() << "cannot copy " << FakeAppPath(arch) << " to " << exe_path;
    return {};
  }
  Process process = StartProcess(exe_path, "", "", {{kFakeAppLogVar, log_path}});
  // Waits up to 200 x 25 ms = 5 s. The log may hold earlier starts, so only a line with this
  // process's id counts; once it is there the program is known to be running.
  for (int i = 0; i < 200 && process.pid; ++i) {
    for (const auto& start : ReadFakeAppLog(log_path)) {
      if (start.pid == process.pid) return process;
    }
    ::Sleep(25);
  }
  ADD_FAILURE() << exe_path << " did not log its start";
  return process;
}

void KillLoggedFakeApps(const std::string& log_path) {
  for (const auto& start : ReadFakeAppLog(log_path)) KillProcess(start.pid);
}

void SetRegValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
  platform::ScopedRegKey hkey;
  // Opens the key, or creates it along with missing parents.
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                             hkey.receive(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegSetValueExA(hkey.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size));
}

void SetRegString(const std::string& key, const std::string& name, const std::string& value, DWORD type) {
  // The + 1 stores the terminator, which string values are expected to include: "abc" takes 4
  // bytes.
  SetRegValue(key, name, type, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void SetRegDword(const std::string& key, const std::string& name, DWORD value) {
  SetRegValue(key, name, REG_DWORD, &value, sizeof(value));
}

bool RegKeyExists(const std::string& key) { return OpenKey(key, KEY_READ).valid(); }

bool RegValueExists(const std::string& key, const std::string& name) {
  platform::ScopedRegKey hkey = OpenKey(key, KEY_READ);
  return hkey && ::RegQueryValueExA(hkey.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string RegStringRaw(const std::string& key, const std::string& name) {
  platform::ScopedRegKey hkey = OpenKey(key, KEY_READ);
  DWORD size = 0;
  // The first query learns the size and the second fetches the data. Nothing expands variables
  // such as %TEMP%, and one closing zero is dropped. A missing value looks like an empty one.
  if (!hkey || ::RegQueryValueExA(hkey.get(), name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return {};
  std::string data(size, '\0');
  ::RegQueryValueExA(hkey.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
  data.resize(size);
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// Results are ignored, so a key that doesn't exist is no error.
void DeleteRegTree(const std::string& key) {
  ::RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
  ::RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
}

ScopedRegOverride::ScopedRegOverride(std::string key, std::string name)
    : key_(std::move(key)), name_(std::move(name)) {
  // The parameters were moved from, so the members are used from here on. Type and raw bytes are
  // saved as found, which lets a value of any registry type be put back exactly.
  platform::ScopedRegKey hkey = OpenKey(key_, KEY_READ);
  DWORD size = 0;
  if (!hkey || ::RegQueryValueExA(hkey.get(), name_.c_str(), nullptr, &type_, nullptr, &size) != ERROR_SUCCESS)
    return;
  data_.resize(size);
  existed_ = ::RegQueryValueExA(hkey.get(), name_.c_str(), nullptr, &type_, reinterpret_cast<BYTE*>(data_.data()),
                                &size) == ERROR_SUCCESS;
}

ScopedRegOverride::~ScopedRegOverride() {
  if (existed_) {
    SetRegValue(key_, name_, type_, data_.data(), static_cast<DWORD>(data_.size()));
  } else {
    // There was no value at the start, so one that the test made is removed; the key itself stays.
    Delete();
  }
}

void ScopedRegOverride::Delete() const {
  platform::ScopedRegKey hkey = OpenKey(key_, KEY_SET_VALUE);
  if (hkey) ::RegDeleteValueA(hkey.get(), name_.c_str());
}

// Looks for a visible dialog of process `pid` every 50 ms until one shows, the process ends or the
// time runs out. `while_shown` runs with the box still open, so it can look at the state the
// program is waiting in.
MessageBoxSeen DismissMessageBox(HANDLE process, DWORD pid, DWORD timeout_ms,
                                 const std::function<void()>& while_shown) {
  MessageBoxSeen seen;
  const ULONGLONG start = ::GetTickCount64();
  while (::GetTickCount64() - start < timeout_ms) {
    BoxSearch search = {pid, nullptr};
    ::EnumWindows(FindDialogOfProcess, reinterpret_cast<LPARAM>(&search));
    if (search.found) {
      ::Sleep(100);  // let it finish laying out its text
      wchar_t caption[256] = {};
      ::GetWindowTextW(search.found, caption, 256);
      seen.caption = platform::WideToUtf8(caption);
      ::EnumChildWindows(search.found, CollectStaticText, reinterpret_cast<LPARAM>(&seen.text));
      seen.shown = true;
      seen.topmost = (::GetWindowLongA(search.found, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      if (while_shown) while_shown();
      ::PostMessageA(search.found, WM_COMMAND, IDOK, 0);
      return seen;
    }
    // Tested after the search, so that a process which has ended doesn't cost the rest of the
    // timeout.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return seen;
    ::Sleep(50);
  }
  return seen;
}

// Polls for up to 100 x 50 ms = 5 s and returns what follows the first `known` starts. With known
// = 2 and expected = 1 it stops at three entries and returns the third. The result can be shorter
// on a timeout, or longer when more programs started, so callers check its size.
std::vector<FakeAppStart> StartsAfter(const std::string& log_path, size_t known, size_t expected) {
  std::vector<FakeAppStart> starts;
  for (int i = 0; i < 100; ++i) {
    starts = ReadFakeAppLog(log_path);
    if (starts.size() >= known + expected) break;
    ::Sleep(50);
  }
  // The min keeps the range valid when the log has fewer than `known` entries; the result is then
  // empty.
  return std::vector<FakeAppStart>(starts.begin() + std::min(known, starts.size()), starts.end());
}

}  // namespace testsupport
