// Entry point of obupdate.exe.
#include <windows.h>

#include <cstdlib>

#include "program/update.h"

namespace {

// We run from a user-writable folder (next to files an attacker may plant):
// never load a DLL from our own folder or the current directory.
void RestrictDllSearchToSystem32() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
  auto set_default = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryA("");  // also drops the current directory on systems without the call above
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RestrictDllSearchToSystem32();
  return update::RunProgram(__argc > 1 ? __argv[1] : "");
}
