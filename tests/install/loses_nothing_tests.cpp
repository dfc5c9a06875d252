// The fast road loses nothing: whatever is in the install folder that the
// update's plan doesn't name as a file it replaces ends in the install
// folder, whatever happens to a swapped folder between the plan, a kill and
// the next run; and what an earlier run left never stops a later one.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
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

// A new file of exactly that name, beside one that differs in case only,
// where the folder tells case apart (per folder on Windows 10; under Wine,
// every folder on Linux, reached by its Unix path, which Wine opens as it is
// named). False where it can't be made.
bool WriteFileOfExactName(const std::string& path, const std::string& content) {
  std::wstring name = LongPath(path);
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name) {
    char* folder = unix_name(LongPath(platform::ExtractFilePath(path)).c_str());
    if (!folder) return false;
    std::string unix_path = folder;
    ::HeapFree(::GetProcessHeap(), 0, folder);
    for (char& c : unix_path)
      if (c == '/') c = '\\';
    // C: is a link in the prefix's dosdevices, whose name an NT path can't hold.
    const size_t drive = unix_path.find("\\dosdevices\\c:");
    if (drive != std::string::npos) unix_path.replace(drive, 14, "\\drive_c");
    while (!unix_path.empty() && unix_path.back() == '\\') unix_path.pop_back();
    name = L"\\\\?\\unix" + platform::Utf8ToWide(unix_path) + L"\\" +
           platform::Utf8ToWide(platform::ExtractFileName(path));
  }
  platform::ScopedHandle file(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS, nullptr));
  DWORD written = 0;
  return file && ::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
}

// app is swapped, carrying three extras over (user.ini, plugins\ with a
// folder inside, res\local.txt) among files the update replaces.
class LosesNothingTest : public InstallTest {
 protected:
  void LayOutApp() {
    RemoveTreeLong(install_);
    RemoveTreeLong(staging_);
    MakeDirs(staging_);
    WriteFile(install_ + "\\Orbelin.exe", "exe 1");
    for (const char* dll : {"a", "b", "c", "d"}) WriteFile(install_ + "\\app\\" + dll + ".dll", std::string(dll) + " 1");
    WriteFile(install_ + "\\app\\user.ini", "the user's settings");
    WriteFile(install_ + "\\app\\plugins\\p1.dll", "a plugin the user added");
    WriteFile(install_ + "\\app\\plugins\\sub\\p2.dll", "and its part");
    WriteFile(install_ + "\\app\\res\\r.txt", "r 1");
    WriteFile(install_ + "\\app\\res\\local.txt", "written by Orbelin");
    WriteFile(install_ + "\\installed_upd.xml", "<v1/>");

    WriteFile(staging_ + "\\Orbelin.exe", "exe 2");
    for (const char* dll : {"a", "b", "c", "d"}) WriteFile(staging_ + "\\app\\" + dll + ".dll", std::string(dll) + " 2");
    WriteFile(staging_ + "\\app\\new.dll", "new 2");
    WriteFile(staging_ + "\\app\\res\\r.txt", "r 2");
    WriteFile(staging_ + "\\installed_upd.xml.new", "<v2/>");
    StagedAnHourAgo(staging_);
    RememberVersions();
  }
  std::string Aside(const std::string& relative) const { return RollbackFolder() + "\\old.swapped\\" + relative; }

