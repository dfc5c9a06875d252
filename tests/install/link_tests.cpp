// Links the update did not record: after a kill, a folder of the install
// replaced by a link (a person tidying up, a sync tool, another account) is
// never written, moved or deleted through; reparse points that name no other
// place (compressed, deduplicated, cloud placeholders) are ordinary files
// and folders; and an interrupted install is put back into the staging
// folder it came from, whichever account's TEMP that is.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "links.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

class LinkTest : public InstallTest {
 protected:
  void TearDown() override {
    ShowTagged({}, 0);
    if (!link_.empty()) RemoveLink(link_);
  }
  // Makes `path` (which must be gone) a link to `target`, removed at the end.
  void Link(const std::string& path, const std::string& target) {
    ASSERT_TRUE(MakeLink(path, target)) << path;
    link_ = path;
  }
  void DamageJournal() {
    WriteFile(RollbackFolder() + "\\journal", "");
    WriteFile(RollbackFolder() + "\\journal.2", "");
  }

  std::string link_;
};

// data\ held a replaced file (its backup in the rollback folder) when the
// run was killed; before the next run, data\ is deleted and a link to the
// owner's own folder put in its place. The backup's way back passes that
// link: it is restored nowhere, and what the link leads to stays as it was.
TEST_F(LinkTest, ABackupWhoseFolderBecameALinkIsRestoredNowhere) {
  const std::string owner = dir_ / "owner";
  const struct {
    const char* name;
    bool owner_has_the_file;
    bool journal_damaged;
  } cases[] = {
      {"a readable journal, the owner's file of that name there", true, false},
      {"a readable journal, nothing of that name there", false, false},
      {"no journal that can be read, the owner's file there", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut();
    InstallKilledBeforeTheCommit();
    ASSERT_EQ("shared 1", ReadFile(RollbackFolder() + "\\old\\data\\shared.txt"));
    RemoveTree(install_ + "\\data");
    RemoveTree(owner);
    WriteFile(owner + "\\notes.txt", "the owner's notes");
    if (c.owner_has_the_file) WriteFile(owner + "\\shared.txt", "the owner's shared.txt");
    const Tree owner_before = Snapshot(owner);
    Link(install_ + "\\data", owner);
    if (c.journal_damaged) DamageJournal();

    const InstallReport report = Install();

    EXPECT_EQ(owner_before, Snapshot(owner)) << "written through the link";
    EXPECT_EQ(InstallStatus::kRolledBack, report.status);
    ASSERT_FALSE(report.failures.empty());
    EXPECT_EQ(install_ + "\\data\\shared.txt", report.failures[0].path);
    const std::string box = update::DescribeInstallFailure(report);
    EXPECT_NE(std::string::npos, box.find(install_ + "\\data\\shared.txt: it lies behind " + install_ + "\\data, a link"))
        << box;
    // The rest of the previous version is back (and, where the journal says
    // what the update brought, none of it is left).
    EXPECT_EQ("exe 1", ReadFile(install_ + "\\Orbelin.exe"));
    EXPECT_EQ("x 1", ReadFile(install_ + "\\lib\\x.dll"));
    if (!c.journal_damaged) {
      EXPECT_FALSE(DirExists(install_ + "\\plugins"));
    }
    EXPECT_FALSE(DirExists(RollbackFolder()));
    ASSERT_TRUE(RemoveLink(link_));
    link_.clear();
    if (HasFailure()) return;
  }
}

// The same within one run: every entry is in place when data\ becomes a link
// to the owner's folder and Orbelin, back, won't close before the commit.
// That run's own undo puts nothing back through the link and says which
// backup it left.
TEST_F(LinkTest, ABackupWhoseFolderBecameALinkMidRunIsRestoredNowhere) {
  const std::string owner = dir_ / "owner";
  LayOut();
  Tree owner_before;
  int closes = 0;
  update::InstallOptions options;
  options.close_application = [&] {
    if (++closes < 2) return true;
    RemoveTree(install_ + "\\data");
    WriteFile(owner + "\\shared.txt", "the owner's shared.txt");
    owner_before = Snapshot(owner);
    Link(install_ + "\\data", owner);
    return false;
  };
  const InstallReport report = update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options);

  ASSERT_EQ(2, closes);
  EXPECT_EQ(owner_before, Snapshot(owner)) << "written through the link";
  EXPECT_NE(InstallStatus::kInstalled, report.status);
  const auto not_restored = std::find_if(report.failures.begin(), report.failures.end(), [&](const auto& f) {
    return f.path == install_ + "\\data\\shared.txt" && f.reason.find("lies behind") != std::string::npos;
  });
  EXPECT_NE(report.failures.end(), not_restored) << update::DescribeInstallFailure(report);
  EXPECT_EQ("exe 1", ReadFile(install_ + "\\Orbelin.exe"));
  EXPECT_EQ("x 1", ReadFile(install_ + "\\lib\\x.dll"));
  EXPECT_FALSE(DirExists(install_ + "\\plugins"));
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// A link that was there when the update began is recorded in its plan, and
// the undo still puts its backups back through it.
TEST_F(LinkTest, ALinkedFolderTheJournalRecordedIsStillRestoredThrough) {
  const std::string media = dir_ / "media elsewhere";
  LayOut();
  WriteFile(media + "\\clip.bin", "clip 1");
  Link(install_ + "\\media", media);
  WriteFile(staging_ + "\\media\\clip.bin", "clip 2");
  InstallKilledBeforeTheCommit();
  ASSERT_EQ("clip 2", ReadFile(media + "\\clip.bin"));
  RemoveTree(staging_ + "\\data");  // cleaned meanwhile: the previous version comes back, nothing installed

  EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status);
  EXPECT_EQ("clip 1", ReadFile(media + "\\clip.bin"));
  EXPECT_EQ("exe 1", ReadFile(install_ + "\\Orbelin.exe"));
  EXPECT_FALSE(DirExists(media + "\\obupdate_rollback"));
}

