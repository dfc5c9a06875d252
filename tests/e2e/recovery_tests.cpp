// End-to-end tests of the states an update can meet besides the normal road:
// links, names Win32 would change, a kill followed by a cleaned, re-staged or
// moved folder or a damaged journal, a copy of the application started during
// the install, an undo that can't finish, another updater's lock, a busy file.
// Whatever the state, the next runs end whole, and nothing outside the
// install, rollback and staging folders is touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "links.h"
#include "platform/scoped.h"
#include "platform/text.h"
#include "program/logon_entry.h"
#include "testsupport.h"

namespace e2e {
namespace {

using namespace testsupport;

constexpr size_t npos = std::string::npos;

// Orbelin.exe is installed from the start.
class RecoveryTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    InstallApp();
  }

  // A folder of the user's, outside ours, with files in it (a new one for each
  // case: a link left to an old one by a faulty run would come back to life).
  static Tree MakeUserFolder(const std::string& folder) {
    RemoveTree(folder);
    WriteFile(folder + "\\notes.txt", "the user's notes");
    WriteFile(folder + "\\old\\a.txt", "the user's a.txt");
    return Snapshot(folder);
  }

  // Once the updater has written its plan, until the first of `folder`'s
  // staged entries goes (Orbelin is closed by then; the plan is flushed and
  // the extras given their second names first, which takes a while after
  // writing a thousand files); false when the updater ended first.
  bool WaitForTheFirstMove(const Process& updater, const std::string& folder, size_t staged_there) const {
    if (!WaitForJournal(updater)) return false;
    for (const ULONGLONG start = ::GetTickCount64();
         CountEntries(folder) == staged_there && ::GetTickCount64() - start < 30000;) {
      if (!IsProcessAlive(updater.pid)) return false;
      ::Sleep(1);  // a look every millisecond or so, leaving the updater the processor
    }
    return true;
  }

  // Starts the updater on the laid-out update and kills it while files move:
  // the plan is written, some files are in place and some still staged.
  // Lays the update out again for another try when a kill lands elsewhere.
  bool KillMidInstall(int files) {
    for (const DWORD delay_ms : {0, 20, 5, 50, 10, 100}) {
      ResetFolders();
      LayOut(files);
      const std::string watched = staging_ + "\\pack0";
      const size_t staged_there = CountEntries(watched);
      // Held by a scanner, so that pack0's swap is refused and its files go
      // one by one: the install lasts long enough for a kill to land in it.
      const platform::ScopedHandle settings = HoldFile(install_ + "\\pack0\\settings.ini");
      Process updater = StartUpdater(AppArgument());
      const bool began = WaitForTheFirstMove(updater, watched, staged_there);
      ::Sleep(delay_ms);
      KillNow(updater);
      // Mid-install: some of the update moved, and some files still staged
      // (a swap moves a whole folder at once, so the last ones can go early).
      const Tree left = Listing(staging_);
      const bool files_left =
          std::any_of(left.begin(), left.end(), [](const auto& entry) { return entry.second != "<dir>"; });
      if (began && Installing() && left.size() < staged_.size() && files_left) return true;
    }
    return false;
  }
};

TEST_F(RecoveryTest, AStagedLinkFailsTheUpdateBeforeAnythingChanges) {
  // A staged folder that is a link, and a link inside a staged folder.
  for (const std::string link_name : {"plugins", "data\\sub"}) {
    SCOPED_TRACE(link_name);
    ResetFolders();
    const std::string user = dir_ / ("User of " + platform::ReplaceAll(link_name, "\\", " "));
    const Tree user_before = MakeUserFolder(user);
    WriteFile(install_ + "\\a.txt", "old a");
    WriteFile(install_ + "\\data\\d.txt", "old d");
    WriteFile(staging_ + "\\a.txt", "new a");
    WriteFile(staging_ + "\\data\\d.txt", "new d");
    const std::string link = staging_ + "\\" + link_name;
    ASSERT_TRUE(MakeLink(link, user));
    const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);
    const size_t known = Starts();

    const RunResult run = Run(AppArgument());

    EXPECT_EQ(2u, run.exit_code);
    EXPECT_NE(npos, run.box.text.find(link)) << run.box.text;
    EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));
    EXPECT_TRUE(IsLink(link));
    EXPECT_EQ(user_before, Snapshot(user)) << Describe(Snapshot(user));
    EXPECT_EQ(1u, StartsAfter(known).size());
  }
}

