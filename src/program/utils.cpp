#include "program/utils.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "platform/registry.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace utils {
namespace {

// Access the scan needs to read a process's image path, to end it and to wait
// for it (the limited query right is granted on more processes than the full one).
constexpr DWORD kProcessAccess = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;
// Without the image-path call the name comes from the process's module list,
// which needs more rights and which a 32-bit process can't read from a 64-bit one.
constexpr DWORD kModuleListAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE;
constexpr size_t kFirstIdCount = 1024;
// The system's longest path, 32,767 characters, at up to three bytes each in UTF-8.
constexpr DWORD kMaxPathBytes = 32768 * 3;

using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleBaseNameAFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);
using QueryFullProcessImageNameAFn = BOOL(WINAPI*)(HANDLE, DWORD, LPSTR, DWORD*);

template <typename Fn>
Fn Proc(HMODULE library, const char* name) {
  // Through void(*)() so that the cast from FARPROC draws no -Wcast-function-type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

// psapi.dll, from System32 only: a copy next to the exe or in the current
// folder must never be picked up.
struct Psapi {
  platform::ScopedLibrary library;
  EnumProcessesFn enum_processes = nullptr;
  EnumProcessModulesFn enum_process_modules = nullptr;
  GetModuleBaseNameAFn get_module_base_name = nullptr;

  Psapi() {
    library.reset(::LoadLibraryExA("psapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!library) {
      // Windows 7 without KB2533623 rejects the flag: name the file in System32 instead.
      char system_dir[MAX_PATH];
      const UINT n = ::GetSystemDirectoryA(system_dir, MAX_PATH);
      if (n > 0 && n < MAX_PATH) {
        const std::string path = std::string(system_dir, n) + "\\psapi.dll";
        library.reset(::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
      }
    }
    if (!library) return;
    enum_processes = Proc<EnumProcessesFn>(library.get(), "EnumProcesses");
    enum_process_modules = Proc<EnumProcessModulesFn>(library.get(), "EnumProcessModules");
    get_module_base_name = Proc<GetModuleBaseNameAFn>(library.get(), "GetModuleBaseNameA");
  }
};

const Psapi& GetPsapi() {
  static const Psapi psapi;
  return psapi;
}

BOOL PsapiEnumProcesses(DWORD* ids, DWORD bytes, DWORD* filled) {
  const Psapi& psapi = GetPsapi();
  if (!psapi.enum_processes) return FALSE;
  return psapi.enum_processes(ids, bytes, filled);
}

BOOL PsapiEnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed) {
  const Psapi& psapi = GetPsapi();
  if (!psapi.enum_process_modules) return FALSE;
  return psapi.enum_process_modules(process, modules, bytes, needed);
}

DWORD PsapiGetModuleBaseName(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  const Psapi& psapi = GetPsapi();
  if (!psapi.get_module_base_name) return 0;
  return psapi.get_module_base_name(process, module, name, size);
}

// kernel32's QueryFullProcessImageNameA (Windows Vista and later); null without it.
QueryFullProcessImageNameAFn QueryImageNameCall() {
  static const auto call =
      Proc<QueryFullProcessImageNameAFn>(::GetModuleHandleA("kernel32.dll"), "QueryFullProcessImageNameA");
  return call;
}

// The file-name part of the process's image path; "" when it can't be read.
std::string ImageFileName(HANDLE process, QueryFullProcessImageNameAFn query) {
  // A path of MAX_PATH characters may take three times as many bytes in UTF-8.
  for (DWORD capacity = MAX_PATH; capacity <= kMaxPathBytes; capacity *= 3) {
    std::string path(capacity, '\0');
    DWORD size = capacity;
    if (query(process, 0, path.data(), &size)) {
      path.resize(::strnlen(path.c_str(), size));
      return platform::ExtractFileName(path);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

// The base name of the process's first module, its executable; "" when it can't be read.
std::string ModuleBaseName(HANDLE process) {
  HMODULE module = nullptr;
  DWORD needed = 0;
  if (!PsapiEnumProcessModules(process, &module, sizeof(module), &needed)) return {};
  char name[MAX_PATH] = {};
  const DWORD n = PsapiGetModuleBaseName(process, module, name, MAX_PATH);
  if (n == 0) return {};
  return std::string(name, ::strnlen(name, n < MAX_PATH ? n : MAX_PATH));
}

// Opens every other process whose executable is `image_name` and hands its
// handle to `on_match`, which may keep it; otherwise it is closed afterwards.
template <typename OnMatch>
void ForEachProcessNamed(const std::string& image_name, OnMatch on_match) {
  const std::string wanted = platform::AsciiUpperCase(image_name);
  const DWORD self = ::GetCurrentProcessId();
  const QueryFullProcessImageNameAFn query = QueryImageNameCall();
  for (const DWORD pid : ProcessIdSnapshot(kFirstIdCount)) {
    if (pid == self) continue;
    // A process we may not open this way is left alone.
    platform::ScopedHandle process(::OpenProcess(query ? kProcessAccess : kModuleListAccess, FALSE, pid));
    if (!process) continue;
    const std::string name = query ? ImageFileName(process.get(), query) : ModuleBaseName(process.get());
    if (!name.empty() && platform::AsciiUpperCase(name) == wanted) on_match(process);
  }
}

}  // namespace

std::vector<unsigned long> ProcessIdSnapshot(size_t initial_count) {
  std::vector<DWORD> ids(initial_count > 0 ? initial_count : 1);
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
    DWORD filled = 0;
    if (!PsapiEnumProcesses(ids.data(), bytes, &filled)) return {};
    // A full buffer may have cut the list short.
    if (filled < bytes) {
      ids.resize(filled / sizeof(DWORD));
      return ids;
    }
    ids.resize(ids.size() * 2);
  }
}

std::vector<platform::ScopedHandle> TerminateProcessesByName(const std::string& image_name) {
  std::vector<platform::ScopedHandle> ended;
  ForEachProcessNamed(image_name, [&](platform::ScopedHandle& process) {
    if (::TerminateProcess(process.get(), 0)) ended.push_back(std::move(process));
  });
  return ended;
}

bool KillProcessesByName(const std::string& image_name) { return !TerminateProcessesByName(image_name).empty(); }

bool IsProcessRunning(const std::string& image_name) {
  bool found = false;
  ForEachProcessNamed(image_name, [&](platform::ScopedHandle&) { found = true; });
  return found;
}

std::string NativeSystemPath(const std::string& path) {
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) return path;
  char system_dir[MAX_PATH], windows_dir[MAX_PATH];
  const UINT system_length = ::GetSystemDirectoryA(system_dir, MAX_PATH);
  const UINT windows_length = ::GetSystemWindowsDirectoryA(windows_dir, MAX_PATH);
  if (system_length == 0 || system_length >= MAX_PATH || windows_length == 0 || windows_length >= MAX_PATH)
    return path;
  const std::string system_folder = std::string(system_dir, system_length) + "\\";
  if (platform::AsciiUpperCase(path.substr(0, system_folder.size())) != platform::AsciiUpperCase(system_folder))
    return path;
  return std::string(windows_dir, windows_length) + "\\Sysnative\\" + path.substr(system_folder.size());
}

std::string GetTempFolder() {
  std::string value;
  DWORD size = ::GetEnvironmentVariableA("TEMP", nullptr, 0);
  while (size > 0) {
    value.resize(size);
    const DWORD n = ::GetEnvironmentVariableA("TEMP", value.data(), size);
    if (n < size) {
      value.resize(n);
      break;
    }
    size = n;  // changed in between: n is the size now needed
  }
  return value + "\\";
}

std::string ReadUserRegString(const std::string& key, const std::string& value_name, bool create) {
  platform::RegKey reg;
  reg.Open(HKEY_CURRENT_USER, key, create);
  return reg.ReadString(value_name);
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
