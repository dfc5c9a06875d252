// Downtime benchmark: how long Orbelin is gone while obupdate.exe runs, and
// how the move compares with the plainest possible move of the same files.
//
// For each scenario and repetition it lays out an install folder and a staged
// update, then alternately
//   - runs obupdate.exe against a running stand-in Orbelin.exe (start to exit,
//     the restart included), recording the child's peak working set, and
//   - moves the same staged files with a bare loop of MoveFileExA renames (the
//     floor), in a fresh process of its own like the updater's.
// It also times the start and end of a process that does nothing, the part of
// the fixed overhead that belongs to the system (large under Wine).
// Prints medians; run through scripts/bench.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped.h"
#include "platform/text.h"
#include "testsupport.h"

using namespace testsupport;

namespace {

struct Scenario {
  const char* name;
  int files;
  size_t file_size;
  int repetitions;
};

constexpr char kBrannockKey[] = "Software\\Brannock";

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Files spread over nested folders (up to 100 per folder, two levels deep);
// every second one already exists in the install folder and is replaced.
std::string RelativeName(int i, int files) {
  if (files == 1) return "Orbelin.dat";
  return "pack" + std::to_string(i / 1000) + "\\set" + std::to_string(i / 100 % 10) + "\\file" + std::to_string(i) +
         ".bin";
}

void Layout(const Scenario& s, const std::string& install, const std::string& staging) {
  RemoveTree(install);
  RemoveTree(staging);
  MakeDirs(install);
  MakeDirs(staging);
  const std::string content(s.file_size, 'u');
  for (int i = 0; i < s.files; ++i) {
    const std::string name = RelativeName(i, s.files);
    WriteFile(staging + "\\" + name, content);
    if (i % 2 == 1 || s.files == 1) WriteFile(install + "\\" + name, "old");
  }
  ::CopyFileA(FakeAppPath().c_str(), (install + "\\Orbelin.exe").c_str(), FALSE);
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
  double peak_mb = 0;
  bool ok = false;
};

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

// Runs this program again as `--floor SOURCE TARGET` and returns the time its
// rename loop took, as it measured it.
double RunFloor(const std::string& source, const std::string& target, const std::string& result_file) {
  ::DeleteFileA(result_file.c_str());
  Process floor = StartProcess(ExePath(), "--floor \"" + source + "\" \"" + target + "\" \"" + result_file + "\"");
  WaitForExit(floor.handle.get(), INFINITE);
  return std::atof(ReadFile(result_file).c_str());
}

int FloorMain(const std::string& source, const std::string& target, const std::string& result_file) {
  const auto start = std::chrono::steady_clock::now();
  RenameLoop(source, target);
  WriteFile(result_file, std::to_string(Milliseconds(std::chrono::steady_clock::now() - start)));
  return 0;
}

// Start to exit of a process that does nothing, and its peak working set.
std::pair<double, double> RunBareProcess() {
  const auto start = std::chrono::steady_clock::now();
  Process bare = StartProcess(FakeAppPath(), "--exit");
  const double peak_mb = WaitAndMeasurePeak(bare.handle.get());
  return {Milliseconds(std::chrono::steady_clock::now() - start), peak_mb};
}

UpdaterRun RunUpdater(const std::string& install, const std::string& temp, const std::string& log) {
  SetRegString(kBrannockKey, "OrbelinPath", install);
  const std::string app = install + "\\Orbelin.exe";
  Process running = StartFakeApp(app, log);
  UpdaterRun run;
  const auto start = std::chrono::steady_clock::now();
  Process updater = StartProcess(ObupdatePath(), "\"" + app + "\"", "", {{"TEMP", temp}, {kFakeAppLogVar, log}});
  run.peak_mb = WaitAndMeasurePeak(updater.handle.get());
  run.ms = Milliseconds(std::chrono::steady_clock::now() - start);
  DWORD code = 1;
  ::GetExitCodeProcess(updater.handle.get(), &code);
  run.ok = code == 0;
  KillLoggedFakeApps(log);
  ::DeleteFileA(log.c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floor") return FloorMain(argv[2], argv[3], argv[4]);
  std::vector<Scenario> scenarios = {
      {"1 file", 1, 1024, 7},
      {"1,000 small files", 1000, 1024, 5},
      {"10,000 small files", 10000, 1024, 3},
      {"20 files, 200 MB", 20, 10u << 20, 3},
  };
  if (argc > 1 && std::string(argv[1]) == "--quick") {
    for (auto& s : scenarios) s.repetitions = 1;
  }
  const std::string root = "C:\\obbench";
  const std::string install = root + "\\Orbelin", temp = root + "\\Temp", staging = temp + "\\obupdate_temp";
  const std::string floor_target = root + "\\FloorTarget", log = root + "\\fakeapp.log";
  MakeDirs(root);

  std::vector<double> bare_ms, bare_mb;
  for (int i = 0; i < 7; ++i) {
    const auto [ms, mb] = RunBareProcess();
    bare_ms.push_back(ms);
    bare_mb.push_back(mb);
  }
  std::printf("a process that does nothing: %.0f ms start to exit, peak working set %.1f MB (medians of 7)\n\n",
              Median(bare_ms), Median(bare_mb));

  std::printf("%-20s %6s %12s %10s %8s %13s %10s\n", "scenario", "files", "updater ms", "floor ms", "ratio",
              "overhead ms", "peak WS MB");
  bool all_ok = true;
  for (const Scenario& s : scenarios) {
    std::vector<double> updater_ms, floor_ms, peak_mb;
    for (int rep = 0; rep < s.repetitions; ++rep) {
      // Alternate which goes first, so machine noise hits both alike.
      for (int turn = 0; turn < 2; ++turn) {
        const bool updater_turn = (turn == 0) == (rep % 2 == 0);
        Layout(s, updater_turn ? install : floor_target, staging);
        if (updater_turn) {
          const UpdaterRun run = RunUpdater(install, temp, log);
          all_ok = all_ok && run.ok;
          updater_ms.push_back(run.ms);
          peak_mb.push_back(run.peak_mb);
        } else {
          floor_ms.push_back(RunFloor(staging, floor_target, root + "\\floor.txt"));
        }
      }
    }
    const double u = Median(updater_ms), f = Median(floor_ms);
    std::printf("%-20s %6d %12.0f %10.0f %8.2f %13.0f %10.1f\n", s.name, s.files, u, f, u / std::max(f, 0.001),
                u - f, *std::max_element(peak_mb.begin(), peak_mb.end()));
    std::fflush(stdout);
  }
  DeleteRegTree(kBrannockKey);
  RemoveTree(root);
  if (!all_ok) std::printf("note: at least one updater run did not end with exit code 0\n");
  return all_ok ? 0 : 1;
}