// An installed file compressed by Windows (the WOF tag), a deduplicated one,
// and a folder that is a cloud placeholder are replaced, swapped and backed
// up like any other; a symbolic link's tag is refused where a link is.
TEST_F(LinkTest, ReparsePointsThatNameNoOtherPlaceAreOrdinaryFilesAndFolders) {
  const struct {
    const char* name;
    DWORD tag;
    bool link;
  } tags[] = {
      {"compressed (WOF)", IO_REPARSE_TAG_WOF, false},
      {"deduplicated", IO_REPARSE_TAG_DEDUP, false},
      {"a cloud placeholder", IO_REPARSE_TAG_CLOUD, false},
      {"a symbolic link", IO_REPARSE_TAG_SYMLINK, true},
      {"a junction", IO_REPARSE_TAG_MOUNT_POINT, true},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(t.name);
    ShowTagged({install_ + "\\readme.txt", install_ + "\\lib", install_ + "\\lib\\x.dll"}, t.tag);
    LayOut();
    InstallReport report = Install();
    if (t.link) {
      EXPECT_EQ(InstallStatus::kRolledBack, report.status);
      ASSERT_FALSE(report.failures.empty());
      EXPECT_NE(std::string::npos, update::DescribeInstallFailure(report).find("it is a link"));
      ExpectOld("");
    } else {
      EXPECT_EQ(InstallStatus::kInstalled, report.status) << update::DescribeInstallFailure(report);
      EXPECT_EQ(1u, report.folders_swapped) << "lib";
      ExpectNew("");
    }
    // A staged file with the tag.
    ShowTagged({staging_ + "\\plugins\\p.dll"}, t.tag);
    LayOut();
    report = Install();
    EXPECT_EQ(t.link ? InstallStatus::kRolledBack : InstallStatus::kInstalled, report.status);
    if (HasFailure()) return;
  }
}

// Two accounts share one install folder, each with its own TEMP. The first
// one's install is killed, and its staging folder cleaned in part; the
// second one's updater finds the journal first. The interrupted install's
// files go back to the staging folder they came from, which is marked, and
// the second run installs its own update; the first account's next run never
// installs the rest of its staging folder.
TEST_F(LinkTest, AnInterruptedInstallGoesBackToTheStagingFolderItCameFrom) {
  const std::string first = dir_ / "TempA\\obupdate_temp", second = dir_ / "TempB\\obupdate_temp";
  LayOut(install_, first);
  const Tree old_install = Snapshot(install_);
  update::DiskFaults kill;
  kill.abandon_after = 10;  // the journal written, the first files in place
  update::InstallOptions options;
  options.faults = &kill;
  EXPECT_THROW(update::MoveStagedFiles(first + "\\", install_ + "\\", options), update::Abandoned);
  // A cleaner's pass over the first account's TEMP takes a file still staged.
  Tree first_left = Snapshot(first);
  const auto staged = std::find_if(first_left.begin(), first_left.end(), [](const auto& e) { return e.second != "<dir>"; });
  ASSERT_NE(first_left.end(), staged);
  ASSERT_TRUE(::DeleteFileA((first + "\\" + staged->first).c_str()));
  first_left.erase(staged);
  WriteFile(second + "\\b.txt", "the second account's update");

  const InstallReport report = update::MoveStagedFiles(second + "\\", install_ + "\\");
  EXPECT_TRUE(report.recovered);
  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  Tree expected = old_install;
  expected["b.txt"] = "the second account's update";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_TRUE(Snapshot(second).empty()) << Describe(Snapshot(second));
  EXPECT_FALSE(FileExists(dir_ / "TempB\\obupdate.staging.incomplete"));
  EXPECT_TRUE(FileExists(dir_ / "TempA\\obupdate.staging.incomplete"));
  // What the first install had moved is back in the first staging folder.
  EXPECT_LT(first_left.size(), Snapshot(first).size());

  // The first account's next run: part of an update, never installed.
  EXPECT_EQ(InstallStatus::kStagingIncomplete, update::MoveStagedFiles(first + "\\", install_ + "\\").status);
  EXPECT_EQ(expected, Snapshot(install_));
}

}  // namespace
