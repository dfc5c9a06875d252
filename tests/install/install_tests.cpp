// The all-or-nothing install in this process, on real folders: every change
// to the disk made to fail, or the run stopped dead before it as a kill would,
// and the trees checked afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

TEST_F(InstallTest, InstallsEverythingAndLeavesNothingBehind) {
  LayOut();
  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  ExpectNew("");
  EXPECT_TRUE(report.manifest_replaced);
  // Orbelin.exe, readme.txt, data\shared.txt, lib\x.dll, lib\sub\y.dll (the manifest not counted)
  EXPECT_EQ(5u, report.files_replaced);
  EXPECT_EQ(1u, report.folders_swapped);  // lib
  EXPECT_FALSE(report.across_volumes);
}

// SetUp leaves the staging folder there but empty, and no layout is made, so this is the plain
// start with no update waiting.
TEST_F(InstallTest, NothingStagedChangesNothing) {
  WriteFile(install_ + "\\installed_upd.xml", "<v1/>");
  const Tree before = Snapshot(install_);

  EXPECT_EQ(InstallStatus::kNothingStaged, Install().status);
  EXPECT_EQ(before, Snapshot(install_));
  EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
}

TEST_F(InstallTest, AKillAtAnyMomentIsRecoveredByTheNextRun) {
  const long steps = CountSteps();
  // Guards the loop below: with a count near zero it would pass while trying hardly any kill.
  ASSERT_GT(steps, 20);
  // n = 0 dies before the first change; n = steps never dies and stands for a run after a finished
  // install.
  for (long n = 0; n <= steps; ++n) {
    const std::string context = "killed after " + std::to_string(n) + " of " + std::to_string(steps) + " changes";
    // The staging folder as the kill left it: the next run puts the previous
    // version back and installs the whole update.
    LayOutAndInstallKilledAfter(n);
    // kNothingStaged is accepted too, since a kill late enough leaves the update in place and only
    // tidying to do.
    EXPECT_TRUE(Succeeded(Install())) << context;
    ExpectNew(context);
    EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback")) << context;

    // Part of the staging folder cleaned meanwhile: the previous version comes
    // back whole and nothing is installed, unless the kill came after the commit.
    LayOutAndInstallKilledAfter(n);
    // Read before the next run, which clears the rollback folder and the marker with it.
    const bool committed = FileExists(install_ + "\\obupdate_rollback\\committed");
    RemoveTree(staging_ + "\\data");
    const InstallReport report = Install();
    // At n == steps the install finished and took its marker away, so the marker alone wouldn't
    // tell. A kill so early that the next run has nothing to recover falls in neither branch: what
    // is left in staging is then simply taken as the update, and only the leftovers are checked.
    if (committed || n == steps) {
      EXPECT_TRUE(Succeeded(report)) << context;
      EXPECT_EQ(new_install_, Snapshot(install_)) << context;
    } else if (report.recovered) {
      EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << context;
      EXPECT_EQ(old_install_, Snapshot(install_)) << context << "\n" << Describe(Snapshot(install_));
      // Run again as it is, the same incomplete staging folder is still not installed.
      EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status) << context;
      EXPECT_EQ(old_install_, Snapshot(install_)) << context;
      // Cleaned whole: nothing to install, and nothing holds the next update back.
      RemoveTree(staging_);
      EXPECT_EQ(InstallStatus::kNothingStaged, Install().status) << context;
      // Refills staging without touching install_, by laying the installed half out in an unused
      // folder. old_install_ is then taken from that folder, whose contents are the same.
      LayOut(dir_ / "unused", staging_);
      EXPECT_EQ(InstallStatus::kInstalled, Install().status) << context;
    }
    EXPECT_TRUE(NothingLeftButTheMark()) << context;
    if (HasFailure()) return;
  }
}

TEST_F(InstallTest, AKillDuringRecoveryIsRecoveredByTheNextRun) {
  const long steps = CountSteps();
  // Kills at a quarter, half and three quarters of the install, each followed
  // by a recovery killed at each of its own first changes.
  for (long n : {steps / 4, steps / 2, 3 * steps / 4}) {
    for (long m = 0; m < 12; ++m) {
      const std::string context = "killed after " + std::to_string(n) + ", recovery killed after " + std::to_string(m);
      LayOut();
      update::DiskFaults kill, kill_recovery;
      kill.abandon_after = n;
      kill_recovery.abandon_after = m;
      // These n lie below the step count, so the first kill must strike. Whether the second does
      // depends on how many changes that run makes, which is why it is caught below and not
      // demanded.
      EXPECT_THROW(Install(&kill), update::Abandoned) << context;
      try {
        Install(&kill_recovery);
      } catch (const update::Abandoned&) {
      }
      EXPECT_TRUE(Succeeded(Install())) << context;
      ExpectNew(context);
      if (HasFailure()) return;
    }
  }
}

