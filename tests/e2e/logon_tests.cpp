// The logon entry end to end: an install cut off for good is finished at the
// next logon by the copy of the updater the entry names (logon_entry.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_fixture.h"
#include "platform/scoped.h"
#include "program/logon_entry.h"
#include "program/utils.h"
#include "testsupport.h"

namespace e2e {
namespace {

using namespace testsupport;
using logon_entry::kRunKey;
using logon_entry::kValueName;

class LogonTest : public E2eTest {
 protected:
  void TearDown() override {
    utils::KillProcessesByName(logon_entry::kCopyName);
    ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kRunKey, kValueName);
    E2eTest::TearDown();
  }

  std::string Copy() const { return temp_ + "\\" + logon_entry::kCopyName; }
  std::string Entry() const { return RegStringRaw(kRunKey, kValueName); }
  bool EntryExists() const { return RegValueExists(kRunKey, kValueName); }

  // The next logon after a cut: every process the test started is ended
  // already (the cut); wineboot then runs the Run entries as a logon does.
  // Waits for the run the entry started to end; its exit code, from its log.
  DWORD Logon() {
    const size_t known = RunLog().size();
    char system[MAX_PATH];
    ::GetSystemDirectoryA(system, MAX_PATH);
    Process boot = StartUpdaterExe(std::string(system) + "\\wineboot.exe", "");
    EXPECT_EQ(0u, WaitForExit(boot.handle.get(), 60000)) << "wineboot";
    constexpr char kExitLine[] = "] exit code ";
    for (const ULONGLONG start = ::GetTickCount64(); ::GetTickCount64() - start < kRunTimeoutMs; ::Sleep(50)) {
      const std::string log = RunLog();
      const size_t line = log.find(kExitLine, known);
      if (line != std::string::npos) {
        EXPECT_NE(std::string::npos, log.find("started at logon", known)) << log.substr(known);
        return std::strtoul(log.c_str() + line + sizeof(kExitLine) - 1, nullptr, 10);
      }
    }
    ADD_FAILURE() << "no run at logon ended:\n" << RunLog().substr(known);
    return STILL_ACTIVE;
  }
};

// Killed mid-apply, then cut off (no run of Orbelin's follows): the next
// logon finishes the install and starts Orbelin once; nothing of the entry
// is left but the copy the logon run ran from, which the next run deletes.
// Also when the update replaces the updater itself, and with Orbelin started
// at logon on its own before the entry's run.
TEST_F(LogonTest, AnInstallCutOffMidApplyIsFinishedAtTheNextLogon) {
  constexpr int kFiles = 2000;
  for (const bool self_update : {false, true}) {
    SCOPED_TRACE(self_update ? "a self-update" : "an update");
    bool killed_mid_apply = false;
    std::string updater_exe = ObupdatePath();
    for (const DWORD delay_ms : {150, 300, 60, 600}) {
      RemoveTree(install_);
      RemoveTree(staging_);
      MakeDirs(install_);
      InstallApp();
      if (self_update) {
        // The updater runs from the install folder, and the update brings a new one.
        updater_exe = install_ + "\\obupdate.exe";
        ASSERT_TRUE(::CopyFileA(ObupdatePath().c_str(), updater_exe.c_str(), FALSE));
        MakeDirs(staging_);
        WriteFile(staging_ + "\\obupdate.exe", ReadFile(updater_exe) + "new updater");
      }
      LayOut(kFiles);
      // Held by a scanner, so that pack0's files go one by one: the kill lands while they move.
      platform::ScopedHandle settings = HoldFile(install_ + "\\pack0\\settings.ini");
      Process updater = StartUpdaterExe(updater_exe, AppArgument());
      ASSERT_TRUE(WaitForJournal(updater)) << LastRunLog();
      ::Sleep(delay_ms);
      KillNow(updater);
      killed_mid_apply = Installing() && (!self_update || ReadFile(updater_exe) != ReadFile(ObupdatePath()));
      if (killed_mid_apply) break;
    }
    ASSERT_TRUE(killed_mid_apply) << "the kill should land while files move (and after the updater's own)";
    EXPECT_EQ(Quoted(Copy()) + " " + AppArgument(), Entry());
    EXPECT_TRUE(FileExists(Copy()));

    // Orbelin may start at logon on its own, from the half-installed folder:
    // it is closed and started again, as in any run.
    const size_t known = Starts();
    Process early;
    if (self_update) early = StartFakeApp(AppPath(), log_);
    EXPECT_EQ(0u, Logon()) << LastRunLog();
    ExpectWholeNewVersion("after the logon");
    EXPECT_FALSE(DirExists(RollbackFolder()));
    EXPECT_FALSE(EntryExists());
    const size_t started = self_update ? 1 : 0;
    EXPECT_EQ(1u, StartsAfter(known + started).size()) << "Orbelin started by the logon run";
    EXPECT_TRUE(NothingStartedAfter(known + started + 1)) << "and only once";
    if (self_update) {
      EXPECT_EQ(0u, WaitForExit(early.handle.get(), 0)) << "the early copy was closed";
    }

    // The copy the logon run ran from is deleted by the next run.
    EXPECT_TRUE(FileExists(Copy()));
    EXPECT_EQ(0u, Run(AppArgument()).exit_code);
    EXPECT_FALSE(FileExists(Copy()));
    EXPECT_FALSE(EntryExists());
    KillLoggedFakeApps(log_);
    if (HasFailure()) return;
  }
}

// A run that ends whole, installed or rolled back, leaves no entry: it was
// there while the install folder changed, and is gone with its copy.
TEST_F(LogonTest, ARunThatEndsWholeLeavesNoEntry) {
  InstallApp();
  WriteFile(install_ + "\\busy.txt", "old");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "rolled back" : "installed");
    WriteFile(staging_ + "\\busy.txt", "new");
    WriteFile(staging_ + "\\free.txt", "free");
    platform::ScopedHandle holder;
    if (held) holder = HoldFile(install_ + "\\busy.txt");
    const RunResult run = Run(AppArgument(), "", {{"OBUPDATE_TEST_BUSY_WAIT_MS", "300"}});
    EXPECT_EQ(held ? 2u : 0u, run.exit_code);
    holder.reset();
    EXPECT_EQ(held ? "old" : "new", ReadFile(install_ + "\\busy.txt"));
    EXPECT_NE(std::string::npos, LastRunLog().find("logon entry written")) << LastRunLog();
    EXPECT_NE(std::string::npos, LastRunLog().find("logon entry removed")) << LastRunLog();
    EXPECT_FALSE(EntryExists());
    EXPECT_FALSE(FileExists(Copy()));
  }
  // Nothing staged: nothing is changed, and no entry is written.
  EXPECT_EQ(0u, Run(AppArgument()).exit_code);
  EXPECT_EQ(std::string::npos, LastRunLog().find("logon entry")) << LastRunLog();
}

// An entry whose install is no longer in flight (the user deleted the
// install, or a run of Orbelin's finished it) is removed by the run it
// starts, and nothing else happens.
TEST_F(LogonTest, AnEntryWithNothingInFlightIsRemovedAndNothingElseHappens) {
  InstallApp();
  WriteFile(staging_ + "\\a.txt", "a");
  ASSERT_TRUE(::CopyFileA(ObupdatePath().c_str(), Copy().c_str(), FALSE));
  SetRegString(kRunKey, kValueName, Quoted(Copy()) + " " + AppArgument());
  const size_t known = Starts();

  Process logon_run = StartUpdaterExe(Copy(), AppArgument());
  const RunResult run = Finish(logon_run);
  EXPECT_EQ(0u, run.exit_code);
  EXPECT_FALSE(run.box.shown) << run.box.text;
  EXPECT_FALSE(EntryExists());
  EXPECT_EQ("a", ReadFile(staging_ + "\\a.txt")) << "nothing installed";
  EXPECT_FALSE(FileExists(install_ + "\\a.txt"));
  EXPECT_TRUE(NothingStartedAfter(known));
}

}  // namespace
}  // namespace e2e
