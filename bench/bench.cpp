// Downtime benchmark: how long Orbelin is gone while obupdate.exe runs, and
// how that compares with the barest updater that could do the same.
//
// For each scenario and repetition it lays out an install folder and a staged
// update, then alternately
//   - runs obupdate.exe against a running stand-in Orbelin.exe (start to exit,
//     the restart included), recording the child's peak working set, when the
//     stand-in exited and when the restarted one began to run: "prepare" is
//     from the updater's start to the old copy's exit, "app back" from the
//     updater's start, "downtime" from the old copy's exit to the new one's
//     first instruction; and how often the splash repainted its
//     progress line (from the run log),
//   - with --baseline EXE, does the same with another build of obupdate.exe,
//   - runs the bare chain against the same running stand-in, in a fresh process
//     of its own like the updater's: one process scan, terminate, wait, one
//     rename per file, CreateProcess; its downtime measured the same way.
// It also times the start and end of a process that does nothing, the part of
// the fixed overhead that belongs to the system (large under Wine).
// Prints medians; run through scripts/bench.
#include <windows.h>
#include <psapi.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/scoped.h"
#include "platform/text.h"
#include "links.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

// Which staged files meet an installed file of their name.
enum class Replaced { kNone, kHalf, kAll };

struct Scenario {
  const char* name;
  int files;
  size_t file_size;
  int repetitions;
  Replaced replaced;
  // Installed folders each hold one file the update doesn't bring: swapped,
  // carrying it over (merged into file by file before carries).
  bool merged = false;
  // Laid out as a real program's update instead (RealProgramLayout).
  bool real_program = false;
  // Each installed folder also holds a link: merged into file by file, as
  // before carries (a link below a folder is never swapped or carried).
  bool linked = false;
  // A desktop shortcut is requested too (the bare chain makes none).
  bool shortcut = false;
  // Staged right before the run, not yet written out by the system: what
  // the install's flushes of the staged files cost at most.
  bool just_staged = false;
};

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Files spread over nested folders (up to 100 per folder, two levels deep).
std::string RelativeName(int i, int files) {
  if (files == 1) return "Orbelin.dat";
  return "pack" + std::to_string(i / 1000) + "\\set" + std::to_string(i / 100 % 10) + "\\file" + std::to_string(i) +
         ".bin";
}

// A real program's update, as one of a few hundred files a folder looks: 30
// top folders of 10 subfolders each, every subfolder with 4 staged files (3
// replacing installed ones, 1 new) and, in two of three, one or two files
// the update doesn't bring (settings, logs, plugins: 1,200 staged files over
// an installed version of 1,300 or so, about as in the update of a program
// of that size).
void RealProgramLayout(const Scenario& s, const std::string& install, const std::string& staging) {
  const std::string content(s.file_size, 'u');
  for (int i = 0; i < s.files; ++i) {
    const int folder = i / 4;
    const std::string name = "mod" + std::to_string(folder / 10) + "\\sub" + std::to_string(folder % 10) +
                             "\\file" + std::to_string(i) + ".bin";
    WriteFile(staging + "\\" + name, content);
    if (i % 4 != 3) WriteFile(install + "\\" + name, "old");
    if (i % 4 == 0) {
      const std::string folder_path = platform::ExtractFilePath(install + "\\" + name);
      for (int extra = 0; extra < folder % 3; ++extra) WriteFile(folder_path + "own" + std::to_string(extra) + ".ini", "mine");
    }
  }
}

// An empty folder the links of a layout lead to, outside it.
std::string LinkTarget() {
  const std::string target = "C:\\obbench\\elsewhere";
  MakeDirs(target);
  return target;
}