// Makes each change fail in turn, once per error. Every run must end either rolled back, with the
// old version and the staging folder untouched, or installed; a second run without faults must
// then reach the new version from both.
TEST_F(InstallTest, AFailedChangeLeavesTheOldVersionOrACompleteInstall) {
  const long steps = CountSteps();
  int copied_instead = 0;
  // A change that fails, and a rename that finds the install folder on
  // another volume after all (then the install copies instead).
  for (const DWORD error : {DWORD{ERROR_WRITE_FAULT}, DWORD{ERROR_NOT_SAME_DEVICE}}) {
    // Changes are numbered from 0, so the last one that can fail is steps - 1. The kill loops go
    // on to steps, as their number means changes already made.
    for (long n = 0; n < steps; ++n) {
      const std::string context =
          "change " + std::to_string(n) + " of " + std::to_string(steps) + " failed with " + std::to_string(error);
      LayOut();
      update::DiskFaults fault;
      fault.fail_step = n;
      fault.fail_error = error;
      const InstallReport report = Install(&fault);

      // One failed change must not spoil the undo as well, so an incomplete undo is never an
      // accepted outcome here.
      ASSERT_NE(InstallStatus::kUndoIncomplete, report.status) << context;
      if (report.status == InstallStatus::kRolledBack) {
        ExpectOld(context);
        EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback")) << context;
        // The report names the injected failure alone, with its own error code, and nothing that
        // followed from it.
        ASSERT_EQ(1u, report.failures.size()) << context;
        EXPECT_EQ(error, report.failures[0].error) << context;
      } else {
        // Failed while tidying after the commit, or copied instead: installed;
        // leftovers go with the next run.
        EXPECT_EQ(InstallStatus::kInstalled, report.status) << context;
        // Only the manifest is checked, since a failure while tidying may leave other things
        // behind. The whole trees are compared after the next run.
        EXPECT_EQ(new_install_["installed_upd.xml"], ReadFile(install_ + "\\installed_upd.xml")) << context;
        if (report.across_volumes) ++copied_instead;
      }
      EXPECT_TRUE(Succeeded(Install())) << context;
      ExpectNew(context);
      if (HasFailure()) return;
    }
  }
  // Without this the second error could roll back every time and the test would still pass with
  // the copying never tried.
  EXPECT_GT(copied_instead, 0);
}

TEST_F(InstallTest, AcrossVolumesNothingPartialStaysAndStagingIsKeptUntilTheCommit) {
  // T: is a folder on another file system in the test prefix (see scripts/lib/wine.sh).
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  // The process id keeps test runs that share T: apart. It has to be set before LayOut, which
  // fills whatever staging_ names.
  staging_ = "T:\\obinstall" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
  LayOut();
  const InstallReport first = Install();
  EXPECT_EQ(InstallStatus::kInstalled, first.status);
  EXPECT_TRUE(first.across_volumes);
  EXPECT_EQ(49u, first.bytes_copied);  // the staged files' bytes
  ExpectNew("copied");
  // Counted again here because copying takes other changes than renaming; the loop then tries
  // every third kill point.
  const long steps = CountSteps();
  for (long n = 0; n <= steps; n += 3) {
    const std::string context = "across volumes, killed after " + std::to_string(n) + " of " + std::to_string(steps);
    LayOutAndInstallKilledAfter(n);
    // Staged files are deleted only once the install is committed.
    const Tree staging = Snapshot(staging_);
    // Staging that is neither whole nor empty was caught while being deleted, so the commit marker
    // must be there. Empty staging is left out: a finished install has removed its marker too.
    if (staging != old_staging_ && !staging.empty()) {
      EXPECT_TRUE(FileExists(install_ + "\\obupdate_rollback\\committed")) << context << Describe(staging);
    }
    const InstallReport report = Install();
    EXPECT_TRUE(Succeeded(report)) << context << "\n" << update::DescribeInstallFailure(report);
    ExpectNew(context);
    // Leaves the loop but not the test, so that the folder on T:, which lies outside dir_, is
    // still removed below.
    if (HasFailure()) break;
  }
  RemoveTree(platform::ExtractFilePath(staging_));
}

