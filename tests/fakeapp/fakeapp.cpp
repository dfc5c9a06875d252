// Stand-in for Orbelin.exe in tests and the demo. When started it appends one
// line to the file named by OBTEST_FAKEAPP_LOG (pid, current directory, own
// path, command line, performance counter at start), then waits until it is
// terminated. Arguments:
//   --exit                 end at once after logging
//   --exit-after MS        end MS milliseconds after logging
//   --spawn PATH           no log line; keeps starting copies of PATH (each
//                          with --exit-after 600), as fast as it can
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void LogStart() {
  // First thing: when the program began to run (the benchmark's "application back").
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  char log_path[MAX_PATH * 4] = {};
  if (::GetEnvironmentVariableA("OBTEST_FAKEAPP_LOG", log_path, sizeof(log_path)) == 0) return;
  char cwd[MAX_PATH * 4] = {}, exe[MAX_PATH * 4] = {};
  ::GetCurrentDirectoryA(sizeof(cwd), cwd);
  ::GetModuleFileNameA(nullptr, exe, sizeof(exe));
  const std::string line = "pid=" + std::to_string(::GetCurrentProcessId()) + "\tcwd=" + cwd + "\texe=" + exe +
                           "\targs=" + ::GetCommandLineA() + "\tqpc=" + std::to_string(now.QuadPart) + "\r\n";
  // Append in one write so that several copies can share the log.
  HANDLE log = ::CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(log);
}

std::string g_spawn_path;

DWORD WINAPI SpawnForever(void*) {
  for (;;) {
    std::string command = "\"" + g_spawn_path + "\" --exit-after 600";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(g_spawn_path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
      return 1;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  if (const char* path = std::strstr(command_line, "--spawn ")) {
    g_spawn_path = path + 8;
    for (int i = 0; i < 3; ++i) ::CloseHandle(::CreateThread(nullptr, 0, SpawnForever, nullptr, 0, nullptr));
    for (;;) ::Sleep(INFINITE);
  }
  LogStart();
  if (const char* after = std::strstr(command_line, "--exit-after ")) ::Sleep(std::strtoul(after + 13, nullptr, 10));
  if (std::strstr(command_line, "--exit")) return 0;
  for (;;) ::Sleep(INFINITE);
}
