// After a kill mid-install the world goes on before the next run: Orbelin is
// repaired by its installer, TEMP is cleaned again and again, the install
// folder moves to another volume, a folder of it is deleted, the journal is
// damaged, a path can't be told. Whatever it did, the next runs change only
// what the update placed, never take a file of someone else's back, never
// stop for good, and end whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "install_fixture.h"
#include "links.h"
#include "platform/scoped.h"
#include "platform/text.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

class InterruptedTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    pristine_ = dir_ / "pristine";
    // How many changes come before the commit.
    LayOut();
    update::DiskFaults counter;
    update::InstallOptions options;
    options.faults = &counter;
    int checks = 0;
    options.close_application = [&] {
      if (++checks == 2) steps_ = counter.steps;
      return true;
    };
    ASSERT_EQ(InstallStatus::kInstalled, update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options).status);
    ASSERT_GT(steps_, 12);
  }

  // Lays out, keeps a copy of the staged update, and kills an install after
  // `n` of its changes.
  void KillAfter(long n) {
    LayOut();
    StagedAnHourAgo(staging_);
    RemoveTree(pristine_);
    CopyTree(staging_, pristine_);
    update::DiskFaults kill;
    kill.abandon_after = n;
    EXPECT_THROW(Install(&kill), update::Abandoned) << "killed after " << n;
  }
  // The same update staged again, with the times it had.
  void StageAgain() {
    RemoveTree(staging_);
    CopyTree(pristine_, staging_);
  }
  // Kill points spread over the apply, where some files are in place and
  // some not, up to the last change before the commit.
  std::vector<long> KillPoints() const { return {steps_ / 3, steps_ / 2, 2 * steps_ / 3, steps_}; }

  std::string pristine_;
  long steps_ = 0;
};

// Orbelin's own installer writes every file of its version anew ("repair").
// Those files are not the update's: they stay, and the backups of the files
// they took the place of are discarded.
TEST_F(InterruptedTest, ARepairInstallAfterAKillIsNeverTakenBack) {
  for (const long n : KillPoints()) {
    SCOPED_TRACE("killed after " + std::to_string(n));
    KillAfter(n);
    Tree repaired;
    for (const auto& [path, content] : old_install_) {
      if (content == "<dir>") continue;
      ::SetFileAttributesA((install_ + "\\" + path).c_str(), FILE_ATTRIBUTE_NORMAL);
      WriteFile(install_ + "\\" + path, path + " as the installer wrote it");
      repaired[path] = path + " as the installer wrote it";
    }

    const InstallReport report = Install();
    const Tree install = Snapshot(install_);
    if (report.status == InstallStatus::kInstalled) {
      // None of the update's files had left the staging folder yet: the whole update went in.
      EXPECT_EQ("exe 2", ReadFile(install_ + "\\Orbelin.exe"));
    } else {
      EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status);
      EXPECT_GT(report.foreign_kept, 0u);
      for (const auto& [path, content] : repaired) EXPECT_EQ(content, ReadFile(install_ + "\\" + path)) << path;
      for (const auto& [path, content] : install) EXPECT_TRUE(old_install_.count(path)) << path << " stayed";
    }
    EXPECT_FALSE(DirExists(RollbackFolder()));

    // Staged again, the update installs whole over the repaired version.
    StageAgain();
    EXPECT_TRUE(Succeeded(Install()));
    Tree expected = new_install_;
    expected["data\\kept.txt"] = repaired["data\\kept.txt"];
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
    if (HasFailure()) return;
  }
}