// What the install folder holds but the rollback folder.
Tree WithoutRollbackFolder(Tree tree) {
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.rfind(std::string(kRollbackFolderName) + "\\", 0) == 0 ? tree.erase(it) : std::next(it);
  return tree;
}

// Everything that leaves the install folder as it is happens while the
// application still runs: when it is closed, the journal is written and,
// across volumes, every staged file is copied; nothing else has changed.
TEST_F(InstallTest, TheApplicationIsClosedOnceAllButTheChangesIsReady) {
  std::vector<std::string> stagings = {staging_};
  if (DirExists("T:\\")) stagings.push_back("T:\\obready" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp");
  for (const std::string& staging : stagings) {
    SCOPED_TRACE(staging);
    staging_ = staging;
    LayOut();
    update::InstallOptions options;
    int closes = 0;
    bool journal_ready = false, copies_ready = false;
    Tree install_at_close;
    options.close_application = [&] {
      if (++closes == 1) {
        install_at_close = Snapshot(install_);
        journal_ready = FileExists(RollbackFolder() + "\\journal") && FileExists(RollbackFolder() + "\\journal.2");
        copies_ready = FileExists(RollbackFolder() + "\\new\\lib\\sub\\z.dll") &&
                       FileExists(RollbackFolder() + "\\new\\installed_upd.xml.new");
      }
      return true;
    };
    const InstallReport report = update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options);

    EXPECT_EQ(InstallStatus::kInstalled, report.status);
    EXPECT_EQ(2, closes) << "before the first change, and again before the commit";
    EXPECT_EQ(old_install_, WithoutRollbackFolder(install_at_close));
    EXPECT_TRUE(journal_ready);
    EXPECT_EQ(report.across_volumes, copies_ready);
    EXPECT_EQ(staging != stagings.front(), report.across_volumes);
    ExpectNew("");
  }
  if (stagings.size() > 1) RemoveTree(platform::ExtractFilePath(stagings.back()));
}

// A kill once the install is ready but before the application is closed,
// which meanwhile writes into folders the update replaces: the previous
// version stays whole with what it wrote, and the next run, which closes the
// application before it recovers, installs the update keeping all of it.
TEST_F(InstallTest, AKillBeforeTheCloseKeepsTheOldVersionAndWhatTheApplicationWroteMeanwhile) {
  LayOut();
  update::InstallOptions killed;
  killed.close_application = [&]() -> bool {
    WriteFile(install_ + "\\lib\\cache.bin", "cache");
    WriteFile(install_ + "\\data\\kept.txt", "kept, changed");
    throw update::Abandoned();
  };
  EXPECT_THROW(update::MoveStagedFiles(staging_ + "\\", install_ + "\\", killed), update::Abandoned);
  old_install_["lib\\cache.bin"] = new_install_["lib\\cache.bin"] = "cache";
  old_install_["data\\kept.txt"] = new_install_["data\\kept.txt"] = "kept, changed";
  EXPECT_EQ(old_install_, WithoutRollbackFolder(Snapshot(install_)));
  EXPECT_EQ(old_staging_, Snapshot(staging_));
  ASSERT_TRUE(FileExists(RollbackFolder() + "\\journal"));

  update::InstallOptions next;
  int closes = 0;
  bool journal_at_first_close = false;
  next.close_application = [&] {
    if (++closes == 1) journal_at_first_close = FileExists(RollbackFolder() + "\\journal");
    return true;
  };
  EXPECT_EQ(InstallStatus::kInstalled, update::MoveStagedFiles(staging_ + "\\", install_ + "\\", next).status);
  EXPECT_TRUE(journal_at_first_close) << "closed before the recovery";
  EXPECT_EQ(2, closes) << "before the recovery and before the commit";
  ExpectNew("");
}