  // A fresh layout, and an install killed where app lies aside with
  // user.ini not yet carried over (on a volume without hard links, where
  // the extras are carried by renames); false when no kill lands there.
  bool KillWithAppAsideAndUserIniNotCarried() {
    LayOutApp();
    update::DiskFaults counter;
    counter.hard_link_error = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(InstallStatus::kInstalled, Install(&counter).status);
    for (long n = 0; n < counter.steps; ++n) {
      LayOutAndKillAfter(n, ERROR_NOT_SUPPORTED);
      if (DirExists(install_ + "\\app") && FileExists(Aside("app\\user.ini")) &&
          !FileExists(install_ + "\\app\\user.ini"))
        return true;
    }
    return false;
  }
  void LayOutAndKillAfter(long n, DWORD hard_link_error = 0) {
    LayOutApp();
    update::DiskFaults kill;
    kill.abandon_after = n;
    kill.hard_link_error = hard_link_error;
    try {
      Install(&kill);
    } catch (const update::Abandoned&) {
    }
  }
  // Both copies of the journal damaged, then a run: nothing is installed,
  // and every file of the old version is back. The install folder then, but
  // for the rollback folder.
  Tree InstalledWithTheJournalLost() {
    for (const char* copy : {"journal", "journal.2"}) WriteFile(RollbackFolder() + "\\" + copy, "");
    const InstallReport report = Install();
    EXPECT_NE(InstallStatus::kInstalled, report.status) << Said(report);
    const Tree installed = Installed();
    for (const auto& [path, content] : old_install_) {
      const auto found = installed.find(path);
      EXPECT_TRUE(found != installed.end() && found->second == content) << path << "\n" << Describe(installed);
    }
    return installed;
  }
  // The install folder but for the rollback folder.
  Tree Installed() const {
    Tree tree = Snapshot(install_);
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.compare(0, 18, "obupdate_rollback\\") == 0 ? tree.erase(it) : std::next(it);
    return tree;
  }
  // The failures' reasons and paths, for messages and searches.
  static std::string Said(const InstallReport& report) { return update::DescribeInstallFailure(report); }
};

// A program we don't close (a sync client, a second account's Orbelin)
// writes into a folder between the plan and its swap: what it wrote is
// carried over with the extras. Where a link came too (which is never
// moved), the swap goes back and the folder is installed into file by file.
TEST_F(LosesNothingTest, WhatIsWrittenIntoAFolderAfterThePlanIsKept) {
  const std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "\\e.txt", "elsewhere");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "and a link" : "files");
    LayOutApp();
    int checks = 0;
    const InstallReport report = Install(nullptr, [&] {
      ++checks;
      WriteFile(install_ + "\\app\\synced.txt", "written by a sync client");
      WriteFile(install_ + "\\app\\res\\synced.txt", "and into a folder it merges into");
      WriteFile(install_ + "\\app\\plugins\\synced.txt", "and into a folder it brings along");
      if (link) {
        ASSERT_TRUE(MakeLink(install_ + "\\app\\shortcut", elsewhere));
      }
    });
    EXPECT_EQ(1, checks);
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
    EXPECT_EQ(link ? 0u : 1u, report.folders_carried);
    Tree expected = new_install_;
    expected["app\\synced.txt"] = "written by a sync client";
    expected["app\\res\\synced.txt"] = "and into a folder it merges into";
    expected["app\\plugins\\synced.txt"] = "and into a folder it brings along";
    if (link) {
      expected["app\\shortcut\\"] = "<dir>";
      expected["app\\shortcut\\e.txt"] = "elsewhere";
      EXPECT_TRUE(IsLink(install_ + "\\app\\shortcut"));
    }
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_EQ("elsewhere", ReadFile(elsewhere + "\\e.txt"));
    EXPECT_FALSE(DirExists(RollbackFolder()));
    if (link) RemoveLink(install_ + "\\app\\shortcut");
    if (HasFailure()) return;
  }
}

// The same, and then the install fails on a file held open after the swap
// (the manifest, replaced last): the undo leaves what came where it is and
// discards the update's files beside it, which can't go back whole. The
// staging folder, holding part of the update now, is marked: the next run
// installs nothing of it in part, and the update staged again lands whole.
TEST_F(LosesNothingTest, AnUndoThatCantSendTheUpdateBackWholeMarksTheStagingFolder) {
  LayOutApp();
  const Tree staged = old_staging_;
  {
    platform::ScopedHandle manifest = HoldFile(install_ + "\\installed_upd.xml");
    ASSERT_TRUE(manifest.valid());
    const InstallReport report =
        Install(nullptr, [&] { WriteFile(install_ + "\\app\\synced.txt", "written by a sync client"); });
    EXPECT_EQ(InstallStatus::kRolledBack, report.status) << Said(report);
  }
  Tree old_and_synced = old_install_;
  old_and_synced["app\\synced.txt"] = "written by a sync client";
  EXPECT_EQ(old_and_synced, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_NE(staged, Snapshot(staging_)) << "some of the update was discarded";
  EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status);
  EXPECT_EQ(old_and_synced, Snapshot(install_)) << Describe(Snapshot(install_));

  RemoveTreeLong(staging_);
  for (const auto& [path, content] : staged)
    if (content != "<dir>") WriteFile(staging_ + "\\" + path, content);
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  Tree new_and_synced = new_install_;
  new_and_synced["app\\synced.txt"] = "written by a sync client";
  EXPECT_EQ(new_and_synced, Snapshot(install_)) << Describe(Snapshot(install_));
}

