// A folder the update replaces but for a few things it doesn't bring (a
// settings file, a plugin the user added) is swapped whole too, and those
// extras are carried over from the old folder into the new one: two renames
// and one per extra, where the file-by-file road would take two per file.
// Where carrying isn't cheaper, where a link is below, or where anything in
// the folder is open, the folder is merged into file by file, as before.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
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

// app holds three extras (a file, a folder with a nested folder, and a file
// in a merged subfolder) among what the update replaces: carried. lib holds
// one extra beside one replaced file: merged (carrying would cost more).
// whole holds nothing else: swapped.
class CarryTest : public InstallTest {
 protected:
  void LayOutCarry() {
    RemoveTreeLong(install_);
    RemoveTreeLong(staging_);
    MakeDirs(staging_);
    WriteFile(install_ + "\\Orbelin.exe", "exe 1");
    for (const char* dll : {"a", "b", "c"}) WriteFile(install_ + "\\app\\" + dll + ".dll", std::string(dll) + " 1");
    WriteFile(install_ + "\\app\\user.ini", "the user's settings");
    ::SetFileAttributesA((install_ + "\\app\\user.ini").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    WriteFile(install_ + "\\app\\plugins\\p1.dll", "a plugin the user added");
    WriteFile(install_ + "\\app\\plugins\\sub\\p2.dll", "and its part");
    WriteFile(install_ + "\\app\\res\\r.txt", "r 1");
    WriteFile(install_ + "\\app\\res\\local.txt", "written by Orbelin");
    WriteFile(install_ + "\\lib\\x.dll", "x 1");
    WriteFile(install_ + "\\lib\\user.ini", "mine");
    WriteFile(install_ + "\\whole\\w.dll", "w 1");
    WriteFile(install_ + "\\installed_upd.xml", "<v1/>");
    StageCarry();
    RememberVersions();
  }
  void StageCarry() {
    WriteFile(staging_ + "\\Orbelin.exe", "exe 2");
    for (const char* dll : {"a", "b", "c"}) WriteFile(staging_ + "\\app\\" + dll + ".dll", std::string(dll) + " 2");
    WriteFile(staging_ + "\\app\\new.dll", "new 2");
    WriteFile(staging_ + "\\app\\res\\r.txt", "r 2");
    WriteFile(staging_ + "\\lib\\x.dll", "x 2");
    WriteFile(staging_ + "\\whole\\w.dll", "w 2");
    WriteFile(staging_ + "\\installed_upd.xml.new", "<v2/>");
  }
  std::string Aside(const std::string& relative) const {
    return platform::FullPath(RollbackFolder() + "\\old.swapped\\" + relative);
  }
  void ExpectUserIniKeptItsAttributes(const std::string& context) {
    const DWORD attributes = ::GetFileAttributesA((install_ + "\\app\\user.ini").c_str());
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
              attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))
        << context;
  }
};