TEST_F(RecoveryTest, ARollbackFolderThatIsALinkIsNeitherEnteredNorDeletedThrough) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "an update staged" : "nothing staged");
    ResetFolders();
    const std::string user = dir_ / (staged ? "User, staged" : "User, nothing staged");
    const Tree user_before = MakeUserFolder(user);
    ASSERT_TRUE(MakeLink(RollbackFolder(), user));
    WriteFile(install_ + "\\a.txt", "old a");
    if (staged) WriteFile(staging_ + "\\a.txt", "new a");
    const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);

    const RunResult run = Run(AppArgument());

    EXPECT_EQ(user_before, Snapshot(user)) << Describe(Snapshot(user));
    EXPECT_TRUE(IsLink(RollbackFolder()));
    EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));
    if (staged) {
      EXPECT_EQ(2u, run.exit_code);
      EXPECT_NE(npos, run.box.text.find(RollbackFolder())) << run.box.text;
    }
  }
}

// An installed folder moved to another volume and linked back (T: is another
// file system: a rename across it fails with 17).
TEST_F(RecoveryTest, AnInstalledFolderLinkedOntoAnotherVolumeInstallsWholeOrRollsBackWhole) {
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string elsewhere = "T:\\" + platform::ExtractFileName(dir_.path());
  RemoveTree(elsewhere);
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { RemoveTree(path); }
  } remove_at_end{elsewhere};
  WriteFile(elsewhere + "\\data\\a.dat", "old a");
  WriteFile(elsewhere + "\\data\\held.dat", "old held");
  WriteFile(elsewhere + "\\data\\mine.txt", "written by Orbelin");
  ASSERT_TRUE(MakeLink(install_ + "\\data", elsewhere + "\\data"));
  WriteFile(install_ + "\\installed_upd.xml", "<old/>");
  WriteFile(staging_ + "\\data\\a.dat", "new a");
  WriteFile(staging_ + "\\data\\held.dat", "new held");
  WriteFile(staging_ + "\\data\\new.dat", "new");
  WriteFile(staging_ + "\\data\\sub\\deep.dat", "deep");
  WriteFile(staging_ + "\\b.txt", "b");
  WriteFile(staging_ + "\\installed_upd.xml.new", "<new/>");
  const Tree install_before = Snapshot(install_), staging_before = Snapshot(staging_);
  const Tree volume_before = Snapshot("T:\\");

  {
    // One file in it held open: the update rolls back whole.
    const platform::ScopedHandle holder = HoldFile(elsewhere + "\\data\\held.dat");
    ASSERT_TRUE(holder.valid());
    const RunResult run = Run(AppArgument());
    EXPECT_EQ(2u, run.exit_code);
    EXPECT_NE(npos, run.box.text.find("held.dat: ")) << run.box.text;
  }
  EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_EQ(staging_before, Snapshot(staging_)) << Describe(Snapshot(staging_));
  EXPECT_EQ(volume_before, Snapshot("T:\\")) << Describe(Snapshot("T:\\"));
  EXPECT_TRUE(IsLink(install_ + "\\data"));

  // Free, it installs whole.
  EXPECT_EQ(0u, Run(AppArgument()).exit_code);
  Tree volume_after = volume_before;
  const std::string ours = platform::ExtractFileName(dir_.path()) + "\\data\\";
  volume_after[ours + "a.dat"] = "new a";
  volume_after[ours + "held.dat"] = "new held";
  volume_after[ours + "new.dat"] = "new";
  volume_after[ours + "sub\\"] = "<dir>";
  volume_after[ours + "sub\\deep.dat"] = "deep";
  EXPECT_EQ(volume_after, Snapshot("T:\\")) << "nothing left behind there\n" << Describe(Snapshot("T:\\"));
  EXPECT_TRUE(IsLink(install_ + "\\data"));
  EXPECT_EQ("b", ReadFile(install_ + "\\b.txt"));
  EXPECT_EQ("<new/>", ReadFile(install_ + "\\installed_upd.xml"));
  EXPECT_FALSE(DirExists(RollbackFolder()));
  EXPECT_TRUE(Snapshot(staging_).empty()) << Describe(Snapshot(staging_));
}