// A cleaner runs once, then again (Storage Sense, then the user): the staging
// folder left by the kill is never installed in part, however many passes
// deleted from it, also when the run that marks it is killed in turn.
TEST_F(InterruptedTest, AStagingFolderCleanedAgainAndAgainIsNeverInstalledInPart) {
  const auto clean_one_pass = [&](int pass) {
    int i = 0, deleted = 0;
    for (const auto& [path, content] : Listing(staging_))
      if (content != "<dir>" && i++ % 2 == pass % 2) deleted += ::DeleteFileA((staging_ + "\\" + path).c_str());
    return deleted;
  };
  for (const long n : KillPoints()) {
    for (long m = -1; m < 8; ++m) {
      SCOPED_TRACE("killed after " + std::to_string(n) + ", its recovery killed after " + std::to_string(m));
      KillAfter(n);
      if (clean_one_pass(0) == 0) continue;  // every file had left the staging folder
      if (m >= 0) {
        update::DiskFaults kill;
        kill.abandon_after = m;
        try {
          Install(&kill);
        } catch (const update::Abandoned&) {
        }
      }
      for (int pass = 1; pass < 4; ++pass) {
        const InstallReport report = Install();
        EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << "pass " << pass;
        EXPECT_EQ(old_install_, Snapshot(install_)) << "pass " << pass << "\n" << Describe(Snapshot(install_));
        clean_one_pass(pass);
      }
      StageAgain();
      EXPECT_EQ(InstallStatus::kInstalled, Install().status);
      ExpectNew("");
      if (HasFailure()) return;
    }
  }
}

// The mark itself in use (a scanner reading it) or damaged: the staging
// folder it kept out is still never installed in part.
TEST_F(InterruptedTest, AMarkInUseOrDamagedStillKeepsAPartialStagingFolderOut) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "in use");
    KillAfter(steps_ / 2);
    for (const auto& [path, content] : Listing(staging_)) {
      if (content == "<dir>") continue;
      ASSERT_TRUE(::DeleteFileA((staging_ + "\\" + path).c_str()));
      break;
    }
    ASSERT_EQ(InstallStatus::kStagingIncomplete, Install().status);
    const std::string mark = platform::ExtractFilePath(staging_) + "obupdate.staging.incomplete";
    const std::string marked = ReadFile(mark);
    ASSERT_FALSE(marked.empty());
    if (damaged) {
      WriteFile(mark, "obupdate-mark 1\nplan\n");  // its checksum lost
      EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status);
    } else {
      const platform::ScopedHandle scanner(
          ::CreateFileA(mark.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(scanner.valid());
      EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status);
    }
    EXPECT_EQ(damaged, ReadFile(mark) != marked);
    EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status);  // and the runs after it
    EXPECT_EQ(old_install_, Snapshot(install_)) << Describe(Snapshot(install_));

    StageAgain();
    EXPECT_EQ(InstallStatus::kInstalled, Install().status);
    ExpectNew("");
    EXPECT_FALSE(FileExists(mark));
    if (HasFailure()) return;
  }
}

// The install folder, with its rollback folder, moved to another drive after
// the kill: the update's files can't go back to their staging spots there,
// so they are discarded in their own rollback folder, and the previous
// version comes back whole. On a volume that keeps times to the second (K:)
// the moved files' times are rounded, and still known as the update's.
TEST_F(InterruptedTest, AnInstallFolderMovedToAnotherVolumeComesBackWhole) {
  const std::string home = install_;
  for (const char* volume : {"T:\\", "K:\\"}) {
    if (!DirExists(volume)) continue;
    for (const long n : KillPoints()) {
      SCOPED_TRACE(std::string("moved to ") + volume + ", killed after " + std::to_string(n));
      install_ = home;
      KillAfter(n);
      const std::string moved = std::string(volume) + "obmoved" + std::to_string(::GetCurrentProcessId());
      RemoveTree(moved);
      CopyTree(install_, moved + "\\Orbelin");
      RemoveTree(install_);
      install_ = moved + "\\Orbelin";

      const InstallReport report = Install();
      if (report.status == InstallStatus::kStagingIncomplete) {
        EXPECT_EQ(old_install_, Snapshot(install_)) << Describe(Snapshot(install_));
      } else {
        // Nothing of the update had left its staging spot yet.
        EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
      }
      StageAgain();
      EXPECT_TRUE(Succeeded(Install()));
      ExpectNew("");
      EXPECT_FALSE(DirExists(RollbackFolder()));
      RemoveTree(moved);
      if (HasFailure()) return;
    }
  }
  install_ = home;
}

