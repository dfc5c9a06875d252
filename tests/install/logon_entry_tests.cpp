// The logon entry against the install's hook and its InstallInFlight, as
// update.cpp joins them: written right before the first change, removed at
// the end of a run only once the install is whole (logon_entry.h).
#include <gtest/gtest.h>

#include <string>

#include "install_fixture.h"
#include "program/install/disk.h"
#include "program/logon_entry.h"
#include "testsupport.h"

namespace installtest {
namespace {

using namespace testsupport;
using update::InstallReport;
using update::InstallStatus;

class LogonEntryTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    temp_ = dir_ / "Temp\\";
    before_first_change_ = [this] { logon_entry::Add(temp_, install_ + "\\Orbelin.exe"); };
  }
  void TearDown() override { ::RegDeleteKeyValueA(HKEY_CURRENT_USER, logon_entry::kRunKey, logon_entry::kValueName); }

  bool EntryExists() const { return RegValueExists(logon_entry::kRunKey, logon_entry::kValueName); }
  bool CopyExists() const { return FileExists(temp_ + logon_entry::kCopyName); }
  bool InFlight() const { return update::InstallInFlight(install_ + "\\"); }
  // What the end of a run does once the install has reported.
  void EndOfRun() const { logon_entry::RemoveOnceWhole(temp_, install_ + "\\"); }
  // The folders hold the whole old version, or the whole new one, whatever
  // the rollback folder holds.
  bool Whole() const {
    Tree install = Snapshot(install_);
    const Tree staging = Snapshot(staging_);
    for (auto entry = install.begin(); entry != install.end();)
      entry = entry->first.rfind(kRollbackFolderName, 0) == 0 ? install.erase(entry) : std::next(entry);
    return (install == old_install_ && staging == old_staging_) || (install == new_install_ && staging.empty());
  }

  std::string temp_;
};

// A kill at any change leaves the entry; while the folders are not whole
// (mid-apply, mid-undo, mid-tidy), the install is in flight, so that no run's
// end removes it; the run that puts it right does.
TEST_F(LogonEntryTest, AKillAtAnyChangeLeavesTheEntryUntilTheInstallIsWhole) {
  const long steps = CountSteps();
  EndOfRun();
  ASSERT_FALSE(EntryExists());
  for (long n = 0; n < steps; ++n) {
    const std::string context = "killed after " + std::to_string(n) + " of " + std::to_string(steps) + " changes";
    LayOutAndInstallKilledAfter(n);
    EXPECT_TRUE(EntryExists()) << context;
    EXPECT_TRUE(CopyExists()) << context;
    if (!Whole()) {
      EXPECT_TRUE(InFlight()) << context << ": the folders are not whole\n" << Describe(Snapshot(install_));
    }

    // The next run, killed in its recovery at a change of its own, keeps it too.
    update::DiskFaults kill_recovery;
    kill_recovery.abandon_after = n % 7;
    try {
      Install(&kill_recovery);
      EndOfRun();
    } catch (const update::Abandoned&) {
      EXPECT_TRUE(EntryExists()) << context << ", recovery killed";
    }
    EXPECT_TRUE(Succeeded(Install())) << context;
    EndOfRun();
    ExpectNew(context);
    EXPECT_FALSE(EntryExists()) << context;
    EXPECT_FALSE(CopyExists()) << context;
    if (HasFailure()) return;
  }
}

// Each way a run ends: the entry was there from before the first change, and
// is gone at the end only where the install is whole.
TEST_F(LogonEntryTest, EachWayARunEndsKeepsTheEntryOnlyWhileTheInstallIsNotWhole) {
  const long steps = CountSteps();
  EndOfRun();
  const struct {
    const char* name;
    long fail_step;  // -1: none
    bool held;       // a placed file held open: the undo can't finish
    InstallStatus status;
    bool kept;
  } cases[] = {
      {"installed", -1, false, InstallStatus::kInstalled, false},
      {"rolled back", steps / 2, false, InstallStatus::kRolledBack, false},
      {"the undo can't finish", steps / 2, true, InstallStatus::kUndoIncomplete, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut();
    bool called = false, seen_before_first_change = false;
    before_first_change_ = [&] {
      if (!called) seen_before_first_change = Snapshot(install_) == old_install_ && !DirExists(RollbackFolder());
      called = true;
      logon_entry::Add(temp_, install_ + "\\Orbelin.exe");
    };
    update::DiskFaults faults;
    faults.fail_step = c.fail_step;
    faults.fail_error = ERROR_ACCESS_DENIED;
    platform::ScopedHandle holder;
    InstallReport report;
    if (c.held) {
      // Killed halfway, then a placed file held open while the next run undoes it.
      LayOutAndInstallKilledAfter(steps / 2);
      // (The last one found: Wine renames a folder with an open file in it.)
      std::string placed;
      for (const char* candidate : {"plugins\\p.dll", "Orbelin.exe", "readme.txt", "data\\shared.txt"})
        if (!FileExists(staging_ + "\\" + candidate) && FileExists(install_ + "\\" + candidate)) placed = candidate;
      ASSERT_FALSE(placed.empty());
      holder = HoldFile(install_ + "\\" + placed);
      ASSERT_TRUE(holder.valid());
      report = Install();
    } else {
      report = Install(c.fail_step < 0 ? nullptr : &faults);
    }
    EndOfRun();
    EXPECT_EQ(c.status, report.status);
    EXPECT_TRUE(seen_before_first_change);
    EXPECT_EQ(c.kept, EntryExists());
    EXPECT_EQ(c.kept, CopyExists());
    if (update::OutcomeOf(report.status).shows_box) {
      // A run at logon says so: no update of Orbelin's asked for it.
      const std::string at_logon = update::DescribeInstallFailure(report, true);
      EXPECT_NE(std::string::npos, at_logon.find("interrupted")) << at_logon;
      EXPECT_EQ(c.kept, at_logon.find("next logon") != std::string::npos) << at_logon;
      EXPECT_EQ(std::string::npos, at_logon.find("The update could not be installed")) << at_logon;
    }
    holder.reset();
    if (c.kept) {
      EXPECT_TRUE(Succeeded(Install()));
      EndOfRun();
      EXPECT_FALSE(EntryExists());
    }
  }
  // Nothing staged: nothing changes, and no entry is written.
  RemoveTree(staging_);
  MakeDirs(staging_);
  EXPECT_EQ(InstallStatus::kNothingStaged, Install().status);
  EXPECT_FALSE(EntryExists());
}

}  // namespace
}  // namespace installtest