// What the install tells the splash: the work ahead, each entry placed, the
// bytes copied across volumes, and the commit, which a rollback never is.
TEST_F(InstallTest, TellsHowFarItIs) {
  // The fixture's Install takes only faults, so this repeats its call with a progress object and
  // the same short waits.
  const auto install = [&](update::InstallProgress* progress) {
    update::InstallOptions options;
    options.progress = progress;
    options.apply_busy_wait_ms = 300;
    options.undo_busy_wait_ms = 600;
    return update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options);
  };
  const std::string other_volume = "T:\\obinstall" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across volumes" : "renames");
    if (across) {
      if (!DirExists("T:\\")) continue;  // no second volume in this prefix
      staging_ = other_volume;
    }
    LayOut();
    update::InstallProgress progress;
    EXPECT_EQ(InstallStatus::kInstalled, install(&progress).status);
    const update::ProgressCounts done = progress.Read();
    // Keeps the next check from passing on 0 == 0.
    EXPECT_GE(done.entries, 7u);
    EXPECT_EQ(done.entries, done.entries_placed);
    EXPECT_EQ(across ? 49u : 0u, done.bytes_to_copy);  // the staged files' bytes
    EXPECT_EQ(done.bytes_to_copy, done.bytes_copied);
    EXPECT_TRUE(done.committed);

    LayOut();
    // Held until the end of this round, so the install can't replace the file; the handle closes
    // before the next layout rewrites it.
    platform::ScopedHandle holder = HoldFile(install_ + "\\data\\shared.txt");
    update::InstallProgress failing;
    EXPECT_EQ(InstallStatus::kRolledBack, install(&failing).status);
    const update::ProgressCounts rolled_back = failing.Read();
    // The held file's entry is never placed, so the count must stop short of the total even though
    // other entries went in before the rollback.
    EXPECT_LT(rolled_back.entries_placed, rolled_back.entries);
    EXPECT_FALSE(rolled_back.committed);
  }
  RemoveTree(platform::ExtractFilePath(other_volume));
}

TEST_F(InstallTest, AFileHeldOpenRollsEverythingBackUntilItIsFree) {
  LayOut();
  platform::ScopedHandle holder = HoldFile(install_ + "\\data\\shared.txt");
  ASSERT_TRUE(holder.valid());

  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  // The install gives up at the first file it can't replace, so a single held file gives a single
  // failure.
  ASSERT_EQ(1u, report.failures.size());
  EXPECT_EQ(install_ + "\\data\\shared.txt", report.failures[0].path);
  EXPECT_EQ(static_cast<unsigned long>(ERROR_SHARING_VIOLATION), report.failures[0].error);
  // Let go before ExpectOld, whose snapshot reads this file too.
  holder.reset();
  ExpectOld("");
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("previous version of Orbelin was kept")) << text;
  EXPECT_NE(std::string::npos, text.find(install_ + "\\data\\shared.txt: ")) << text;

  // No new layout: the rollback has put every staged file back, so the same update installs once
  // the file is free.
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

// After a kill, Orbelin wrote into a folder the update brought new, and a
// folder below it can't be listed for now: the undo can't tell that the
// folder holds only the update's, so it never sends it back whole; what it
// can't tell keeps the journal, and the next run, which can, leaves
// Orbelin's file where it is.
TEST_F(InstallTest, AFolderThatCantBeListedIsNeverTakenForOnlyTheUpdates) {
  long n = 0;
  for (;; ++n) {
    LayOutAndInstallKilledAfter(n);
    ASSERT_FALSE(FileExists(RollbackFolder() + "\\committed")) << "no kill landed with plugins in place";
    if (DirExists(install_ + "\\plugins\\x")) break;
  }
  WriteFile(install_ + "\\plugins\\x\\mine.txt", "Orbelin's");
  platform::SetDeniedForTesting(install_ + "\\plugins\\x", false);
  const InstallReport denied = Install();
  platform::SetDeniedForTesting("", false);
  EXPECT_EQ(InstallStatus::kUndoIncomplete, denied.status) << "killed after " << n;
  EXPECT_EQ("Orbelin's", ReadFile(install_ + "\\plugins\\x\\mine.txt"));

  // The update's files leave the folder one by one; it stays, with Orbelin's.
  EXPECT_NE(InstallStatus::kUndoIncomplete, Install().status);
  Tree expected = old_install_;
  expected["plugins\\"] = expected["plugins\\x\\"] = "<dir>";
  expected["plugins\\x\\mine.txt"] = "Orbelin's";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
}