// A folder whose files the update was replacing deleted after the kill (by a
// repair tool, or the user): made again for the backups, which come back.
TEST_F(InterruptedTest, AFolderBeingReplacedThatIsDeletedIsMadeAgainForItsBackups) {
  for (const long n : {steps_ / 2, 2 * steps_ / 3, steps_}) {
    SCOPED_TRACE("killed after " + std::to_string(n));
    KillAfter(n);
    if (!FileExists(RollbackFolder() + "\\old\\data\\shared.txt")) continue;  // not yet replaced
    RemoveTree(install_ + "\\data");

    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << update::DescribeInstallFailure(report);
    Tree expected = old_install_;
    expected.erase("data\\kept.txt");  // the user's deletion stands
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));

    StageAgain();
    EXPECT_EQ(InstallStatus::kInstalled, Install().status);
    expected = new_install_;
    expected.erase("data\\kept.txt");
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
    if (HasFailure()) return;
  }
}

// Copied onto a volume that keeps file times to the second, the update's
// files are still known as its own when a held file rolls the install back:
// none stays, and the previous version is whole.
TEST_F(InterruptedTest, OnAVolumeThatKeepsTimesToTheSecondTheUndoKnowsItsCopies) {
  if (!DirExists("K:\\")) GTEST_SKIP() << "no volume with coarse file times in this prefix (needs root)";
  install_ = "K:\\obcoarse" + std::to_string(::GetCurrentProcessId()) + "\\Orbelin";
  LayOut();
  {
    platform::ScopedHandle holder = HoldFile(install_ + "\\readme.txt");
    ASSERT_TRUE(holder.valid());
    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kRolledBack, report.status);
    EXPECT_TRUE(report.across_volumes);
    EXPECT_EQ(0u, report.foreign_kept);
  }
  ExpectOld("rolled back");
  EXPECT_FALSE(DirExists(RollbackFolder()));
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("installed");

  // And a kill, then the next run.
  for (const long n : {CountSteps() / 2, CountSteps() - 4}) {
    LayOutAndInstallKilledAfter(n);
    EXPECT_TRUE(Succeeded(Install())) << n;
    ExpectNew("killed after " + std::to_string(n));
  }
  RemoveTree(platform::ExtractFilePath(install_));
}

// Both copies of the journal damaged (or of a version this program doesn't
// know): the backups come back over whatever stands in their place, the
// update's new manifest is discarded, and nothing is installed in that run,
// nor later from the staging folder as it was. One copy damaged: the other is read.
TEST_F(InterruptedTest, AJournalThatCantBeReadPutsTheBackupsBackAndInstallsNothingThatRun) {
  const char* const damages[] = {"", "obupdate-journal 2\nbackup\told\n", "\xff\xfe garbage"};
  for (const int damaged : {1, 2, 3}) {  // the first copy, the second, both
    for (const bool staging_cleaned : {false, true}) {
      const char* damage = damages[(damaged + staging_cleaned) % 3];
      SCOPED_TRACE("copies damaged: " + std::to_string(damaged) + (staging_cleaned ? ", staging cleaned" : ""));
      KillAfter(steps_ / 2);
      if (damaged & 1) WriteFile(RollbackFolder() + "\\journal", damage);
      if (damaged & 2) WriteFile(RollbackFolder() + "\\journal.2", damage);
      if (staging_cleaned) RemoveTree(staging_ + "\\data");
      bool staged_file = false;
      for (const auto& [path, content] : Listing(staging_)) staged_file = staged_file || content != "<dir>";

      const InstallReport report = Install();
      if (damaged != 3) {
        // Read from the other copy: as after any kill.
        EXPECT_EQ(staging_cleaned ? InstallStatus::kStagingIncomplete : InstallStatus::kInstalled, report.status);
        if (staging_cleaned) {
          EXPECT_EQ(old_install_, Snapshot(install_)) << Describe(Snapshot(install_));
        }
      } else {
        EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status);
        // Every file of the previous version is back and its manifest; files
        // new to the install may stay, since nothing readable records them.
        const Tree install = Snapshot(install_);
        for (const auto& [path, content] : old_install_) {
          const auto found = install.find(path);
          EXPECT_TRUE(found != install.end() && found->second == content) << path << "\n" << Describe(install);
        }
        for (const auto& [path, content] : install)
          EXPECT_TRUE(old_install_.count(path) || new_install_[path] == content) << path;
        EXPECT_FALSE(FileExists(install_ + "\\installed_upd.xml.new"));
        EXPECT_EQ(damage, ReadFile(dir_ / "Temp\\obupdate.journal.unreadable"));
        // The staging folder as it is stays refused; a new download installs whole.
        EXPECT_EQ(staged_file ? InstallStatus::kStagingIncomplete : InstallStatus::kNothingStaged, Install().status);
        EXPECT_EQ("<v1/>", ReadFile(install_ + "\\installed_upd.xml"));
      }
      EXPECT_FALSE(DirExists(RollbackFolder()));
      StageAgain();
      if (damaged == 3) {
        for (const auto& [path, content] : Listing(staging_))
          if (content != "<dir>") WriteFile(staging_ + "\\" + path, ReadFile(staging_ + "\\" + path));
      }
      EXPECT_TRUE(Succeeded(Install()));
      ExpectNew("");
      if (HasFailure()) return;
    }
  }
}