TEST_F(CarryTest, CarriesExtrasOverAndMergesWhereThatIsNotCheaper) {
  LayOutCarry();
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
  EXPECT_EQ(1u, report.folders_carried) << "app";
  EXPECT_EQ(3u, report.extras_carried) << "user.ini, plugins, res\\local.txt";
  EXPECT_EQ(1u, report.folders_swapped) << "whole";
  ExpectNew("");
  ExpectUserIniKeptItsAttributes("");
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// An extra file that is not read-only gets a second name in the staged
// folder while Orbelin still runs, and comes in with it: it is never renamed
// after the close. Where that name can't be made, it is carried over.
TEST_F(CarryTest, AnExtraFileComesInByASecondNameAndNeverMoves) {
  for (const bool refused : {false, true}) {
    const std::string context = refused ? "the second name refused" : "";
    LayOutCarry();
    std::vector<update::DiskEvent> record;
    update::DiskFaults faults;
    faults.record = &record;
    if (refused) {
      faults.fail_path = platform::FullPath(staging_ + "\\app\\res\\local.txt");
      faults.fail_path_error = ERROR_ACCESS_DENIED;
    }
    const InstallReport report = Install(&faults);
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << context << update::DescribeInstallFailure(report);
    EXPECT_EQ(3u, report.extras_carried) << context;
    ExpectNew(context);
    ExpectUserIniKeptItsAttributes(context);
    EXPECT_FALSE(DirExists(RollbackFolder())) << context;
    size_t linked = 0, renamed = 0;
    for (const update::DiskEvent& e : record) {
      linked += e.kind == update::DiskEvent::kHardLink && e.path == platform::FullPath(staging_ + "\\app\\res\\local.txt");
      renamed += e.kind == update::DiskEvent::kRename && e.path == Aside("app\\res\\local.txt");
    }
    EXPECT_EQ(refused ? 0u : 1u, linked) << context;
    EXPECT_EQ(refused ? 1u : 0u, renamed) << context;
    if (HasFailure()) return;
  }
}

// What Orbelin does to an extra between its second name and the close, with
// a kill at every change of the install and a run after it: the install ends
// with the extra as Orbelin left it, never as it was when the name was made.
TEST_F(CarryTest, AnExtraChangedAfterItsSecondNameIsInstalledAsItIsNow) {
  const std::string local = "app\\res\\local.txt", newcomer = "app\\res\\notes.txt";
  const struct {
    const char* what;
    std::function<void(const std::string& install)> change;
    const char* content;  // of local.txt after; nullptr: gone
    bool made_beside = false;
  } changes[] = {
      {"written in place", [&](const std::string& at) { WriteFile(at + local, "written again"); }, "written again"},
      {"replaced",
       [&](const std::string& at) {
         WriteFile(at + local + ".new", "a new file");
         ASSERT_TRUE(::MoveFileExA((at + local + ".new").c_str(), (at + local).c_str(), MOVEFILE_REPLACE_EXISTING));
       },
       "a new file"},
      {"deleted", [&](const std::string& at) { ASSERT_TRUE(::DeleteFileA((at + local).c_str())); }, nullptr},
      {"a file made beside it", [&](const std::string& at) { WriteFile(at + newcomer, "notes"); }, "written by Orbelin",
       true},
  };
  for (const auto& c : changes) {
    LayOutCarry();
    update::DiskFaults counter;
    bool changed = false;
    const auto change = [&] {
      if (!changed) c.change(install_ + "\\");
      changed = true;
    };
    EXPECT_EQ(InstallStatus::kInstalled, Install(&counter, change).status) << c.what;
    for (long n = 0; n <= counter.steps; ++n) {
      const std::string context = std::string(c.what) + ", killed after " + std::to_string(n);
      LayOutCarry();
      if (c.content) new_install_[local] = c.content;
      else new_install_.erase(local);
      if (c.made_beside) new_install_[newcomer] = "notes";
      changed = false;
      update::DiskFaults kill;
      kill.abandon_after = n;
      try {
        Install(&kill, change);
      } catch (const update::Abandoned&) {
      }
      // Installed by this run, or by the one killed in its tidy, which this
      // one finishes; or, where the undo had to discard staged files (the
      // newcomer had come into the swapped folder), once Orbelin stages the
      // update again.
      InstallReport report = Install(nullptr, change);
      if (report.status == InstallStatus::kStagingIncomplete) {
        RemoveTreeLong(staging_);
        StageCarry();
        report = Install();
      }
      EXPECT_TRUE(report.status == InstallStatus::kInstalled || report.status == InstallStatus::kNothingStaged)
          << context << update::DescribeInstallFailure(report);
      ExpectNew(context);
      EXPECT_FALSE(DirExists(RollbackFolder())) << context;
      if (HasFailure()) return;
    }
  }
}

// An extra held open (Orbelin's log, a scanner): nothing in the folder is
// renamed with it; its files go one by one and the held file stays put.
TEST_F(CarryTest, AnExtraHeldOpenTakesTheFileByFileRoad) {
  LayOutCarry();
  platform::ScopedHandle holder = HoldFile(install_ + "\\app\\plugins\\sub\\p2.dll");
  ASSERT_TRUE(holder.valid());
  const InstallReport report = Install();
  EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
  EXPECT_EQ(0u, report.folders_carried);
  holder.reset();
  ExpectNew("");
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// A link among the extras, or below one: the folder is merged into, and the
// link and what it leads to stay as they are.
TEST_F(CarryTest, ALinkBelowTakesTheFileByFileRoad) {
  const std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "\\e.txt", "elsewhere");
  for (const std::string link : {"app\\shortcut", "app\\plugins\\shortcut"}) {
    SCOPED_TRACE(link);
    LayOutCarry();
    ASSERT_TRUE(MakeLink(install_ + "\\" + link, elsewhere));
    const InstallReport report = Install();
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
    EXPECT_EQ(0u, report.folders_carried);
    EXPECT_TRUE(IsLink(install_ + "\\" + link));
    EXPECT_EQ("elsewhere", ReadFile(install_ + "\\" + link + "\\e.txt"));
    ASSERT_TRUE(RemoveLink(install_ + "\\" + link));
    ExpectNew("");
    if (HasFailure()) return;
  }
}

// Each extra refused in turn (a file Windows won't rename, one that went
// missing), on a volume without hard links: what was carried goes back, the staged folder to its staging
// spot and the old folder to its place, and the folder is merged into.
TEST_F(CarryTest, ARefusedCarryGoesBackAndTakesTheFileByFileRoad) {
  for (const char* extra : {"app\\user.ini", "app\\plugins", "app\\res\\local.txt"}) {
    for (const DWORD refusal : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_FILE_NOT_FOUND}}) {
      const std::string context = std::string(extra) + " refused with " + std::to_string(refusal);
      LayOutCarry();
      update::DiskFaults faults;
      faults.fail_path = Aside(extra);
      faults.fail_path_error = refusal;
      faults.hard_link_error = ERROR_NOT_SUPPORTED;  // carried by renames
      const InstallReport report = Install(&faults);
      EXPECT_EQ(InstallStatus::kInstalled, report.status) << context << update::DescribeInstallFailure(report);
      EXPECT_EQ(0u, report.folders_carried) << context;
      ExpectNew(context);
      ExpectUserIniKeptItsAttributes(context);
      EXPECT_FALSE(DirExists(RollbackFolder())) << context;
      if (HasFailure()) return;
    }
  }
}