TEST_F(InstallTest, AnUndoThatCantFinishKeepsItsJournalForTheNextRun) {
  update::DiskFaults kill;
  // Half of the changes, so that some new files are in place and others still staged. CountSteps
  // finishes an install, hence the new layout after it.
  kill.abandon_after = CountSteps() / 2;
  LayOut();
  EXPECT_THROW(Install(&kill), update::Abandoned);
  // A new file already in place is now held open by another program.
  std::string placed;
  // The old version has three of these names as well, so being installed proves nothing alone. A
  // file that is also gone from staging has been moved into place. The last match is taken.
  for (const char* candidate : {"plugins\\p.dll", "Orbelin.exe", "readme.txt", "data\\shared.txt"}) {
    if (!FileExists(staging_ + "\\" + candidate) && FileExists(install_ + "\\" + candidate)) placed = candidate;
  }
  ASSERT_FALSE(placed.empty());
  platform::ScopedHandle holder = HoldFile(install_ + "\\" + placed);
  ASSERT_TRUE(holder.valid());

  // This run starts by undoing the killed one and has to move the held file back to staging, which
  // fails. It must stop there, before installing anything, with the journal kept as the record the
  // next run finishes from.
  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  EXPECT_TRUE(FileExists(install_ + "\\obupdate_rollback\\journal"));
  ASSERT_FALSE(report.undo_failures.empty());
  EXPECT_EQ(install_ + "\\" + placed, report.undo_failures[0].path);
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("next run")) << text;

  holder.reset();
  // With the file free, one run both finishes the undo and installs the update.
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

