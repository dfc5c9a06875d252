// The journal, the commit mark and the staging mark as an earlier version
// wrote them (tests/support/stored_formats.h) are read and acted on: an
// interrupted install is undone from the disk (its files, not known to be
// flushed, never installed as they are), a committed one is tidied,
// and a marked staging folder is kept out until it is whole again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "install_fixture.h"
#include "stored_formats.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

class StoredFormatsTest : public InstallTest {
 protected:
  // Writes `content` at `path` with the time kT + n seconds.
  void Put(const std::string& path, const std::string& content, int n) {
    WriteFile(path, content);
    SetWriteTime(path, kT + n * kSecond);
  }
  // The update of the journal, every file where an install killed halfway
  // left it: Orbelin.exe, data\lang and lib (swapped) in place, the rest staged.
  void LayOutInterrupted() {
    const std::string rollback = RollbackFolder();
    Put(install_ + "\\Orbelin.exe", "exe 2", 1);
    WriteFile(rollback + "\\old\\Orbelin.exe", "exe 1");
    WriteFile(install_ + "\\data\\shared.txt", "shared 1");
    Put(staging_ + "\\data\\shared.txt", "shared 2", 2);
    Put(install_ + "\\data\\lang\\fr.txt", "bonjour", 3);
    Put(staging_ + "\\plugins\\x\\y.txt", "y", 4);
    Put(install_ + "\\lib\\x.dll", "x 2", 5);
    Put(install_ + "\\lib\\sub\\y.dll", "y 2", 6);
    Put(install_ + "\\lib\\sub\\z.dll", "z 2", 7);
    WriteFile(rollback + "\\old.swapped\\lib\\x.dll", "x 1");
    WriteFile(rollback + "\\old.swapped\\lib\\sub\\y.dll", "y 1");
    Put(staging_ + "\\installed_upd.xml.new", "<v2/>", 8);
    WriteFile(install_ + "\\installed_upd.xml", "<v1/>");
    WriteFile(rollback + "\\journal", kEarlierJournal);
    WriteFile(rollback + "\\journal.2", kEarlierJournal);
  }
  Tree NewVersion() const {
    return {{"Orbelin.exe", "exe 2"},        {"data\\", "<dir>"},          {"data\\shared.txt", "shared 2"},
            {"data\\lang\\", "<dir>"},       {"data\\lang\\fr.txt", "bonjour"}, {"plugins\\", "<dir>"},
            {"plugins\\x\\", "<dir>"},       {"plugins\\x\\y.txt", "y"},     {"lib\\", "<dir>"},
            {"lib\\x.dll", "x 2"},           {"lib\\sub\\", "<dir>"},      {"lib\\sub\\y.dll", "y 2"},
            {"lib\\sub\\z.dll", "z 2"},      {"installed_upd.xml", "<v2/>"}};
  }
  std::string Mark() const { return dir_ / "Temp\\obupdate.staging.incomplete"; }
};

// Undone from its journal: what it placed goes back to the staging folder,
// and the swapped folder comes back whole. That version flushed none of the
// files it placed, which a power cut may have zero-filled, size and time
// kept: the staging folder as it is is never installed, only the update
// staged again.
TEST_F(StoredFormatsTest, AnInterruptedInstallsJournalIsUndoneAndOnlyTheUpdateStagedAgainInstalled) {
  LayOutInterrupted();
  InstallReport report = Install();
  EXPECT_TRUE(report.recovered);
  EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status);
  EXPECT_EQ("exe 1", ReadFile(install_ + "\\Orbelin.exe"));
  EXPECT_EQ("x 1", ReadFile(install_ + "\\lib\\x.dll"));
  EXPECT_EQ("<v1/>", ReadFile(install_ + "\\installed_upd.xml"));
  EXPECT_EQ("exe 2", ReadFile(staging_ + "\\Orbelin.exe"));
  EXPECT_FALSE(DirExists(RollbackFolder()));
  EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status) << "never as it is";

  StagedAnHourAgo(staging_);  // downloaded again
  report = Install();
  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  EXPECT_EQ(NewVersion(), Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_TRUE(Snapshot(staging_).empty());
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// With its journal and commit mark, a committed install is only tidied: its
// files stay, its backups go, and the next update installs.
TEST_F(StoredFormatsTest, ACommittedInstallIsTidiedAndNeverTakenBack) {
  LayOutInterrupted();
  RemoveTree(staging_);
  Put(install_ + "\\data\\shared.txt", "shared 2", 2);
  Put(install_ + "\\plugins\\x\\y.txt", "y", 4);
  Put(install_ + "\\installed_upd.xml", "<v2/>", 8);
  WriteFile(RollbackFolder() + "\\old\\data\\shared.txt", "shared 1");
  WriteFile(RollbackFolder() + "\\old.manifest", "<v1/>");
  WriteFile(RollbackFolder() + "\\committed", kEarlierCommitMark);
  WriteFile(staging_ + "\\b.txt", "b");

  const InstallReport report = Install();
  EXPECT_TRUE(report.recovered);
  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  Tree expected = NewVersion();
  expected["b.txt"] = "b";
  EXPECT_EQ(expected, Snapshot(install_)) << Describe(Snapshot(install_));
  EXPECT_FALSE(DirExists(RollbackFolder()));
}

// A staging mark keeps a staging folder that holds only part of what it
// marks out, changing nothing, until it holds all of an interrupted plan
// again or brings something new.
TEST_F(StoredFormatsTest, AStagingMarkKeepsAPartialStagingFolderOut) {
  WriteFile(install_ + "\\Orbelin.exe", "exe 1");
  const struct {
    const char* mark;
    const char* completing;  // a staged file that makes the staging folder trusted
  } cases[] = {{kEarlierPlanMark, "data\\shared.txt"}, {kEarlierFoundMark, "new.txt"}};
  for (const auto& c : cases) {
    RemoveTree(staging_);
    WriteFile(Mark(), c.mark);
    Put(staging_ + "\\Orbelin.exe", "exe 2", 1);
    if (c.mark == kEarlierFoundMark) Put(staging_ + "\\readme.txt", "readme", 9);
    const Tree before = Snapshot(install_);
    EXPECT_EQ(InstallStatus::kStagingIncomplete, Install().status) << c.mark;
    EXPECT_EQ(before, Snapshot(install_));

    Put(staging_ + "\\" + c.completing, "shared 2", 2);
    EXPECT_EQ(InstallStatus::kInstalled, Install().status) << c.mark;
    EXPECT_EQ("exe 2", ReadFile(install_ + "\\Orbelin.exe"));
    EXPECT_FALSE(FileExists(Mark()));
    WriteFile(install_ + "\\Orbelin.exe", "exe 1");
  }
}

}  // namespace