// The tidy can't remove part of a swapped folder's remains (a folder that
// stays read-only or denied, shown through the fault seam): the update has
// landed all the same, and every later update of that folder lands too,
// under names the leftover doesn't have; once it can go, it goes.
TEST_F(LosesNothingTest, ALeftoverThatCantBeDeletedNeverStopsALaterUpdate) {
  LayOutApp();
  update::DiskFaults stuck;
  stuck.fail_path = platform::FullPath(Aside("app\\res\\"));
  stuck.fail_path_error = ERROR_ACCESS_DENIED;
  const InstallReport first = Install(&stuck);
  EXPECT_EQ(InstallStatus::kInstalled, first.status) << Said(first);
  EXPECT_EQ(new_install_, Installed()) << Describe(Snapshot(install_));
  ASSERT_TRUE(DirExists(Aside("app\\res"))) << "the leftover";
  for (const char* version : {"3", "4"}) {
    SCOPED_TRACE(version);
    for (const char* dll : {"a", "b", "c", "d"})
      WriteFile(staging_ + "\\app\\" + dll + ".dll", std::string(dll) + " " + version);
    WriteFile(staging_ + "\\app\\res\\r.txt", std::string("r ") + version);
    const Tree before = Snapshot(install_);
    const InstallReport report = Install(&stuck);
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
    EXPECT_EQ(1u, report.folders_carried);
    EXPECT_EQ(std::string("a ") + version, ReadFile(install_ + "\\app\\a.dll"));
    EXPECT_EQ("the user's settings", ReadFile(install_ + "\\app\\user.ini"));
    EXPECT_EQ("written by Orbelin", ReadFile(install_ + "\\app\\res\\local.txt"));
    EXPECT_EQ("and its part", ReadFile(install_ + "\\app\\plugins\\sub\\p2.dll"));
    EXPECT_EQ(before.size(), Snapshot(install_).size());
  }
  // Free again: the next run's recovery removes it.
  EXPECT_EQ(InstallStatus::kNothingStaged, Install().status);
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// After a kill between a swap and its carries, the swapped folder's place
// became a file or a link: the extras not carried yet can't go back into
// their folder, so they stay in the install folder under a name that says
// so, named in the log and the box, and the run does not end as installed.
TEST_F(LosesNothingTest, ExtrasWhoseWayBackIsBlockedAreKeptUnderAClearName) {
  const std::string elsewhere = dir_ / "elsewhere";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "a file in its place");
    ASSERT_TRUE(KillWithAppAsideAndUserIniNotCarried());
    RemoveTreeLong(install_ + "\\app");
    if (link) {
      RemoveTree(elsewhere);
      WriteFile(elsewhere + "\\theirs.txt", "someone else's");
      ASSERT_TRUE(MakeLink(install_ + "\\app", elsewhere));
    } else {
      WriteFile(install_ + "\\app", "a file now");
    }
    const InstallReport report = Install();
    EXPECT_NE(InstallStatus::kInstalled, report.status);
    const std::string kept = install_ + "\\app (kept by the update)";
    EXPECT_EQ("the user's settings", ReadFile(kept + "\\user.ini")) << Describe(Snapshot(install_));
    EXPECT_NE(std::string::npos, Said(report).find(kept)) << Said(report);
    // Carried before the kill, or kept: every extra is in the install folder.
    for (const char* extra : {"plugins\\sub\\p2.dll", "res\\local.txt"}) {
      const bool somewhere = FileExists(kept + "\\" + extra) || (link && FileExists(elsewhere + "\\" + extra));
      EXPECT_TRUE(somewhere) << extra << "\n" << Describe(Snapshot(install_));
    }
    if (link) {
      EXPECT_TRUE(IsLink(install_ + "\\app"));
      EXPECT_EQ("someone else's", ReadFile(elsewhere + "\\theirs.txt"));
      ASSERT_TRUE(RemoveLink(install_ + "\\app"));
    }
    RemoveTree(kept);
    if (HasFailure()) return;
  }
}

