// Folders the update replaces whole are swapped: the installed folder goes
// aside whole and the staged one comes in whole, two renames in all. Merges
// keep working where a folder holds anything the update doesn't bring, and
// a swap that can't be made takes the file-by-file road.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "install_fixture.h"
#include "links.h"
#include "platform/fs.h"
#include "platform/scoped.h"
#include "platform/text.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

// Folders of every kind a swap meets: app (replaced whole, with a new file
// and a nested folder: one swap), lib (one file the update doesn't bring:
// merged), nest (merged, with a folder inside replaced whole: swapped),
// media (holds a link: merged, the link kept).
class SwapTest : public InstallTest {
 protected:
  void LayOutFolders() {
    RemoveTreeLong(install_);
    RemoveTreeLong(staging_);
    WriteFile(install_ + "\\Orbelin.exe", "exe 1");
    WriteFile(install_ + "\\app\\a.dll", "a 1");
    WriteFile(install_ + "\\app\\res\\r.txt", "r 1");
    WriteFile(install_ + "\\lib\\x.dll", "x 1");
    WriteFile(install_ + "\\lib\\user.ini", "the user's settings");
    WriteFile(install_ + "\\nest\\keep.txt", "kept");
    WriteFile(install_ + "\\nest\\inner\\i.dll", "i 1");
    WriteFile(install_ + "\\media\\m.bin", "m 1");
    WriteFile(install_ + "\\installed_upd.xml", "<v1/>");
    WriteFile(dir_ / "elsewhere\\e.txt", "elsewhere");

    WriteFile(staging_ + "\\Orbelin.exe", "exe 2");
    WriteFile(staging_ + "\\app\\a.dll", "a 2");
    WriteFile(staging_ + "\\app\\new.dll", "new 2");
    WriteFile(staging_ + "\\app\\res\\r.txt", "r 2");
    WriteFile(staging_ + "\\lib\\x.dll", "x 2");
    WriteFile(staging_ + "\\nest\\inner\\i.dll", "i 2");
    WriteFile(staging_ + "\\media\\m.bin", "m 2");
    WriteFile(staging_ + "\\installed_upd.xml.new", "<v2/>");
    RememberVersions();
  }
  void AddLink() {
    if (!linked_) linked_ = MakeLink(install_ + "\\media\\shortcut", dir_ / "elsewhere");
    ASSERT_TRUE(linked_);
  }
  void TearDown() override {
    if (linked_) RemoveLink(install_ + "\\media\\shortcut");
  }
  // With the link, which Snapshot shows as the folder it leads to.
  Tree Expected(const Tree& tree) {
    Tree expected = tree;
    expected["media\\shortcut\\"] = "<dir>";
    expected["media\\shortcut\\e.txt"] = "elsewhere";
    return expected;
  }

  bool linked_ = false;
};

TEST_F(SwapTest, SwapsWhatItReplacesWholeAndMergesTheRest) {
  LayOutFolders();
  AddLink();
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  EXPECT_EQ(2u, report.folders_swapped);  // app, nest\inner
  EXPECT_EQ(6u, report.files_replaced);   // Orbelin.exe, a.dll, r.txt, x.dll, i.dll, m.bin
  EXPECT_EQ(Expected(new_install_), Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_TRUE(Snapshot(staging_).empty()) << Describe(Snapshot(staging_));
  EXPECT_FALSE(DirExists(RollbackFolder()));
  EXPECT_TRUE(IsLink(install_ + "\\media\\shortcut"));
  EXPECT_EQ("elsewhere", ReadFile(dir_ / "elsewhere\\e.txt"));
}

// Windows refuses to rename a folder while a file in it is open (shown here
// through the fault seam: Wine renames it): that folder's files go one by one.
TEST_F(SwapTest, ARefusedSwapTakesTheFileByFileRoad) {
  for (const DWORD refusal : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
    // The installed folder, or the staged one (a scanner at the fresh download).
    for (const bool staged : {false, true}) {
      LayOutFolders();
      update::DiskFaults faults;
      faults.fail_path = platform::FullPath((staged ? staging_ : install_) + "\\app");
      faults.fail_path_error = refusal;
      const InstallReport report = Install(&faults);
      EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
      EXPECT_EQ(2u, report.folders_swapped);  // nest\inner and media (no link in it here), not app
      EXPECT_EQ(new_install_, Snapshot(install_)) << Describe(Snapshot(install_));
      EXPECT_TRUE(Snapshot(staging_).empty());
      EXPECT_FALSE(DirExists(RollbackFolder()));
    }
  }
}

// A file below a folder that could be swapped is held open: the swap is
// refused (on Windows by the rename, here by the look at what is open), the
// held file fails the install, and everything rolls back.
TEST_F(SwapTest, AFileHeldOpenInAFolderItWouldSwapRollsEverythingBack) {
  LayOutFolders();
  platform::ScopedHandle holder = HoldFile(install_ + "\\app\\res\\r.txt");
  ASSERT_TRUE(holder.valid());
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  ASSERT_FALSE(report.failures.empty());
  EXPECT_EQ(install_ + "\\app\\res\\r.txt", report.failures[0].path);
  holder.reset();
  ExpectOld("rolled back");
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("installed");
}

// A kill after every change, a swap's two renames included, and the next run
// ends whole; on the same volume and across volumes (staging on T:).
TEST_F(SwapTest, AKillAtAnyMomentEndsWholeAcrossVolumesToo) {
  const std::string home = staging_;
  for (const bool across : {false, true}) {
    if (across) {
      if (!DirExists("T:\\")) continue;
      staging_ = "T:\\obswap" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
    }
    LayOutFolders();
    update::DiskFaults counter;
    ASSERT_EQ(InstallStatus::kInstalled, Install(&counter).status);
    for (long n = 0; n <= counter.steps; ++n) {
      const std::string context = std::string(across ? "across volumes, " : "") + "killed after " + std::to_string(n);
      LayOutFolders();
      update::DiskFaults kill;
      kill.abandon_after = n;
      try {
        Install(&kill);
      } catch (const update::Abandoned&) {
      }
      EXPECT_TRUE(Succeeded(Install())) << context;
      ExpectNew(context);
      EXPECT_FALSE(DirExists(RollbackFolder())) << context;
      if (HasFailure()) break;
    }
    if (across) RemoveTree(platform::ExtractFilePath(staging_));
  }
  staging_ = home;
}

// Killed with a folder swapped in, then Orbelin wrote into that folder: the
// undo takes back only the update's files, and the installed folder's own
// come back beside what Orbelin wrote, which stays.
TEST_F(SwapTest, WhatOrbelinWroteIntoASwappedFolderStays) {
  LayOutFolders();
  InstallKilledBeforeTheCommit();
  ASSERT_EQ("a 2", ReadFile(install_ + "\\app\\a.dll"));
  WriteFile(install_ + "\\app\\orbelin.log", "written after the kill");

  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status);  // the update's app\ files were discarded
  Tree expected = old_install_;
  expected["app\\orbelin.log"] = "written after the kill";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// What the splash is told: a swap's entries count when it lands.
TEST_F(SwapTest, ASwapsEntriesCountWhenItLands) {
  LayOutFolders();
  update::InstallProgress progress;
  update::InstallOptions options;
  options.progress = &progress;
  EXPECT_EQ(InstallStatus::kInstalled, update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options).status);
  const update::ProgressCounts done = progress.Read();
  EXPECT_EQ(done.entries, done.entries_placed);
  EXPECT_GE(done.entries, 8u);
}

