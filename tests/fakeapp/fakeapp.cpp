// Stand-in for Orbelin.exe in tests and the demo. When started it appends one
// line to the file named by OBTEST_FAKEAPP_LOG (pid, current directory, own
// path, command line, performance counter at start), then waits until it is
// terminated. Arguments:
//   --exit                 end at once after logging
//   --exit-after MS        end MS milliseconds after logging
//   --spawn PATH           no log line; keeps starting copies of PATH (each
//                          with --exit-after 600), as fast as it can, until
//                          the event "Local\obtest.spawn.<its process id>" is set
//   --work LOG AFTER       after logging, Orbelin at work in its own folder
//                          (the folders of E2eTest::LayOut) until it is
//                          terminated; see Work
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

// Orbelin at work, round after round, in the folder it runs from: saves its
// settings by write-then-rename (pack1\settings.tmp over pack1\settings.ini),
// writes new files into a folder the update swaps whole (pack2) and deletes
// the older ones, and replaces docs\notes2.txt by deleting it and writing it
// anew. Once the file `after` exists (the updater's journal: the plan is
// made), it also makes a folder the update brings as new (plugins) and fills
// it, deletes docs\readme.txt, which the update replaces, and works faster.
// Each change is numbered and appended to `log_path`, outside the folder,
// flushed before the change begins ("N\top\tpath\tcontent"), and again once it
// is done ("N\tok", or "N\tfailed" when the file system refused it, as while a
// folder is away for a moment): a change logged without its end is the one
// its termination cut short.
int Work(const std::string& log_path, const std::string& after) {
  wchar_t exe[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  std::wstring folder = exe;
  folder.resize(folder.rfind(L'\\') + 1);
  HANDLE log = ::CreateFileA(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 1;
  const auto note = [&](const std::string& line) {
    DWORD written = 0;
    ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::FlushFileBuffers(log);
  };
  const auto wide = [&](const std::string& relative) { return folder + std::wstring(relative.begin(), relative.end()); };
  long number = 0;
  const auto change = [&](const char* op, const std::string& path, const std::string& content, auto&& act) {
    const std::string n = std::to_string(++number);
    note(n + "\t" + op + "\t" + path + "\t" + content + "\n");
    note(n + (act() ? "\tok\n" : "\tfailed\n"));
  };
  const auto write = [&](const std::string& path, const std::string& content) {
    change("write", path, content, [&] {
      HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
      if (file == INVALID_HANDLE_VALUE) return false;
      DWORD written = 0;
      const bool done = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
      ::CloseHandle(file);
      return done;
    });
  };
  const auto erase = [&](const std::string& path) {
    change("delete", path, "", [&] { return ::DeleteFileW(wide(path).c_str()) != FALSE; });
  };
  bool planned = false;
  for (long round = 0;; ++round) {
    const std::string r = std::to_string(round);
    if (!planned && ::GetFileAttributesA(after.c_str()) != INVALID_FILE_ATTRIBUTES) {
      planned = true;
      change("mkdir", "plugins", "", [&] { return ::CreateDirectoryW(wide("plugins").c_str(), nullptr) != FALSE; });
      erase("docs\\readme.txt");
    }
    write("pack1\\settings.tmp", "settings " + r);
    change("move", "pack1\\settings.tmp", "pack1\\settings.ini", [&] {
      return ::MoveFileExW(wide("pack1\\settings.tmp").c_str(), wide("pack1\\settings.ini").c_str(),
                           MOVEFILE_REPLACE_EXISTING) != FALSE;
    });
    if (planned) write("plugins\\cache " + r + ".dat", "cache " + r);
    write("pack2\\written " + r + ".txt", "written " + r);
    if (round % 2 == 1) erase("pack2\\written " + std::to_string(round - 1) + ".txt");
    erase("docs\\notes2.txt");
    write("docs\\notes2.txt", "notes " + r);
    ::Sleep(planned ? 1 : 20);
  }
}

// The next argument of a command line: a quoted one without its quotes.
std::string NextArgument(const char** rest) {
  const char* at = *rest;
  while (*at == ' ') ++at;
  const char end = *at == '"' ? '"' : ' ';
  if (end == '"') ++at;
  const char* stop = std::strchr(at, end);
  if (!stop) stop = at + std::strlen(at);
  *rest = *stop ? stop + 1 : stop;
  return std::string(at, stop);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
  if (const char* path = std::strstr(command_line, "--spawn ")) return Spawn(path + 8);
  LogStart();
  if (const char* work = std::strstr(command_line, "--work ")) {
    const char* rest = work + 7;
    const std::string log = NextArgument(&rest);
    return Work(log, NextArgument(&rest));
  }
  if (const char* after = std::strstr(command_line, "--exit-after ")) ::Sleep(std::strtoul(after + 13, nullptr, 10));
  if (std::strstr(command_line, "--exit")) return 0;
  for (;;) ::Sleep(INFINITE);
}
