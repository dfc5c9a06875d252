// Entry point of obupdate.exe.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/scoped.h"
#include "platform/text.h"
#include "program/update.h"

namespace {

// We run from a user-writable folder (next to files an attacker may plant):
// never load a DLL from our own folder or the current directory.
void RestrictDllSearchToSystem32() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");  // also drops the current directory on systems without the call above
}

// The first argument in UTF-8, read from the wide command line: the 8-bit one
// turns a name outside the ANSI code page into "?".
std::string FirstArgument() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const platform::ScopedLocalMemory owner(arguments);
  return arguments && count > 1 ? platform::WideToUtf8(arguments[1]) : std::string();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RestrictDllSearchToSystem32();
  return update::RunProgram(FirstArgument());
}