// The plan is made while the application still runs: an extra it takes
// away before it is closed (a log it rotates, a cache it clears) is nothing
// to carry, and the swap lands all the same.
TEST_F(CarryTest, AnExtraGoneBeforeTheCloseIsNothingToCarry) {
  for (const char* extra : {"app\\user.ini", "app\\plugins", "app\\res\\local.txt"}) {
    SCOPED_TRACE(extra);
    LayOutCarry();
    const InstallReport report = Install(nullptr, [&] { RemoveTree(install_ + "\\" + extra); });
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
    EXPECT_EQ(1u, report.folders_carried);
    EXPECT_EQ(2u, report.extras_carried);
    for (auto it = new_install_.begin(); it != new_install_.end();)
      it = it->first.rfind(extra, 0) == 0 ? new_install_.erase(it) : std::next(it);
    ExpectNew("");
    EXPECT_FALSE(DirExists(RollbackFolder()));
    if (HasFailure()) return;
  }
}

// A kill after every change (a swap's renames and each carry included), on
// the same volume and across volumes (staging on T:). The next run installs
// the update whole; or, with part of the staging folder cleaned meanwhile,
// the extras go back into the old folder and the old folder back whole.
TEST_F(CarryTest, AKillAtAnyMomentEndsWholeAcrossVolumesToo) {
  const std::string home = staging_;
  for (const bool across : {false, true}) {
    if (across) {
      if (!DirExists("T:\\")) continue;
      staging_ = "T:\\obcarry" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
    }
    LayOutCarry();
    update::DiskFaults counter;
    ASSERT_EQ(1u, Install(&counter).folders_carried);
    for (long n = 0; n <= counter.steps; ++n) {
      for (const bool cleaned : {false, true}) {
        const std::string context = std::string(across ? "across volumes, " : "") + "killed after " +
                                    std::to_string(n) + (cleaned ? ", staging cleaned in part" : "");
        LayOutCarry();
        update::DiskFaults kill;
        kill.abandon_after = n;
        try {
          Install(&kill);
        } catch (const update::Abandoned&) {
        }
        const bool interrupted =
            FileExists(RollbackFolder() + "\\journal") && !FileExists(RollbackFolder() + "\\committed");
        if (cleaned && !interrupted) continue;  // nothing records what was staged: what is left is the update
        if (cleaned) RemoveTree(staging_ + "\\lib");
        const InstallReport report = Install();
        if (cleaned) {
          EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << context;
          EXPECT_EQ(old_install_, Snapshot(install_)) << context << "\n" << Describe(Snapshot(install_));
        } else {
          EXPECT_TRUE(Succeeded(report)) << context;
          EXPECT_EQ(new_install_, Snapshot(install_)) << context << "\n" << Describe(Snapshot(install_));
        }
        ExpectUserIniKeptItsAttributes(context);
        EXPECT_FALSE(DirExists(RollbackFolder())) << context;
        ::DeleteFileA((platform::ExtractFilePath(staging_) + "obupdate.staging.incomplete").c_str());
        if (HasFailure()) break;
      }
      if (HasFailure()) break;
    }
    if (across) RemoveTree(platform::ExtractFilePath(staging_));
  }
  staging_ = home;
}

}  // namespace
