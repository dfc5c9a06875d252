#include "program/utils.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "platform/registry.h"
#include "platform/scoped.h"
#include "platform/system_tables.h"
#include "platform/text.h"

namespace utils {
namespace {

// Access the scan needs to read a process's image path, to end it and to wait
// for it (the limited query right is granted on more processes than the full one).
constexpr DWORD kProcessAccess = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;
// Without the image-path call the name comes from the process's module list,
// which needs more rights and which a 32-bit process can't read from a 64-bit one.
constexpr DWORD kModuleListAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE;
// The system's longest path, in characters.
constexpr DWORD kMaxPathChars = 32768;

using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleBaseNameWFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, DWORD*);

template <typename Fn>
Fn Proc(HMODULE library, const char* name) {
  // Through void(*)() so that the cast from FARPROC draws no -Wcast-function-type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

// psapi.dll, from System32 only: a copy next to the exe or in the current
// folder must never be picked up.
struct Psapi {
  platform::ScopedLibrary library;
  EnumProcessModulesFn enum_process_modules = nullptr;
  GetModuleBaseNameWFn get_module_base_name = nullptr;

  Psapi() {
    library.reset(::LoadLibraryExW(L"psapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!library) {
      // Windows 7 without KB2533623 rejects the flag: name the file in System32 instead.
      wchar_t system_dir[MAX_PATH];
      const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
      if (n > 0 && n < MAX_PATH) {
        const std::wstring path = std::wstring(system_dir, n) + L"\\psapi.dll";
        library.reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
      }
    }
    if (!library) return;
    enum_process_modules = Proc<EnumProcessModulesFn>(library.get(), "EnumProcessModules");
    get_module_base_name = Proc<GetModuleBaseNameWFn>(library.get(), "GetModuleBaseNameW");
  }
};

const Psapi& GetPsapi() {
  static const Psapi psapi;
  return psapi;
}

BOOL PsapiEnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed) {
  const Psapi& psapi = GetPsapi();
  if (!psapi.enum_process_modules) return FALSE;
  return psapi.enum_process_modules(process, modules, bytes, needed);
}

DWORD PsapiGetModuleBaseName(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
  const Psapi& psapi = GetPsapi();
  if (!psapi.get_module_base_name) return 0;
  return psapi.get_module_base_name(process, module, name, size);
}

// kernel32's QueryFullProcessImageNameW (Windows Vista and later); null without it.
QueryFullProcessImageNameWFn QueryImageNameCall() {
  static const auto call =
      Proc<QueryFullProcessImageNameWFn>(::GetModuleHandleW(L"kernel32.dll"), "QueryFullProcessImageNameW");
  return call;
}

// The file-name part of the process's image path (UTF-8); "" when it can't be read.
std::string ImageFileName(HANDLE process, QueryFullProcessImageNameWFn query) {
  // An image path may be longer than MAX_PATH: grow up to the system's longest.
  for (DWORD capacity = MAX_PATH;; capacity = std::min(capacity * 4, kMaxPathChars)) {
    std::wstring path(capacity, L'\0');
    DWORD size = capacity;
    if (query(process, 0, path.data(), &size)) {
      path.resize(::wcsnlen(path.c_str(), size));
      return platform::ExtractFileName(platform::WideToUtf8(path));
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || capacity == kMaxPathChars) return {};
  }
}

// The base name of the process's first module, its executable (UTF-8); "" when it can't be read.
std::string ModuleBaseName(HANDLE process) {
  HMODULE module = nullptr;
  DWORD needed = 0;
  if (!PsapiEnumProcessModules(process, &module, sizeof(module), &needed)) return {};
  wchar_t name[MAX_PATH] = {};
  const DWORD n = PsapiGetModuleBaseName(process, module, name, MAX_PATH);
  if (n == 0) return {};
  return platform::WideToUtf8(std::wstring(name, ::wcsnlen(name, n < MAX_PATH ? n : MAX_PATH)));
}

// Opens every other process whose executable is `image_name` and hands its
// handle to `on_match`, which may keep it; otherwise it is closed afterwards.
// One snapshot of the system's processes names them all, so that only those
// of that name are opened; each is named again from its handle, which pins
// it: an id given to another process meanwhile is never taken for it.
template <typename OnMatch>
void ForEachProcessNamed(const std::string& image_name, OnMatch on_match) {
  const std::string wanted = platform::AsciiUpperCase(image_name);
  const DWORD self = ::GetCurrentProcessId();
  const QueryFullProcessImageNameWFn query = QueryImageNameCall();
  for (const platform::RunningProcess& running : platform::RunningProcesses()) {
    if (running.id == self || running.image_name.empty() ||
        platform::AsciiUpperCase(platform::WideToUtf8(running.image_name)) != wanted)
      continue;
    // A process we may not open this way is left alone.
    platform::ScopedHandle process(::OpenProcess(query ? kProcessAccess : kModuleListAccess, FALSE, running.id));
    if (!process) continue;
    const std::string name = query ? ImageFileName(process.get(), query) : ModuleBaseName(process.get());
    if (!name.empty() && platform::AsciiUpperCase(name) == wanted) on_match(process);
  }
}

}  // namespace

Terminated TerminateProcessesByName(const std::string& image_name) {
  Terminated scan;
  ForEachProcessNamed(image_name, [&](platform::ScopedHandle& process) {
    ++scan.found;
    if (::TerminateProcess(process.get(), 0)) scan.ended.push_back(std::move(process));
  });
  return scan;
}

bool KillProcessesByName(const std::string& image_name) { return !TerminateProcessesByName(image_name).ended.empty(); }

bool IsProcessRunning(const std::string& image_name) {
  bool found = false;
  ForEachProcessNamed(image_name, [&](platform::ScopedHandle&) { found = true; });
  return found;
}

std::string NativeSystemPath(const std::string& path) {
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) return path;
  wchar_t system_dir[MAX_PATH], windows_dir[MAX_PATH];
  const UINT system_length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  const UINT windows_length = ::GetSystemWindowsDirectoryW(windows_dir, MAX_PATH);
  if (system_length == 0 || system_length >= MAX_PATH || windows_length == 0 || windows_length >= MAX_PATH)
    return path;
  const std::string system_folder = platform::WideToUtf8(std::wstring(system_dir, system_length)) + "\\";
  if (platform::AsciiUpperCase(path.substr(0, system_folder.size())) != platform::AsciiUpperCase(system_folder))
    return path;
  return platform::WideToUtf8(std::wstring(windows_dir, windows_length)) + "\\Sysnative\\" +
         path.substr(system_folder.size());
}

