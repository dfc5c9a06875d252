// Stand-in for Orbelin.exe in tests and the demo. When started it appends one
// line to the file named by OBTEST_FAKEAPP_LOG (pid, current directory, own
// path, command line), then waits until it is terminated. With the argument
// --exit it ends at once after logging.
#include <windows.h>

#include <cstring>
#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  char log_path[MAX_PATH * 4] = {};
  if (::GetEnvironmentVariableA("OBTEST_FAKEAPP_LOG", log_path, sizeof(log_path)) > 0) {
    char cwd[MAX_PATH * 4] = {}, exe[MAX_PATH * 4] = {};
    ::GetCurrentDirectoryA(sizeof(cwd), cwd);
    ::GetModuleFileNameA(nullptr, exe, sizeof(exe));
    const std::string line = "pid=" + std::to_string(::GetCurrentProcessId()) + "\tcwd=" + cwd + "\texe=" + exe +
                             "\targs=" + ::GetCommandLineA() + "\r\n";
    // Append in one write so that several copies can share the log.
    HANDLE log = ::CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      ::CloseHandle(log);
    }
  }
  if (std::strstr(command_line, "--exit")) return 0;
  for (;;) ::Sleep(INFINITE);
}