// After a kill between a swap and its carries, Orbelin, started by the user
// on the half-installed folder, wrote a default settings file: the user's
// own keeps its name, the newcomer is kept beside it, and the previous
// version comes back (the update's files in that folder are discarded: the
// newcomer says Orbelin ran on them).
TEST_F(LosesNothingTest, TwoFilesForOneNameAreBothKept) {
  ASSERT_TRUE(KillWithAppAsideAndUserIniNotCarried());
  WriteFile(install_ + "\\app\\user.ini", "Orbelin's defaults");
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << Said(report);
  Tree expected = old_install_;
  expected["app\\user (kept by the update).ini"] = "Orbelin's defaults";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// The same with both copies of the journal damaged: the backups alone can't
// tell the old version's files of a swapped folder from the user's, but
// what was written since the swap is not the update's: kept beside, and
// nothing is lost (campaign seed 20269460: Orbelin's defaults were
// discarded). The update's own files there go, as before.
TEST_F(LosesNothingTest, WithoutAJournalTwoFilesForOneNameAreBothKeptToo) {
  ASSERT_TRUE(KillWithAppAsideAndUserIniNotCarried());
  WriteFile(install_ + "\\app\\user.ini", "Orbelin's defaults");
  const Tree installed = InstalledWithTheJournalLost();
  const auto defaults = installed.find("app\\user (kept by the update).ini");
  EXPECT_TRUE(defaults != installed.end() && defaults->second == "Orbelin's defaults") << Describe(installed);
  for (const auto& [path, content] : installed)
    EXPECT_TRUE(path.find("(kept by the update)") == std::string::npos || content == "Orbelin's defaults") << path;
}

// A repair install after a kill writes the old version's files anew, the
// same bytes at a later time; without a journal, what stands at a swapped
// folder's names is kept beside the old folder's file, but not where it holds
// the same bytes: a copy of them saves nothing.
TEST_F(LosesNothingTest, ARepairOfTheSameBytesLeavesNoCopyBeside) {
  ASSERT_TRUE(KillWithAppAsideAndUserIniNotCarried());
  for (const char* dll : {"a", "b", "c", "d"})
    WriteFile(install_ + "\\app\\" + dll + ".dll", std::string(dll) + " 1");
  const Tree installed = InstalledWithTheJournalLost();
  for (const auto& [path, content] : installed)
    EXPECT_EQ(std::string::npos, path.find("(kept by the update)")) << path << "\n" << Describe(installed);
}

// Two names in one folder that differ in case only (a folder that tells case
// apart, as every folder does under Wine): the folder is never swapped, and
// both stay.
TEST_F(LosesNothingTest, NamesThatDifferInCaseOnlyAreNeverSwappedAway) {
  LayOutApp();
  WriteFile(install_ + "\\app\\Notes.txt", "upper");
  if (!WriteFileOfExactName(install_ + "\\app\\notes.txt", "lower") ||
      Listing(install_ + "\\app").count("notes.txt") == 0)
    GTEST_SKIP() << "this folder doesn't tell case apart";
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
  EXPECT_EQ(0u, report.folders_carried);
  EXPECT_EQ("upper", ReadFile(install_ + "\\app\\Notes.txt"));
  EXPECT_EQ("lower", ReadFile(install_ + "\\app\\notes.txt"));
  EXPECT_EQ("a 2", ReadFile(install_ + "\\app\\a.dll"));
}

// An extra folder that can't be looked through wholly may hide a link: no
// carry (the folder is merged into). And after a kill, a link found at an
// extra's place is never moved: what it leads to stays where it is.
TEST_F(LosesNothingTest, ACarryNeverMovesALinkOrWhatItCantSee) {
  LayOutApp();
  platform::SetDeniedForTesting(install_ + "\\app\\plugins\\sub", false);
  const InstallReport report = Install();
  platform::SetDeniedForTesting("", false);
  EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
  EXPECT_EQ(0u, report.folders_carried);
  EXPECT_EQ(new_install_, Snapshot(install_));

  // Killed once the extras were carried: the user swaps plugins\ for a link.
  LayOutApp();
  update::DiskFaults counter;
  ASSERT_EQ(InstallStatus::kInstalled, Install(&counter).status);
  bool landed = false;
  for (long n = 0; n < counter.steps && !landed; ++n) {
    LayOutAndKillAfter(n);
    landed = FileExists(install_ + "\\app\\user.ini") && FileExists(install_ + "\\app\\new.dll") &&
             !FileExists(RollbackFolder() + "\\committed");
  }
  ASSERT_TRUE(landed);
  const std::string elsewhere = dir_ / "plugins elsewhere";
  RemoveTree(elsewhere);
  WriteFile(elsewhere + "\\theirs.dll", "someone else's");
  RemoveTreeLong(install_ + "\\app\\plugins");
  ASSERT_TRUE(MakeLink(install_ + "\\app\\plugins", elsewhere));
  RemoveTree(staging_ + "\\app\\b.dll");  // cleaned: the undo must put the old version back
  Install();
  EXPECT_TRUE(IsLink(install_ + "\\app\\plugins"));
  EXPECT_EQ("someone else's", ReadFile(elsewhere + "\\theirs.dll"));
  EXPECT_EQ("the user's settings", ReadFile(install_ + "\\app\\user.ini"));
  EXPECT_EQ("a 1", ReadFile(install_ + "\\app\\a.dll"));
  ASSERT_TRUE(RemoveLink(install_ + "\\app\\plugins"));
}

// Killed with a folder swapped in; a file in it is then held open for the
// whole next run. Windows would refuse to move the folder back, and so does
// the undo: it waits, then ends with the file named, the journal kept.
TEST_F(LosesNothingTest, TheUndoOfASwapWaitsForAFileOpenInIt) {
  LayOutApp();
  InstallKilledBeforeTheCommit();
  ASSERT_EQ("a 2", ReadFile(install_ + "\\app\\a.dll"));
  {
    platform::ScopedHandle holder = HoldFile(install_ + "\\app\\a.dll");
    ASSERT_TRUE(holder.valid());
    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status) << Said(report);
    ASSERT_FALSE(report.undo_failures.empty());
    EXPECT_TRUE(platform::SameName(install_ + "\\app\\a.dll", report.undo_failures[0].path))
        << report.undo_failures[0].path;
    EXPECT_TRUE(FileExists(install_ + "\\app\\a.dll"));
    EXPECT_TRUE(FileExists(RollbackFolder() + "\\journal"));
  }
  // Free again: the previous version comes back, then the update lands whole.
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

// Another account's interrupted update, on an install folder two accounts
// share: its staging folder lies in that account's TEMP, which this run
// can't reach or can't write to (shown through a seam). The undo puts the old
// version back without waiting on "access denied", discards the update's
// files it can't send back, keeps that folder's mark in the install folder,
// and this run installs its own update; the other account's next run finds
// its staging folder marked, and installs nothing of it in part.
TEST_F(LosesNothingTest, AnotherAccountsInterruptedUpdateNeverStrandsThisOne) {
  const std::string theirs = staging_;
  const std::string ours = dir_ / "Temp B\\obupdate_temp";
  for (const bool reads_allowed : {false, true}) {
    SCOPED_TRACE(reads_allowed ? "their TEMP can be read" : "their TEMP can't be read");
    LayOut();
    InstallKilledBeforeTheCommit();
    RemoveTree(ours);
    WriteFile(ours + "\\b.txt", "b");
    platform::SetDeniedForTesting(platform::ExtractFilePath(theirs), reads_allowed);
    update::InstallOptions options;
    options.apply_busy_wait_ms = 300;
    options.undo_busy_wait_ms = 60 * 1000;  // were "access denied" waited out, the undo would fail
    const InstallReport report = update::MoveStagedFiles(ours + "\\", install_ + "\\", options);
    platform::SetDeniedForTesting("", false);
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
    Tree expected = old_install_;
    expected["b.txt"] = "b";
    EXPECT_EQ(expected, Installed()) << Describe(Snapshot(install_));

    const InstallReport their_run = Install();
    EXPECT_NE(InstallStatus::kInstalled, their_run.status);
    EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_FALSE(DirExists(RollbackFolder()));
    ::DeleteFileA((platform::ExtractFilePath(theirs) + "obupdate.staging.incomplete").c_str());
    if (HasFailure()) return;
  }
}

}  // namespace