// What stands where the update brings an entry of another kind (a file
// where it brings a folder, a folder where it brings a file) goes aside as a
// replaced file does: back at its name after an undo, and kept beside the
// update's entry once it is installed, never deleted.
TEST_F(InstallTest, WhatIsOfAnotherKindWhereAnEntryGoesIsKeptBeside) {
  const struct {
    const char* name;
    void (*arrange)(const std::string& install, const std::string& staging);
    Tree kept;
  } cases[] = {
      {"staged folder, installed file",
       [](const std::string& install, const std::string& staging) {
         WriteFile(install + "\\conflict.txt", "a file");
         WriteFile(staging + "\\conflict.txt\\x.txt", "x");
       },
       {{"conflict.txt\\", "<dir>"}, {"conflict.txt\\x.txt", "x"}, {"conflict (kept by the update).txt", "a file"}}},
      {"staged file, installed folder",
       [](const std::string& install, const std::string& staging) {
         WriteFile(install + "\\conflict\\x.txt", "x");
         WriteFile(staging + "\\conflict", "a file");
       },
       {{"conflict", "a file"}, {"conflict (kept by the update)\\", "<dir>"}, {"conflict (kept by the update)\\x.txt", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (long n = 0;; ++n) {
      // Each change of the install made to fail in turn, then the install run whole.
      LayOut();
      c.arrange(install_, staging_);
      RememberVersions();
      update::DiskFaults fault;
      fault.fail_step = n;
      fault.fail_error = ERROR_WRITE_FAULT;
      const InstallReport failed = Install(&fault);
      if (failed.status == InstallStatus::kInstalled) break;
      EXPECT_EQ(InstallStatus::kRolledBack, failed.status) << n;
      ExpectOld("failed at change " + std::to_string(n));
      if (HasFailure()) return;
    }
    LayOut();
    c.arrange(install_, staging_);
    RememberVersions();
    EXPECT_EQ(InstallStatus::kInstalled, Install().status);
    Tree expected = new_install_;
    for (auto it = expected.begin(); it != expected.end();)
      it = it->first.rfind("conflict", 0) == 0 ? expected.erase(it) : std::next(it);
    for (const auto& [path, content] : c.kept) expected[path] = content;
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_TRUE(NothingLeftButTheMark());
  }
}

TEST_F(InstallTest, EntriesThatCantGoWhereTheyBelongChangeNothing) {
  const struct {
    const char* name;
    void (*arrange)(const std::string& install, const std::string& staging);
    const char* failing;
  } cases[] = {
      {"a staged entry named like the journal folder",
       [](const std::string&, const std::string& staging) { WriteFile(staging + "\\obupdate_rollback\\j", "j"); },
       "obupdate_rollback"},
      {"the same, deeper down (a linked folder keeps one there)",
       [](const std::string&, const std::string& staging) {
         WriteFile(staging + "\\data\\OBUPDATE_ROLLBACK\\j", "j");
       },
       "data\\OBUPDATE_ROLLBACK"},
      {"a staged file named like the lock file, deeper down",
       [](const std::string&, const std::string& staging) { WriteFile(staging + "\\data\\obupdate.lock", "l"); },
       "data\\obupdate.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut();
    c.arrange(install_, staging_);
    const Tree install = Snapshot(install_), staging = Snapshot(staging_);

    const InstallReport report = Install();

    EXPECT_EQ(InstallStatus::kRolledBack, report.status);
    ASSERT_EQ(1u, report.failures.size());
    EXPECT_EQ(install_ + "\\" + c.failing, report.failures[0].path);
    EXPECT_EQ(install, Snapshot(install_));
    EXPECT_EQ(staging, Snapshot(staging_));
  }
}

TEST_F(InstallTest, PathsBeyondMaxPathInstallWholeAndRollBackWhole) {
  LayOut();
  // Installed at over 300 characters: its backup adds the rollback folder's 22 more.
  const std::string deep = "data\\" + std::string(120, 'd') + "\\" + std::string(150, 'e');
  // The folders make 276 characters (5 + 120 + 1 + 150), so the whole path is 283 longer than
  // install_, while each name stays below the 255 a single one may have.
  const std::string installed = install_ + "\\" + deep + "\\f.txt";
  ASSERT_GT(installed.size(), 300u);
  WriteFileLong(installed, "deep 1");
  WriteFileLong(staging_ + "\\" + deep + "\\f.txt", "deep 2");
  WriteFileLong(staging_ + "\\" + deep + "\\g.txt", "beside");
  const Tree before = Snapshot(install_);
  {
    // Held open: the whole update rolls back, the deep file too.
    platform::ScopedHandle holder = HoldFile(install_ + "\\Orbelin.exe");
    ASSERT_TRUE(holder.valid());
    EXPECT_EQ(InstallStatus::kRolledBack, Install().status);
    EXPECT_EQ("deep 1", ReadFileLong(installed));
  }
  EXPECT_EQ(before, Snapshot(install_));
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  EXPECT_EQ("deep 2", ReadFileLong(installed));
  EXPECT_EQ("beside", ReadFileLong(install_ + "\\" + deep + "\\g.txt"));
  EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
  // Taken down here with the helper that can handle such long paths, before dir_ is cleaned up.
  RemoveTreeLong(install_);
}

TEST_F(InstallTest, ManyFailuresAreListedUpToTen) {
  InstallReport report;
  report.status = InstallStatus::kRolledBack;
  // Of f0 to f11 the text lists the first ten, f0 to f9, and sums up f10 and f11 as "2 more". No
  // install is run; the report is filled in by hand.
  for (int i = 0; i < 12; ++i) report.failures.push_back({"C:\\f" + std::to_string(i), ERROR_ACCESS_DENIED});
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("C:\\f9: ")) << text;
  EXPECT_EQ(std::string::npos, text.find("C:\\f10: ")) << text;
  EXPECT_NE(std::string::npos, text.find("... and 2 more.")) << text;
}

TEST_F(InstallTest, AfterAKillTheSameUpdateStagedAgainOrAMovedInstallFolderInstallsWhole) {
  const long steps = CountSteps();
  const std::string pristine = dir_ / "pristine";
  for (long n : {steps / 3, steps / 2, 2 * steps / 3}) {
    const std::string context = "killed after " + std::to_string(n);
    LayOut();
    // Copied before the kill, because the install moves files out of staging. File times are kept,
    // so the copy passes for the same update.
    CopyTree(staging_, pristine);
    update::DiskFaults kill;
    kill.abandon_after = n;
    EXPECT_THROW(Install(&kill), update::Abandoned) << context;
    // The application downloaded the same update again, over what the kill left.
    RemoveTree(staging_);
    CopyTree(pristine, staging_);
    EXPECT_EQ(InstallStatus::kInstalled, Install().status) << context;
    ExpectNew(context);

    // The install folder renamed (or its drive letter changed) after the kill.
    LayOut();
    EXPECT_THROW(Install(&kill), update::Abandoned) << context;
    const std::string original = install_;
    // From here on Install and ExpectNew use the new name, while the killed run worked under the
    // old one. Recovery must therefore find its files relative to where the install folder is now.
    install_ += " moved";
    ASSERT_TRUE(::MoveFileA(original.c_str(), install_.c_str()));
    EXPECT_EQ(InstallStatus::kInstalled, Install().status) << context;
    ExpectNew(context);
    // The moved folder goes and the old name comes back, so the next round starts from the paths
    // SetUp chose.
    RemoveTree(install_);
    install_ = original;
    RemoveTree(pristine);
    if (HasFailure()) return;
  }
}

TEST_F(InstallTest, LinksAreNeverFollowedMovedOrDeletedThrough) {
  const std::string user = dir_ / "user files";
  WriteFile(user + "\\precious.txt", "mine");
  MakeDirs(user + "\\sub");
  // Compared after each run: a change made through a link would show up here, outside both the
  // install and staging folders.
  const Tree user_before = Snapshot(user);
  const struct {
    const char* name;
    std::string link;  // made to point at the user's folder
    std::string failing;
  } cases[] = {
      {"a staged folder that is a link", staging_ + "\\data\\linked", staging_ + "\\data\\linked"},
      {"a rollback folder that is a link", install_ + "\\obupdate_rollback", install_ + "\\obupdate_rollback\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut();
    ASSERT_TRUE(MakeLink(c.link, user));
    const Tree install = Snapshot(install_), staging = Snapshot(staging_);

    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kRolledBack, report.status);
    ASSERT_EQ(1u, report.failures.size());
    EXPECT_EQ(c.failing, report.failures[0].path);
    EXPECT_NE(std::string::npos, update::DescribeInstallFailure(report).find("link"));
    EXPECT_EQ(install, Snapshot(install_));
    EXPECT_EQ(staging, Snapshot(staging_));
    EXPECT_TRUE(IsLink(c.link));
    EXPECT_EQ(user_before, Snapshot(user));
    // True for the case whose link lies in the install folder; the staging folder is under Temp,
    // so its path doesn't start with install_.
    if (c.link.compare(0, install_.size(), install_) == 0) {
      // And with nothing staged, the rollback folder's link is still left alone.
      RemoveTree(staging_);
      MakeDirs(staging_);
      EXPECT_EQ(InstallStatus::kRolledBack, Install().status);
      EXPECT_TRUE(IsLink(c.link));
      EXPECT_EQ(user_before, Snapshot(user));
    }
    // The next layout clears both trees, so the link has to be gone before it.
    ASSERT_TRUE(RemoveLink(c.link));
  }
}

TEST_F(InstallTest, ALinkLeftInTheRollbackFolderIsRemovedItselfNeverWhatItPointsTo) {
  const std::string user = dir_ / "user files";
  WriteFile(user + "\\precious.txt", "mine");
  MakeDirs(user + "\\empty");
  const Tree user_before = Snapshot(user);
  // There is a rollback folder but no journal in it, so there is nothing to recover: these are
  // leftovers for the install to clear even when no update is staged.
  WriteFile(install_ + "\\obupdate_rollback\\old\\stale.txt", "stale");
  ASSERT_TRUE(MakeLink(install_ + "\\obupdate_rollback\\old\\to user", user));
  // An empty target is the harder case: Windows refuses to remove a folder with files in it, but
  // an empty one would really go if the removal went through the link.
  ASSERT_TRUE(MakeLink(install_ + "\\obupdate_rollback\\to empty", user + "\\empty"));

  EXPECT_EQ(InstallStatus::kNothingStaged, Install().status);
  EXPECT_EQ(user_before, Snapshot(user));
  EXPECT_FALSE(FileExists(install_ + "\\obupdate_rollback\\old\\stale.txt"));
  if (RunningUnderWine()) {
    // Wine opens a link's target even when asked for the link itself: the link stays.
    EXPECT_TRUE(IsLink(install_ + "\\obupdate_rollback\\to empty"));
    RemoveLink(install_ + "\\obupdate_rollback\\to empty");
    RemoveLink(install_ + "\\obupdate_rollback\\old\\to user");
  } else {
    EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
  }
  // A second run finds what is left and still changes nothing outside.
  LayOut();
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  EXPECT_EQ(user_before, Snapshot(user));
}

TEST_F(InstallTest, AnInstalledFolderThatIsALinkOntoAnotherVolumeInstallsWholeOrRollsBackWhole) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string media = "T:\\obmedia" + std::to_string(::GetCurrentProcessId());
  RemoveTree(media);
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "a file in it held open" : "free");
    LayOut();
    WriteFile(media + "\\clip.bin", "clip 1");
    WriteFile(media + "\\keep.bin", "keep");
    // The staged media folder is a real one, so its files must be placed through the link, onto
    // T:, while the rest of the update is renamed on the install's own volume. One install has to
    // do both.
    ASSERT_TRUE(MakeLink(install_ + "\\media", media));
    WriteFile(staging_ + "\\media\\clip.bin", "clip 2");
    WriteFile(staging_ + "\\media\\new\\n.bin", "new");
    const Tree media_before = Snapshot(media);
    platform::ScopedHandle holder;
    if (hold) {
      // The held file is outside media, so what was done on the other volume has to be undone for
      // a failure on this one.
      holder = HoldFile(install_ + "\\readme.txt");
      ASSERT_TRUE(holder.valid());
    }
    const InstallReport report = Install();
    holder.reset();
    if (hold) {
      EXPECT_EQ(InstallStatus::kRolledBack, report.status);
      EXPECT_EQ(media_before, Snapshot(media));
      EXPECT_EQ("clip 2", ReadFile(staging_ + "\\media\\clip.bin"));
    } else {
      EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
      // clip.bin is replaced, keep.bin stays and new is added. It is checked apart because
      // LayOut's new_install_ knows nothing of media.
      EXPECT_EQ((Tree{{"clip.bin", "clip 2"}, {"keep.bin", "keep"}, {"new\\", "<dir>"}, {"new\\n.bin", "new"}}),
                Snapshot(media));
      EXPECT_EQ("exe 2", ReadFile(install_ + "\\Orbelin.exe"));
      EXPECT_TRUE(Snapshot(staging_).empty()) << Describe(Snapshot(staging_));
    }
    EXPECT_TRUE(IsLink(install_ + "\\media"));
    EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
    // The link goes first, so that clearing media and the next layout work on plain folders.
    ASSERT_TRUE(RemoveLink(install_ + "\\media"));
    RemoveTree(media);
  }
}