// A rename that meets another volume after a swap has landed: everything is
// put back, and the install starts again by copying. What the report counts
// is that second install's alone: each swap once.
TEST_F(SwapTest, AnInstallThatTurnsToCopyingCountsEachSwapOnce) {
  LayOutFolders();
  update::DiskFaults counter;
  const InstallReport whole = Install(&counter);
  ASSERT_EQ(InstallStatus::kInstalled, whole.status);
  ASSERT_EQ(3u, whole.folders_swapped);  // app, nest\inner and media
  int turned = 0;
  for (long n = 0; n < counter.steps; ++n) {
    const std::string context = "change " + std::to_string(n) + " met another volume";
    LayOutFolders();
    update::DiskFaults other_volume;
    other_volume.fail_step = n;
    other_volume.fail_error = ERROR_NOT_SAME_DEVICE;
    const InstallReport report = Install(&other_volume);
    if (report.status == InstallStatus::kInstalled && !report.across_volumes) continue;  // met in the tidy
    if (report.status == InstallStatus::kInstalled) {
      EXPECT_EQ(new_install_, Snapshot(install_)) << context;
      ++turned;
      EXPECT_EQ(whole.folders_swapped, report.folders_swapped) << context;
      EXPECT_EQ(whole.entries_moved, report.entries_moved) << context;
      EXPECT_EQ(whole.files_replaced, report.files_replaced) << context;
    } else {
      EXPECT_EQ(old_install_, Snapshot(install_)) << context;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(turned, 2);
}

}  // namespace

namespace {

// An empty folder of the old version swapped for the update's, a kill at any
// moment, and both copies of the journal lost: the backups bring every file
// back, and the empty folder too, which no file of theirs would.
TEST_F(SwapTest, AnEmptyFolderComesBackWithTheBackupsWhenTheJournalIsLost) {
  const auto lay_out = [this] {
    LayOutFolders();
    MakeDirs(install_ + "\\empty\\inner");
    MakeDirs(staging_ + "\\empty\\inner");
    RememberVersions();
  };
  lay_out();
  update::DiskFaults counter;
  ASSERT_EQ(InstallStatus::kInstalled, Install(&counter).status);
  for (long n = 0; n < counter.steps; ++n) {
    const std::string context = "killed after " + std::to_string(n);
    lay_out();
    update::DiskFaults kill;
    kill.abandon_after = n;
    try {
      Install(&kill);
    } catch (const update::Abandoned&) {
    }
    if (!FileExists(RollbackFolder() + "\\journal") || FileExists(RollbackFolder() + "\\committed")) continue;
    for (const char* copy : {"journal", "journal.2"}) WriteFile(RollbackFolder() + "\\" + copy, "");
    const InstallReport report = Install();
    EXPECT_NE(InstallStatus::kInstalled, report.status) << context;
    EXPECT_TRUE(DirExists(install_ + "\\empty\\inner")) << context << "\n" << Describe(Snapshot(install_));
    EXPECT_EQ("exe 1", ReadFile(install_ + "\\Orbelin.exe")) << context;
    if (HasFailure()) return;
  }
}

}  // namespace