// Orbelin stages its files well before it starts the update, and the system
// has written them out by then: so are the layout's, before a run, or the
// first flush of the run (the journal's, on ext4, which writes out all that
// is pending) would pay for them.
void WriteOut(const std::string& folder) {
  const std::string marker = folder + "\\layout.written";
  WriteFile(marker, "");
  platform::ScopedHandle file(::CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (file) ::FlushFileBuffers(file.get());
  file.reset();
  ::DeleteFileA(marker.c_str());
}

void LayOutFiles(const Scenario& s, const std::string& install, const std::string& staging) {
  if (s.real_program) {
    RealProgramLayout(s, install, staging);
    ::CopyFileA(FakeAppPath().c_str(), (install + "\\Orbelin.exe").c_str(), FALSE);
    return;
  }
  const std::string content(s.file_size, 'u');
  for (int i = 0; i < s.files; ++i) {
    const std::string name = RelativeName(i, s.files);
    WriteFile(staging + "\\" + name, content);
    const bool replaced = s.replaced == Replaced::kAll || (s.replaced == Replaced::kHalf && i % 2 == 1);
    if (replaced) {
      WriteFile(install + "\\" + name, "old");
    } else {
      MakeDirs(platform::ExtractFilePath(install + "\\" + name));
    }
    if (s.merged && i % 100 == 0) WriteFile(platform::ExtractFilePath(install + "\\" + name) + "user.ini", "mine");
    if (s.linked && i % 100 == 0) MakeLink(platform::ExtractFilePath(install + "\\" + name) + "elsewhere", LinkTarget());
  }
  ::CopyFileA(FakeAppPath().c_str(), (install + "\\Orbelin.exe").c_str(), FALSE);
}

void Layout(const Scenario& s, const std::string& install, const std::string& staging) {
  RemoveTree(install);
  RemoveTree(staging);
  MakeDirs(install);
  MakeDirs(staging);
  LayOutFiles(s, install, staging);
  WriteOut(install);
  if (s.just_staged)
    for (const auto& [path, content] : Listing(staging))
      if (content != "<dir>") WriteFile(staging + "\\" + path, ReadFile(staging + "\\" + path));
}

void RenameLoop(const std::string& source, const std::string& target) {
  WIN32_FIND_DATAA data;
  platform::ScopedFindHandle find(::FindFirstFileA((source + "\\*").c_str(), &data));
  if (!find) return;
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ::CreateDirectoryA((target + "\\" + name).c_str(), nullptr);
      RenameLoop(source + "\\" + name, target + "\\" + name);
    } else {
      ::MoveFileExA((source + "\\" + name).c_str(), (target + "\\" + name).c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  } while (::FindNextFileA(find.get(), &data));
}

struct UpdaterRun {
  double ms = 0;
  double prepare_ms = 0;   // start to the running application's exit
  double app_back_ms = 0;  // start to the restarted application's first instruction
  double downtime_ms = 0;  // the running application's exit to the restarted one's first instruction
  double peak_mb = 0;
  int repaints = -1;  // of the splash's progress line, from the run log; -1 when it doesn't say
  // Of the downtime, as the run log says (-1 where it doesn't): the check of
  // the plan at the close, the steps, and the commit.
  double check_ms = -1, steps_ms = -1, commit_ms = -1;
  bool ok = false;
};

// The milliseconds a run log line that begins with `said` gives, from `from` on; -1 when none does.
double LoggedMs(const std::string& log, size_t from, const std::string& said) {
  const size_t at = log.find(said, from);
  return at == std::string::npos ? -1 : std::atof(log.c_str() + at + said.size());
}

// Waits for the process to end; returns its peak working set in MB, sampled
// while it runs too, as not every system reports it for an ended process.
double WaitAndMeasurePeak(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  SIZE_T peak = 0;
  for (;;) {
    const bool ended = ::WaitForSingleObject(process, 2) != WAIT_TIMEOUT;
    if (::GetProcessMemoryInfo(process, &counters, sizeof(counters)))
      peak = std::max(peak, counters.PeakWorkingSetSize);
    if (ended) return static_cast<double>(peak) / (1024.0 * 1024.0);
  }
}

// The bare chain, in a process of its own: one scan for the running copies
// of `app`'s image, each terminated and waited for, one rename per staged
// file (folders made as needed), and `app` started again.
int ChainMain(const std::string& app, const std::string& staging, const std::string& install) {
  const std::string image = platform::ExtractFileName(app);
  std::vector<platform::ScopedHandle> ended;
  platform::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
    if (platform::AsciiUpperCase(entry.szExeFile) != platform::AsciiUpperCase(image)) continue;
    platform::ScopedHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (process && ::TerminateProcess(process.get(), 0)) ended.push_back(std::move(process));
  }
  for (const platform::ScopedHandle& process : ended) ::WaitForSingleObject(process.get(), INFINITE);
  RenameLoop(staging, install);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::string command = "\"" + app + "\"";
  if (!::CreateProcessA(app.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        platform::ExtractFilePath(app).c_str(), &startup, &info))
    return 1;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

// Start to exit of a process that does nothing, and its peak working set.
std::pair<double, double> RunBareProcess() {
  const auto start = std::chrono::steady_clock::now();
  Process bare = StartProcess(FakeAppPath(), "--exit");
  const double peak_mb = WaitAndMeasurePeak(bare.handle.get());
  return {Milliseconds(std::chrono::steady_clock::now() - start), peak_mb};
}

// Runs `exe` with `args` against a running stand-in Orbelin.exe in `install`,
// which it is to close and start again; what it takes, and how long the
// stand-in was gone.
UpdaterRun RunAgainstApp(const std::string& exe, const std::string& args, const std::string& install,
                         const std::string& temp, const std::string& log, bool shortcut) {
  SetRegString(kBrannockKey, kInstallFolderValue, install);
  const std::string app = install + "\\Orbelin.exe";
  const std::string desktop = platform::ExtractFilePath(install) + "Desktop";
  if (shortcut) {
    MakeDirs(desktop);
    for (const char* key : {kShellFoldersKey, kUserShellFoldersKey}) SetRegString(key, "Desktop", desktop);
    SetRegString(kRequestKey, "lumsett_create_desktop_icon_exename", app);
  }
  Process running = StartFakeApp(app, log);
  // When the running copy exits: a thread waits on it.
  std::atomic<long long> exited{0};
  std::thread watcher([&] {
    ::WaitForSingleObject(running.handle.get(), INFINITE);
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    exited = now.QuadPart;
  });
  UpdaterRun run;
  LARGE_INTEGER frequency, started;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&started);
  const auto start = std::chrono::steady_clock::now();
  Process updater = StartProcess(exe, args, "", {{"TEMP", temp}, {kFakeAppLogVar, log}});
  run.peak_mb = WaitAndMeasurePeak(updater.handle.get());
  run.ms = Milliseconds(std::chrono::steady_clock::now() - start);
  DWORD code = 1;
  ::GetExitCodeProcess(updater.handle.get(), &code);
  // The restarted stand-in logs its start as the first thing it does.
  for (int i = 0; i < 200; ++i) {
    const std::vector<FakeAppStart> starts = ReadFakeAppLog(log);
    if (starts.size() >= 2) {
      const auto ms = [&](long long from, unsigned long long to) {
        return 1000.0 * static_cast<double>(static_cast<long long>(to) - from) / static_cast<double>(frequency.QuadPart);
      };
      run.app_back_ms = ms(started.QuadPart, starts[1].qpc);
      watcher.join();
      run.prepare_ms = ms(started.QuadPart, exited);
      run.downtime_ms = ms(exited, starts[1].qpc);
      break;
    }
    ::Sleep(10);
  }
  if (watcher.joinable()) {
    ::TerminateProcess(running.handle.get(), 0);
    watcher.join();
  }
  run.ok = code == 0 && run.app_back_ms > 0;
  const std::string run_log = ReadFile(temp + "\\" + kRunLogName);
  const std::string said = "the progress bar was repainted ";
  const size_t header = run_log.rfind("====");
  if (std::getenv("OBBENCH_RUN_LOG"))
    std::printf("%s\n", run_log.substr(header == std::string::npos ? 0 : header).c_str());
  const size_t at = run_log.find(said, header == std::string::npos ? 0 : header);
  if (at != std::string::npos) run.repaints = std::atoi(run_log.c_str() + at + said.size());
  const size_t from = header == std::string::npos ? 0 : header;
  run.check_ms = LoggedMs(run_log, from, "the plan checked at the close: ");
  run.steps_ms = LoggedMs(run_log, from, "the steps done: ");
  run.commit_ms = LoggedMs(run_log, from, "committed (running copies looked for, the mark written): ");
  KillLoggedFakeApps(log);
  ::DeleteFileA(log.c_str());
  if (shortcut) {
    RemoveTree(desktop);
    DeleteRegTree(kRequestKey);
  }
  return run;
}

