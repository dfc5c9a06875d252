// Stand-in for Orbelin.exe in tests and the demo. When started it appends one
// line to the file named by OBTEST_FAKEAPP_LOG (pid, current directory, own
// path, command line, performance counter at start), then waits until it is
// terminated. Arguments:
//   --exit                 end at once after logging
//   --exit-after MS        end MS milliseconds after logging
//   --spawn PATH           no log line; keeps starting copies of PATH (each
//                          with --exit-after 600), as fast as it can, until
//                          the event "Local\obtest.spawn.<its process id>" is set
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
HANDLE g_stop_spawning = nullptr;

DWORD WINAPI SpawnUntilStopped(void*) {
  while (::WaitForSingleObject(g_stop_spawning, 0) != WAIT_OBJECT_0) {
    std::string command = "\"" + g_spawn_path + "\" --exit-after 600";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(g_spawn_path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
      ::Sleep(10);  // a start that failed for a moment: try again
      continue;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
  return 0;
}

// Stopped by its event rather than killed: a process killed in the middle of
// CreateProcess leaves, under Wine, a child that never starts up.
int Spawn(const char* path) {
  g_spawn_path = path;
  g_stop_spawning =
      ::CreateEventA(nullptr, TRUE, FALSE, ("Local\\obtest.spawn." + std::to_string(::GetCurrentProcessId())).c_str());
  HANDLE threads[3];
  for (HANDLE& thread : threads) thread = ::CreateThread(nullptr, 0, SpawnUntilStopped, nullptr, 0, nullptr);
  ::WaitForMultipleObjects(3, threads, TRUE, INFINITE);
  return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  if (const char* path = std::strstr(command_line, "--spawn ")) return Spawn(path + 8);
  LogStart();
  if (const char* after = std::strstr(command_line, "--exit-after ")) ::Sleep(std::strtoul(after + 13, nullptr, 10));
  if (std::strstr(command_line, "--exit")) return 0;
  for (;;) ::Sleep(INFINITE);
}