// Names that Win32 path handling would change (staged through "\\?\" paths,
// as WSL and some archive tools make them).
TEST_F(RecoveryTest, AStagedNameWin32WouldChangeFailsTheUpdateBeforeAnythingChanges) {
  for (const std::string name : {"manual.pdf ", "notes.txt.", "CON", "nul.txt", "docs\\AUX"}) {
    SCOPED_TRACE("\"" + name + "\"");
    ResetFolders();
    WriteFile(install_ + "\\manual.pdf", "the installed manual");
    WriteFile(install_ + "\\notes.txt", "the installed notes");
    WriteFile(staging_ + "\\a.txt", "new a");
    const std::string staged = staging_ + "\\" + name;
    MakeDirs(platform::ExtractFilePath(staged));
    {
      platform::ScopedHandle file(::CreateFileW(LongPath(staged).c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(file.valid()) << ::GetLastError();
    }
    const Tree install_before = Snapshot(install_);
    Tree temp_before = Snapshot(temp_);
    temp_before.erase(kRunLogName);

    const RunResult run = Run(AppArgument());

    EXPECT_EQ(2u, run.exit_code);
    EXPECT_NE(npos, run.box.text.find("\\" + name + ": ")) << run.box.text;
    EXPECT_EQ(install_before, Snapshot(install_)) << Describe(Snapshot(install_));
    Tree temp_after = Snapshot(temp_);
    temp_after.erase(kRunLogName);
    EXPECT_EQ(temp_before, temp_after) << Describe(temp_after);
    EXPECT_EQ("the installed manual", ReadFile(install_ + "\\manual.pdf"));
  }
}

// After a kill mid-install, whatever happens to the staging folder, the
// install folder or the journal, the next runs end whole: the old version
// while the staging folder lacks part of the update, the new one once it is
// whole. Each case starts from a fresh kill.
TEST_F(RecoveryTest, KilledMidInstallTheNextRunsEndWholeWhateverHappensMeanwhile) {
  constexpr int kFiles = 1200;
  enum class Meanwhile {
    kStagingDeleted,
    kSameUpdateStagedAgain,
    kInstallFolderMoved,
    kOneJournalCopyEmptied,
    kJournalEmptied
  };
  const std::string first_install = install_;
  for (const Meanwhile meanwhile : {Meanwhile::kStagingDeleted, Meanwhile::kSameUpdateStagedAgain,
                                    Meanwhile::kInstallFolderMoved, Meanwhile::kOneJournalCopyEmptied,
                                    Meanwhile::kJournalEmptied}) {
    const char* const names[] = {"staging deleted", "same update staged again", "install folder moved",
                                 "one journal copy emptied", "journal emptied"};
    const std::string context = names[static_cast<int>(meanwhile)];
    SCOPED_TRACE(context);
    RemoveTree(first_install + " moved");
    install_ = first_install;
    ASSERT_TRUE(KillMidInstall(kFiles)) << "no kill landed while files were moving";

    switch (meanwhile) {
      case Meanwhile::kStagingDeleted: {
        // What the kill left in place, which recovery must discard, and name in the log.
        std::vector<std::string> placed;
        for (int i = 0; i < kFiles; ++i) {
          if (!FileExists(staging_ + "\\" + FileName(i))) placed.push_back(FileName(i));
        }
        RemoveTree(staging_);
        const size_t known = Starts();

        const RunResult run = Run(AppArgument());

        EXPECT_EQ(2u, run.exit_code);
        EXPECT_FALSE(run.box.shown) << run.box.text;
        Tree install = Snapshot(install_);
        install.erase(std::string(kRollbackFolderName) + "\\");  // may stay, empty
        EXPECT_EQ("", Differences(old_version_, install)) << "the whole old version";
        EXPECT_EQ(1u, StartsAfter(known).size());
        const std::string log = LastRunLog();
        EXPECT_NE(npos, log.find("left as it is")) << log;
        // Each by name, or by its folder where that was swapped whole (pack2).
        std::string unlogged;
        for (const std::string& name : placed) {
          const std::string folder = install_ + "\\" + name.substr(0, name.find('\\')) + ":";
          if (log.find(name) == npos && log.find(folder) == npos) unlogged += " " + name;
        }
        EXPECT_EQ("", unlogged.substr(0, 200)) << "not in the log of recovery";

        Stage();
        EXPECT_EQ(0u, Run(AppArgument()).exit_code);
        break;
      }
      case Meanwhile::kSameUpdateStagedAgain:
        Stage(true);
        EXPECT_EQ(0u, Run(AppArgument()).exit_code);
        break;
      case Meanwhile::kInstallFolderMoved:
        ASSERT_TRUE(::MoveFileA(install_.c_str(), (first_install + " moved").c_str()));
        SetInstallFolder(first_install + " moved");
        EXPECT_EQ(0u, Run(AppArgument()).exit_code);
        EXPECT_FALSE(DirExists(first_install));
        break;
      case Meanwhile::kOneJournalCopyEmptied:
        // The other copy is read, as after any kill.
        WriteFile(Journal(), "");
        EXPECT_EQ(0u, Run(AppArgument()).exit_code);
        EXPECT_FALSE(FileExists(temp_ + "\\obupdate.journal.unreadable"));
        break;
      case Meanwhile::kJournalEmptied: {
        // Both copies.
        WriteFile(Journal(), "");
        WriteFile(RollbackFolder() + "\\journal.2", "");
        const size_t known = Starts();

        const RunResult run = Run(AppArgument());

        // The backups came back, but nothing says which staged files are the
        // update's: this run installs nothing, shows no box and restarts the
        // previous version; the journal is kept aside for support.
        EXPECT_EQ(2u, run.exit_code);
        EXPECT_FALSE(run.box.shown) << run.box.text;
        EXPECT_EQ("<old/>", ReadFile(install_ + "\\installed_upd.xml"));
        EXPECT_EQ(1u, StartsAfter(known).size());
        EXPECT_TRUE(FileExists(temp_ + "\\obupdate.journal.unreadable"));
        EXPECT_NE(npos, LastRunLog().find("can't be read")) << LastRunLog();

        // A new download installs whole.
        RemoveTree(staging_);
        Stage();
        EXPECT_EQ(0u, Run(AppArgument()).exit_code);
        break;
      }
    }
    ExpectWholeNewVersion(context);
    EXPECT_FALSE(DirExists(RollbackFolder())) << context;
  }
}

// After a kill mid-install the world changes the folders further before the
// next run: Orbelin is repaired by its own installer, TEMP is cleaned twice,
// the install folder moves to another volume, a folder being replaced is
// deleted, or the journal is lost while the staging folder is cleaned. Each
// next run ends with the previous version whole (exit code 2, no box,
// Orbelin restarted), never takes back what it did not place, and the update
// staged again installs whole.
TEST_F(RecoveryTest, KilledMidInstallTheWorldChangesTheFoldersAndTheNextRunsStillEndWhole) {
  constexpr int kFiles = 1200;
  enum class Meanwhile { kRepaired, kCleanedTwice, kMovedToAnotherVolume, kFolderDeleted, kJournalLostStagingCleaned };
  const char* const names[] = {"repaired by its installer", "TEMP cleaned twice", "moved to another volume",
                               "a folder being replaced deleted", "journal lost, staging cleaned"};
  const std::string first_install = install_;
  const std::string other_volume = "T:\\" + platform::ExtractFileName(dir_.path());
  const auto clean_half = [&] {
    int i = 0;
    for (const auto& [path, content] : Listing(staging_))
      if (content != "<dir>" && i++ % 2 == 0) ::DeleteFileA((staging_ + "\\" + path).c_str());
  };
  // The whole old version, as it may be now: `changed` holds what the world wrote.
  const auto expect_previous_version = [&](const Tree& changed, const std::string& context) {
    Tree expected = old_version_;
    for (const auto& [path, content] : changed) expected[path] = content;
    Tree install = Snapshot(install_);
    install.erase(std::string(kRollbackFolderName) + "\\");  // may stay, empty
    EXPECT_EQ("", Differences(expected, install)) << context << ": the previous version";
  };
  for (const Meanwhile meanwhile : {Meanwhile::kRepaired, Meanwhile::kCleanedTwice, Meanwhile::kMovedToAnotherVolume,
                                    Meanwhile::kFolderDeleted, Meanwhile::kJournalLostStagingCleaned}) {
    const std::string context = names[static_cast<int>(meanwhile)];
    SCOPED_TRACE(context);
    if (meanwhile == Meanwhile::kMovedToAnotherVolume && !DirExists("T:\\")) continue;
    SetInstallFolder(first_install);
    ASSERT_TRUE(KillMidInstall(kFiles)) << "no kill landed while files were moving";
    Tree changed;                      // what the world wrote in the install folder
    Tree expected_new = NewVersion();  // the whole new version, as the world left it
    switch (meanwhile) {
      case Meanwhile::kRepaired:
        // Every file of its version written anew (Orbelin.exe aside: the test runs it).
        for (const auto& [path, content] : old_version_) {
          if (content == "<dir>" || path == "Orbelin.exe" || content == "Orbelin's own") continue;
          WriteFile(install_ + "\\" + path, content + " repaired");
          changed[path] = content + " repaired";
        }
        break;
      case Meanwhile::kCleanedTwice:
        clean_half();
        break;
      case Meanwhile::kMovedToAnotherVolume: {
        RemoveTree(other_volume);
        for (const auto& [path, content] : Listing(install_)) {
          const std::string to = other_volume + "\\Orbelin\\" + path;
          if (content == "<dir>") {
            MakeDirs(to);
          } else {
            MakeDirs(platform::ExtractFilePath(to));
            ASSERT_TRUE(::CopyFileA((install_ + "\\" + path).c_str(), to.c_str(), FALSE)) << to;
          }
        }
        RemoveTree(install_);
        SetInstallFolder(other_volume + "\\Orbelin");
        break;
      }
      case Meanwhile::kFolderDeleted:
        // Deleted with the folder, unless the kill came after pack0's swap and
        // before its settings were carried over: they are then still in the
        // old folder, among the backups, and come back with them.
        if (FileExists(install_ + "\\pack0\\settings.ini")) expected_new.erase("pack0\\settings.ini");
        RemoveTree(install_ + "\\pack0");
        break;
      case Meanwhile::kJournalLostStagingCleaned:
        WriteFile(Journal(), "");
        WriteFile(RollbackFolder() + "\\journal.2", "");
        clean_half();
        break;
    }
    const size_t known = Starts();

    RunResult run = Run(AppArgument());

    EXPECT_EQ(2u, run.exit_code);
    EXPECT_FALSE(run.box.shown) << run.box.text;
    EXPECT_EQ(1u, StartsAfter(known).size()) << "the previous version restarted";
    const std::string log = LastRunLog();
    if (meanwhile == Meanwhile::kRepaired) {
      for (const auto& [path, content] : changed)
        EXPECT_EQ(content, ReadFile(install_ + "\\" + path)) << path << ": never taken back";
      EXPECT_NE(npos, log.find("a repair install, the user")) << log;
    } else if (meanwhile == Meanwhile::kFolderDeleted) {
      // The backups of pack0 came back into it, made again; what only the user deleted stays deleted.
      for (const auto& [path, content] : old_version_) {
        if (path.compare(0, 6, "pack0\\") == 0 && FileExists(install_ + "\\" + path)) {
          EXPECT_EQ(content, ReadFile(install_ + "\\" + path)) << path;
        }
      }
    } else if (meanwhile == Meanwhile::kJournalLostStagingCleaned) {
      // Every file of the old version back; files new to the install may stay,
      // since nothing readable records them.
      Tree install = Snapshot(install_);
      for (const auto& [path, content] : old_version_) {
        EXPECT_EQ(content, install[path]) << path;
        install.erase(path);
      }
      const Tree new_version = NewVersion();
      for (const auto& [path, content] : install) {
        const auto brought = new_version.find(path);
        EXPECT_TRUE(path.compare(0, 18, "obupdate_rollback\\") == 0 ||
                    (brought != new_version.end() && brought->second == content))
            << path;
      }
    } else {
      expect_previous_version({}, context);
    }
    if (meanwhile == Meanwhile::kCleanedTwice) {
      clean_half();
      run = Run(AppArgument());
      EXPECT_EQ(2u, run.exit_code) << "cleaned again: still part of that update";
      EXPECT_FALSE(run.box.shown) << run.box.text;
      expect_previous_version({}, context + ", cleaned again");
      EXPECT_NE(npos, LastRunLog().find("only part of an interrupted update")) << LastRunLog();
    }
    if (meanwhile == Meanwhile::kJournalLostStagingCleaned) {
      EXPECT_EQ("<old/>", ReadFile(install_ + "\\installed_upd.xml"));
      EXPECT_TRUE(FileExists(temp_ + "\\obupdate.journal.unreadable"));
    }

    // Orbelin downloads the update again: it installs whole.
    RemoveTree(staging_);
    Stage();
    EXPECT_EQ(0u, Run(AppArgument()).exit_code);
    EXPECT_EQ("", Differences(expected_new, Snapshot(install_))) << context << ": the new version";
    EXPECT_TRUE(Snapshot(staging_).empty());
    EXPECT_FALSE(DirExists(RollbackFolder())) << context;
    if (meanwhile == Meanwhile::kMovedToAnotherVolume) RemoveTree(other_volume);
    if (HasFailure()) return;
  }
}

// A real-sized update replaces one folder whole (swapped, two renames),
// swaps two others carrying Orbelin's settings over into them, and merges a
// fourth file by file, where carrying its two notes over would cost more.
TEST_F(RecoveryTest, SwapsCarriesAndMergesSideBySide) {
  LayOut(3000);
  const RunResult run = Run(AppArgument());
  EXPECT_EQ(0u, run.exit_code) << run.box.text;
  ExpectWholeNewVersion("");
  EXPECT_NE(npos, LastRunLog().find("1 folders swapped whole, 2 swapped carrying over 2 entries")) << LastRunLog();
  EXPECT_EQ("Orbelin's own", ReadFile(install_ + "\\pack0\\settings.ini"));
  EXPECT_EQ("Orbelin's own", ReadFile(install_ + "\\docs\\notes2.txt"));
}

// A copy of Orbelin started during the install (by the user, or a watchdog)
// is closed again before the commit, and the update lands whole.
TEST_F(RecoveryTest, ACopyStartedDuringTheInstallIsClosedBeforeTheCommit) {
  constexpr int kFiles = 2000;
  bool started_during_install = false;
  for (int attempt = 0; attempt < 4 && !started_during_install; ++attempt) {
    ResetFolders();
    LayOut(kFiles);
    // Held by a scanner: the swap of pack0 is refused and its files go one by
    // one, which keeps the install going long enough for a copy to start.
    platform::ScopedHandle settings = HoldFile(install_ + "\\pack0\\settings.ini");
    const std::string watched = staging_ + "\\pack0";
    const size_t staged_there = CountEntries(watched);
    Process updater = StartUpdater(AppArgument());
    ASSERT_TRUE(WaitForTheFirstMove(updater, watched, staged_there));
    Process copy = StartFakeApp(AppPath(), log_);
    // It has started up (it logged), so a scan sees it, and the commit is still to come.
    started_during_install = Installing();
    const size_t known = Starts();
    const RunResult run = Finish(updater);
    settings.reset();
    if (!started_during_install) {
      KillProcess(copy.pid);
      continue;
    }

    EXPECT_EQ(0u, run.exit_code) << run.box.text;
    EXPECT_EQ(0u, WaitForExit(copy.handle.get(), 0)) << "closed by the updater";
    ExpectWholeNewVersion("");
    EXPECT_FALSE(DirExists(RollbackFolder()));
    EXPECT_EQ(1u, StartsAfter(known).size());
  }
  EXPECT_TRUE(started_during_install) << "the copy never started before the commit";
}

// A file the update put in place is held open by another program when the
// update fails on another busy file: the undo can't finish. Orbelin would
// hold the very files the next run must put back, so it is not started.
TEST_F(RecoveryTest, AnUndoThatCantFinishEndsWithExitCode3AndTheNextRunPutsItRight) {
  constexpr int kFiles = 200;
  LayOut(kFiles);
  SetRequest("lumsett_start_after_update", AppPath());
  SetRequest("lumsett_create_desktop_icon_title", "Orbelin Cloud");
  const std::string busy = FileName(kFiles / 2 + 1);  // one the update replaces
  platform::ScopedHandle busy_holder = HoldFile(install_ + "\\" + busy);
  ASSERT_TRUE(busy_holder.valid());
  const size_t known = Starts();

  Process updater = StartUpdater(AppArgument());
  // Once a file is in place (gone from the staging folder), hold it too: the
  // new manifest, put in place one by one before any folder's files (Wine
  // renames a swapped folder with an open file in it, which Windows refuses:
  // docs/wine.md).
  std::string placed;
  platform::ScopedHandle placed_holder;
  for (const ULONGLONG start = ::GetTickCount64(); placed.empty() && ::GetTickCount64() - start < 60000;) {
    const std::string name = "installed_upd.xml.new";
    if (!FileExists(staging_ + "\\" + name)) {
      placed_holder = HoldFile(install_ + "\\" + name);
      if (placed_holder) placed = name;
    }
    if (!IsProcessAlive(updater.pid)) break;
  }
  ASSERT_FALSE(placed.empty()) << "no file was put in place before the failure";
  const RunResult run = Finish(updater);

  EXPECT_EQ(3u, run.exit_code);
  ASSERT_TRUE(run.box.shown);
  EXPECT_NE(npos, run.box.text.find(install_ + "\\" + placed + ": ")) << run.box.text;
  EXPECT_NE(npos, run.box.text.find("next run")) << run.box.text;
  EXPECT_TRUE(NothingStartedAfter(known)) << "not started on the mixed install";
  EXPECT_TRUE(RegValueExists(kRequestKey, "lumsett_start_after_update")) << "kept for the next run";
  EXPECT_TRUE(RegValueExists(kRequestKey, "lumsett_create_desktop_icon_title")) << "kept for the next run";
  EXPECT_TRUE(RegValueExists(logon_entry::kRunKey, logon_entry::kValueName)) << "every logon tries again";

  placed_holder.reset();
  busy_holder.reset();
  EXPECT_EQ(0u, Run(AppArgument()).exit_code);
  ExpectWholeNewVersion("");
  EXPECT_FALSE(DirExists(RollbackFolder()));
  EXPECT_EQ(1u, StartsAfter(known).size());
  EXPECT_FALSE(RegValueExists(kRequestKey, "lumsett_start_after_update"));
  EXPECT_FALSE(RegValueExists(logon_entry::kRunKey, logon_entry::kValueName));
}

// Another updater at work on the install folder (another session's, say,
// where the session mutex can't see it) holds its lock file.
TEST_F(RecoveryTest, TheInstallFoldersLockFileKeepsASecondUpdaterOut) {
  const std::string lock = install_ + "\\obupdate.lock";
  const auto hold_lock = [&] {
    return platform::ScopedHandle(::CreateFileA(lock.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  };
  Process app = StartFakeApp(AppPath(), log_);
  WriteFile(staging_ + "\\a.txt", "a");
  const size_t known = Starts();
  {
    // Held past the bound: given up untouched, without a box.
    const platform::ScopedHandle other = hold_lock();
    ASSERT_TRUE(other.valid());
    const RunResult run = Run(AppArgument(), "", {{"OBUPDATE_TEST_TURN_WAIT_MS", "500"}});
    EXPECT_EQ(2u, run.exit_code);
    EXPECT_FALSE(run.box.shown) << run.box.text;
    EXPECT_TRUE(IsProcessAlive(app.pid));
    EXPECT_EQ("a", ReadFile(staging_ + "\\a.txt"));
    EXPECT_FALSE(FileExists(install_ + "\\a.txt"));
    EXPECT_TRUE(NothingStartedAfter(known));
  }
  {
    // Released in time: it goes ahead.
    platform::ScopedHandle other = hold_lock();
    ASSERT_TRUE(other.valid());
    Process updater = StartUpdater(AppArgument());
    EXPECT_EQ(STILL_ACTIVE, WaitForExit(updater.handle.get(), 1500));
    EXPECT_TRUE(IsProcessAlive(app.pid)) << "nothing is touched before its turn";
    other.reset();
    EXPECT_EQ(0u, Finish(updater).exit_code);
    EXPECT_EQ("a", ReadFile(install_ + "\\a.txt"));
    EXPECT_EQ(1u, StartsAfter(known).size());
  }
  {
    // It holds the lock itself for the whole run (here while its error box
    // shows), and the lock goes with it.
    WriteFile(staging_ + "\\plugins\\obupdate.lock", "a name the update itself uses");
    Process updater = StartUpdater(AppArgument());
    DWORD probe_error = ERROR_SUCCESS;
    const MessageBoxSeen box = DismissMessageBox(updater.handle.get(), updater.pid, kRunTimeoutMs, [&] {
      const platform::ScopedHandle probe(::CreateFileA(lock.c_str(), GENERIC_READ,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      probe_error = probe ? ERROR_SUCCESS : ::GetLastError();
    });
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), probe_error);
    EXPECT_EQ(2u, WaitForExit(updater.handle.get(), kRunTimeoutMs));
    EXPECT_FALSE(FileExists(lock)) << "deleted when the run ends";
  }
  {
    // Where the file can't be made, the run goes on without it.
    RemoveTree(staging_ + "\\plugins");
    MakeDirs(lock);
    WriteFile(staging_ + "\\b.txt", "b");
    EXPECT_EQ(0u, Run(AppArgument()).exit_code);
    EXPECT_EQ("b", ReadFile(install_ + "\\b.txt"));
  }
}

// An antivirus or backup scan holds a file for a few seconds: waited for,
// and the wait is in the log.
TEST_F(RecoveryTest, AFileBusyForAFewSecondsIsWaitedFor) {
  WriteFile(install_ + "\\busy.txt", "old busy");
  WriteFile(staging_ + "\\busy.txt", "new busy");
  WriteFile(staging_ + "\\a.txt", "new a");
  platform::ScopedHandle holder = HoldFile(install_ + "\\busy.txt");
  ASSERT_TRUE(holder.valid());

  Process updater = StartUpdater(AppArgument());
  ASSERT_TRUE(WaitForJournal(updater));
  ::Sleep(3000);
  holder.reset();
  const RunResult run = Finish(updater);

  EXPECT_EQ(0u, run.exit_code) << run.box.text;
  EXPECT_EQ("new busy", ReadFile(install_ + "\\busy.txt"));
  EXPECT_EQ("new a", ReadFile(install_ + "\\a.txt"));
  const std::string log = LastRunLog();
  const size_t named = log.find(install_ + "\\busy.txt");
  ASSERT_NE(npos, named) << log;
  const size_t line_start = log.rfind('\n', named) + 1;
  const std::string line = platform::AsciiUpperCase(log.substr(line_start, log.find('\n', named) - line_start));
  EXPECT_TRUE(line.find("WAIT") != npos || line.find("BUSY") != npos || line.find("RETR") != npos) << line;
}

}  // namespace
}  // namespace e2e