// A commit mark torn by a crash while it was written is no commit: the
// install is undone and done again.
TEST_F(InterruptedTest, ATornCommitMarkIsNoCommit) {
  LayOut();
  InstallKilledBeforeTheCommit();
  WriteFile(RollbackFolder() + "\\committed", "obupdate-comm");
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

// What can't be told (a path behind a link that leads nowhere, or to a drive
// that is gone) is never taken for absent: the journal stays, the run ends
// without a restart (exit code 3), and once it can be told the install ends whole.
TEST_F(InterruptedTest, WhatCantBeToldIsNeverTakenForAbsent) {
  LayOut();
  InstallKilledBeforeTheCommit();
  const std::string journal = RollbackFolder() + "\\journal";
  const std::string kept = ReadFile(journal);
  ASSERT_TRUE(::DeleteFileA(journal.c_str()));
  ASSERT_TRUE(MakeLinkLoop(journal, false));
  const Tree before = Snapshot(install_);

  InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  ASSERT_FALSE(report.undo_failures.empty());
  EXPECT_EQ(journal, report.undo_failures[0].path);
  ASSERT_TRUE(RemoveLinkLoop(journal));
  EXPECT_EQ(before, Snapshot(install_)) << "nothing changed";
  WriteFile(journal, kept);

  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

// The same where the undo must discard what it takes back (the update is
// staged again, so the staging spots are taken) and the discard folder is
// what can't be told: the run ends, the journal kept, instead of looking
// for a free name in it for ever.
TEST_F(InterruptedTest, ADiscardFolderThatCantBeToldKeepsTheJournalAndEndsTheRun) {
  KillAfter(steps_);
  StageAgain();
  const std::string discard = RollbackFolder() + "\\discard";
  ASSERT_TRUE(MakeLinkLoop(discard, true));

  std::packaged_task<InstallReport()> run([this] { return Install(); });
  std::future<InstallReport> ended = run.get_future();
  std::thread(std::move(run)).detach();
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run never ended";
    std::fflush(stdout);
    std::_Exit(1);  // its thread can't be stopped
  }
  const InstallReport report = ended.get();
  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  EXPECT_TRUE(FileExists(RollbackFolder() + "\\journal"));
  ASSERT_TRUE(RemoveLinkLoop(discard));

  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

TEST_F(InterruptedTest, ALinkedFolderThatCantBeReachedKeepsTheJournalUntilItCanBe) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string media = "T:\\obunreach" + std::to_string(::GetCurrentProcessId());
  RemoveTree(media);
  LayOut();
  WriteFile(media + "\\clip.bin", "clip 1");
  ASSERT_TRUE(MakeLink(install_ + "\\media", media));
  WriteFile(staging_ + "\\media\\clip.bin", "clip 2");
  InstallKilledBeforeTheCommit();
  ASSERT_EQ("clip 2", ReadFile(media + "\\clip.bin"));
  // Its drive is gone: the link leads nowhere.
  ASSERT_TRUE(RemoveLink(install_ + "\\media"));
  ASSERT_TRUE(MakeLinkLoop(install_ + "\\media", true));

  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  EXPECT_TRUE(FileExists(RollbackFolder() + "\\journal"));
  EXPECT_EQ("clip 2", ReadFile(media + "\\clip.bin"));
  EXPECT_TRUE(FileExists(media + "\\obupdate_rollback\\old\\clip.bin"));

  // Back: the previous version comes back whole, then the update installs whole.
  ASSERT_TRUE(RemoveLinkLoop(install_ + "\\media"));
  ASSERT_TRUE(MakeLink(install_ + "\\media", media));
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  EXPECT_EQ("clip 2", ReadFile(media + "\\clip.bin"));
  EXPECT_EQ("exe 2", ReadFile(install_ + "\\Orbelin.exe"));
  EXPECT_FALSE(DirExists(media + "\\obupdate_rollback"));
  EXPECT_FALSE(DirExists(RollbackFolder()));
  ASSERT_TRUE(RemoveLink(install_ + "\\media"));
  RemoveTree(media);
}

// A linked folder's own rollback folder: what an earlier install left there
// goes before the next one uses it; what can't be removed yet (a backup held
// open) is left for a later run, and never stops the next update.
TEST_F(InterruptedTest, ALinkedFoldersRollbackFolderIsClearedAndWhatIsLeftNeverStopsAnUpdate) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string media = "T:\\obleft" + std::to_string(::GetCurrentProcessId());
  RemoveTree(media);
  LayOut();
  WriteFile(media + "\\clip.bin", "clip 1");
  WriteFile(media + "\\obupdate_rollback\\old\\clip.bin", "stale backup");
  WriteFile(media + "\\obupdate_rollback\\discard\\3", "stale");
  ASSERT_TRUE(MakeLink(install_ + "\\media", media));
  WriteFile(staging_ + "\\media\\clip.bin", "clip 2");

  update::InstallOptions options;
  options.tidy_later = true;
  EXPECT_EQ(InstallStatus::kInstalled, update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options).status);
  EXPECT_EQ("clip 2", ReadFile(media + "\\clip.bin"));
  EXPECT_EQ("clip 1", ReadFile(media + "\\obupdate_rollback\\old\\clip.bin")) << "the stale one went first";
  {
    // A backup held open: the tidying can't finish; the commit goes all the same.
    platform::ScopedHandle holder = HoldFile(media + "\\obupdate_rollback\\old\\clip.bin");
    ASSERT_TRUE(holder.valid());
    EXPECT_FALSE(update::FinishTidying(staging_ + "\\", install_ + "\\"));
    EXPECT_FALSE(FileExists(RollbackFolder() + "\\committed"));
    EXPECT_FALSE(FileExists(RollbackFolder() + "\\journal"));
    // The next update lands beside the leftover, under names of its own.
    WriteFile(staging_ + "\\b.txt", "b");
    WriteFile(staging_ + "\\media\\clip.bin", "clip 3");
    EXPECT_EQ(InstallStatus::kInstalled, Install().status);
    EXPECT_EQ("b", ReadFile(install_ + "\\b.txt"));
    EXPECT_EQ("clip 3", ReadFile(media + "\\clip.bin"));
    EXPECT_TRUE(FileExists(media + "\\obupdate_rollback\\old\\clip.bin"));
  }
  // Once free, the next update into that folder removes it first.
  WriteFile(staging_ + "\\media\\clip.bin", "clip 4");
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  EXPECT_EQ("clip 4", ReadFile(media + "\\clip.bin"));
  EXPECT_FALSE(DirExists(media + "\\obupdate_rollback"));
  EXPECT_FALSE(DirExists(RollbackFolder()));
  ASSERT_TRUE(RemoveLink(install_ + "\\media"));
  RemoveTree(media);
}

}  // namespace