struct Figures {
  std::vector<double> ms, prepare_ms, app_back_ms, downtime_ms, peak_mb, repaints, check_ms, steps_ms, commit_ms;
  void Add(const UpdaterRun& run) {
    if (run.repaints >= 0) repaints.push_back(run.repaints);
    if (run.check_ms >= 0) check_ms.push_back(run.check_ms);
    if (run.steps_ms >= 0) steps_ms.push_back(run.steps_ms);
    if (run.commit_ms >= 0) commit_ms.push_back(run.commit_ms);
    ms.push_back(run.ms);
    prepare_ms.push_back(run.prepare_ms);
    app_back_ms.push_back(run.app_back_ms);
    downtime_ms.push_back(run.downtime_ms);
    peak_mb.push_back(run.peak_mb);
  }
};

void PrintRow(const char* name, int files, const Figures& figures, double chain_ms) {
  const double down = Median(figures.downtime_ms);
  std::printf("%-36s %6d %11.0f %8.0f %9.0f %9.1f %9.1f %7.2f %8.1f", name, files, Median(figures.ms),
              Median(figures.prepare_ms), Median(figures.app_back_ms), down, chain_ms, down / std::max(chain_ms, 0.001),
              *std::max_element(figures.peak_mb.begin(), figures.peak_mb.end()));
  if (figures.repaints.empty()) {
    std::printf(" %8s", "-");
  } else {
    std::printf(" %8.0f", Median(figures.repaints));
  }
  for (const std::vector<double>* part : {&figures.check_ms, &figures.steps_ms, &figures.commit_ms}) {
    if (part->empty()) {
      std::printf(" %7s", "-");
    } else {
      std::printf(" %7.1f", Median(*part));
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--chain") return ChainMain(argv[2], argv[3], argv[4]);
  std::vector<Scenario> scenarios = {
      {"1 file", 1, 1024, 9, Replaced::kAll},
      {"1 file, shortcut requested", 1, 1024, 9, Replaced::kAll, false, false, false, true},
      {"1,000 small files", 1000, 1024, 5, Replaced::kHalf},
      {"10,000 new small files", 10000, 1024, 3, Replaced::kNone},
      {"10,000 new small files, just staged", 10000, 1024, 3, Replaced::kNone, false, false, false, false, true},
      {"3,000 files merged into 30 folders", 3000, 1024, 5, Replaced::kAll, true},
      {"10,000 replacing files", 10000, 1024, 3, Replaced::kAll, true},
      {"10,000 replacing files, file by file", 10000, 1024, 3, Replaced::kAll, false, false, true},
      {"10,000 files replacing whole folders", 10000, 1024, 3, Replaced::kAll},
      {"a real program's update", 1200, 4096, 5, Replaced::kAll, false, true},
      {"20 files, 200 MB", 20, 10u << 20, 3, Replaced::kAll},
  };
  bool large = false;
  std::string baseline, only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      for (auto& s : scenarios) s.repetitions = 1;
    } else if (arg == "--large") {
      large = true;
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    }
  }
  // How the merge case grows: ten times the files, once.
  if (large) scenarios.insert(scenarios.begin() + 6, {"100,000 replacing files", 100000, 1024, 1, Replaced::kAll, true});
  const std::string root = "C:\\obbench";
  const std::string install = root + "\\Orbelin", temp = root + "\\Temp", staging = temp + "\\" + kStagingFolderName;
  const std::string log = root + "\\fakeapp.log";
  MakeDirs(root);

  std::vector<double> bare_ms, bare_mb;
  for (int i = 0; i < 7; ++i) {
    const auto [ms, mb] = RunBareProcess();
    bare_ms.push_back(ms);
    bare_mb.push_back(mb);
  }
  std::printf("a process that does nothing: %.0f ms start to exit, peak working set %.1f MB (medians of 7)\n\n",
              Median(bare_ms), Median(bare_mb));
  if (!baseline.empty()) std::printf("previous build (rows marked \"previous\"): %s\n\n", baseline.c_str());

  std::printf("%-36s %6s %11s %8s %9s %9s %9s %7s %8s %8s %7s %7s %7s\n", "scenario", "files", "updater ms", "prepare",
              "app back", "downtime", "chain", "ratio", "peak MB", "repaints", "check", "steps", "commit");
  bool all_ok = true;
  for (const Scenario& s : scenarios) {
    if (std::string(s.name).compare(0, only.size(), only) != 0) continue;
    Figures ours, previous, chain;
    for (int rep = 0; rep < s.repetitions; ++rep) {
      // Rotate which goes first, so that machine noise hits all alike.
      std::vector<int> order = {0, 1, 2};
      std::rotate(order.begin(), order.begin() + rep % 3, order.end());
      for (const int turn : order) {
        if (turn == 2 && baseline.empty()) continue;
        Layout(s, install, staging);
        const std::string app = install + "\\Orbelin.exe";
        const UpdaterRun run =
            turn == 1 ? RunAgainstApp(ExePath(), "--chain \"" + app + "\" \"" + staging + "\" \"" + install + "\"",
                                      install, temp, log, false)
                      : RunAgainstApp(turn == 0 ? ObupdatePath() : baseline, "\"" + app + "\"", install, temp, log,
                                      s.shortcut);
        all_ok = all_ok && run.ok;
        (turn == 0 ? ours : turn == 1 ? chain : previous).Add(run);
      }
    }
    PrintRow(s.name, s.files, ours, Median(chain.downtime_ms));
    if (!baseline.empty()) PrintRow("  previous", s.files, previous, Median(chain.downtime_ms));
    std::fflush(stdout);
  }
  DeleteRegTree(kBrannockKey);
  RemoveTree(root);
  if (!all_ok) std::printf("note: at least one updater run did not end with exit code 0 or restart the application\n");
  return all_ok ? 0 : 1;
}
