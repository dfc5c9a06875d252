// The fixture of the end-to-end tests: real obupdate.exe runs in the test
// prefix, each test in folders of its own (the install folder, TEMP with the
// staging folder, the desktop) named in HKCU as Orbelin names them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace e2e {

using testsupport::EnvChanges;
using testsupport::FakeAppStart;
using testsupport::MessageBoxSeen;
using testsupport::Process;
using testsupport::Tree;

// How long one run may take: busy files are waited for (the apply about
// 20 s, an undo about 60 s).
constexpr DWORD kRunTimeoutMs = 180000;

// How a run ended: its exit code (STILL_ACTIVE when it had to be killed) and
// the error box it showed, read and dismissed.
struct RunResult {
  DWORD exit_code = STILL_ACTIVE;
  MessageBoxSeen box;
};

std::string Quoted(const std::string& path);

// The first differences between two trees, one a line; "" when they are equal.
std::string Differences(const Tree& expected, const Tree& actual);

// How many entries `folder` lists ("." and ".." included).
size_t CountEntries(const std::string& folder);

// Ends the process at once. Under Wine TerminateProcess is a SIGKILL: no
// code of it runs any more, as after a crash or a power loss.
void KillNow(Process& process);

class E2eTest : public ::testing::Test {
 protected:
  // <test folder>\Orbelin as the install folder (empty), <test folder>\Temp
  // as TEMP with an empty staging folder, <test folder>\Desktop as the desktop.
  void SetUp() override;
  void TearDown() override;

  // Makes `folder` the install folder, in the registry too.
  void SetInstallFolder(const std::string& folder);
  // The stand-in application as Orbelin.exe in the install folder.
  void InstallApp();
  // Empty install and staging folders, Orbelin.exe installed.
  void ResetFolders();

  std::string AppPath() const { return install_ + "\\Orbelin.exe"; }
  std::string AppArgument() const { return Quoted(AppPath()); }  // what Orbelin passes
  std::string RollbackFolder() const { return install_ + "\\" + testsupport::kRollbackFolderName; }
  std::string Journal() const { return RollbackFolder() + "\\journal"; }
  std::string CommitMark() const { return RollbackFolder() + "\\committed"; }
  std::string RunLogPath() const { return temp_ + "\\" + testsupport::kRunLogName; }

  void SetRequest(const std::string& name, const std::string& value);

  // The updater under test, or `exe`, with this test's TEMP and fakeapp log.
  Process StartUpdater(const std::string& args, const std::string& cwd = "", const EnvChanges& env = {});
  Process StartUpdaterExe(const std::string& exe, const std::string& args, const std::string& cwd = "",
                          const EnvChanges& env = {});
  // Waits for the end of a started updater, reading and dismissing its error box.
  RunResult Finish(Process& updater);
  RunResult Run(const std::string& args, const std::string& cwd = "", const EnvChanges& env = {});
  // Waits (up to 30 s) until the updater has written its plan: the install has begun.
  bool WaitForJournal(const Process& updater) const;
  // The plan is written and the commit is still to come: files are moving.
  // (The journal stays after the commit, until the tidying.)
  bool Installing() const;

  // The fakeapp starts logged so far.
  size_t Starts() const;
  // The starts logged after the first `known` ones, waiting a moment for
  // `expected` of them: a program the updater started needs it.
  std::vector<FakeAppStart> StartsAfter(size_t known, size_t expected = 1) const;
  // True when nothing started after the first `known`; call it once the updater has ended.
  bool NothingStartedAfter(size_t known) const;

  // The whole run log, and the lines of the latest run.
  std::string RunLog() const;
  std::string LastRunLog() const;

  // Two running copies of the application, one of each bitness: the 64-bit
  // one at `app_path`, the 32-bit one under the same image name in a folder
  // beside it (the updater closes every process of that name).
  struct RunningCopies {
    Process x64, x86;
  };
  RunningCopies StartBothBitnesses(const std::string& app_path);
  static void ExpectClosed(const RunningCopies& copies);

  // An update of many files, for the runs that are killed or take a while:
  // the old version (every other file, its manifest and whatever the install
  // folder held) and an update of `files` files in three folders, staged.
  // Orbelin keeps its settings in two of them, which are swapped carrying
  // them over; the third holds nothing else and is swapped whole. A fourth,
  // docs, holds two of Orbelin's notes beside the one file the update
  // replaces there: merged into file by file, which costs less.
  static std::string FileName(int i);
  void LayOut(int files);
  // Stages the update (again): with the times it had the first time when
  // `same_times`, else with the times of now, which are remembered.
  void Stage(bool same_times = false);
  // The install folder as the whole new version leaves it.
  Tree NewVersion() const;
  void ExpectWholeNewVersion(const std::string& context) const;

  testsupport::TempDir dir_;
  std::string install_, temp_, staging_, desktop_, log_;
  testsupport::ScopedRegOverride shell_desktop_{testsupport::kShellFoldersKey, "Desktop"};
  testsupport::ScopedRegOverride user_shell_desktop_{testsupport::kUserShellFoldersKey, "Desktop"};

  int files_ = 0;
  Tree old_version_, staged_;
  std::map<std::string, FILETIME> staged_times_;
};

}  // namespace e2e