std::string OwnExePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return platform::WideToUtf8(path.substr(0, n));
    path.resize(path.size() * 2);  // cut short: a longer path
  }
}

std::string GetTempFolder() {
  std::wstring value;
  DWORD size = ::GetEnvironmentVariableW(L"TEMP", nullptr, 0);
  while (size > 0) {
    value.resize(size);
    const DWORD n = ::GetEnvironmentVariableW(L"TEMP", value.data(), size);
    if (n < size) {
      value.resize(n);
      break;
    }
    size = n;  // changed in between: n is the size now needed
  }
  return platform::WideToUtf8(value) + "\\";
}

std::string ReadUserRegString(const std::string& key, const std::string& value_name, bool create) {
  platform::RegKey reg;
  reg.Open(HKEY_CURRENT_USER, key, create);
  return reg.ReadString(value_name);
}

long WriteUserRegString(const std::string& key, const std::string& value_name, const std::string& value) {
  platform::RegKey reg;
  const LONG status = reg.Open(HKEY_CURRENT_USER, key, true);
  return status == ERROR_SUCCESS ? reg.WriteString(value_name, value) : status;
}

void DeleteUserRegValue(const std::string& key, const std::string& value_name) {
  try {
    platform::RegKey reg;
    if (reg.Open(HKEY_CURRENT_USER, key, false) == ERROR_SUCCESS) reg.DeleteValue(value_name);
  } catch (...) {
    // Deleting a request value is best effort; nothing is reported.
  }
}

}  // namespace utils