TEST_F(InstallTest, StagedNamesWin32WouldChangeFailBeforeAnythingChanges) {
  // Win32 drops a space or dot at the end of a name, and takes CON, NUL and COM1 for devices even
  // with an extension or inside a folder.
  for (const char* name : {"manual.pdf ", "notes.txt.", "CON", "nul.txt", "data\\com1.log"}) {
    SCOPED_TRACE(name);
    LayOut();
    // Without its last space the first staged name would be this file's, and the install would
    // overwrite it.
    WriteFile(install_ + "\\manual.pdf", "installed manual");
    // Written through the long-path layer, because an ordinary Win32 path would lose the very
    // ending the test is about. It is read and deleted the same way below.
    WriteFileLong(staging_ + "\\" + name, "staged");
    const Tree install = Snapshot(install_);

    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kRolledBack, report.status);
    ASSERT_EQ(1u, report.failures.size());
    EXPECT_EQ(staging_ + "\\" + name, report.failures[0].path);
    EXPECT_EQ(install, Snapshot(install_));
    EXPECT_EQ("staged", ReadFileLong(staging_ + "\\" + name));
    platform::DeleteFileOnly(staging_ + "\\" + name);
  }
}

TEST_F(InstallTest, AcrossVolumesTheUndoTakesBackOnlyWhatThePlanPlaced) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  staging_ = "T:\\obextra" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
  LayOut();
  // Every entry is placed but nothing is committed, so the next run has to take them all back.
  // Across volumes plugins was created and filled by copying, and the undo must empty it file by
  // file.
  InstallKilledBeforeTheCommit();
  ASSERT_TRUE(DirExists(install_ + "\\plugins"));
  // The application ran meanwhile and wrote into a folder the update created.
  WriteFile(install_ + "\\plugins\\settings.ini", "user setting");

  Install(nullptr);  // recovery, then the whole update again
  // The undo removes only files the plan placed, so plugins isn't empty and stays. The install
  // that follows in the same run merges into it, which puts p.dll back beside the user's file.
  EXPECT_EQ("user setting", ReadFile(install_ + "\\plugins\\settings.ini"));
  EXPECT_EQ("plugin", ReadFile(install_ + "\\plugins\\p.dll"));
  EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
  RemoveTree(platform::ExtractFilePath(staging_));
}

}  // namespace
