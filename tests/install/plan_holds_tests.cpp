// The plan holds at the close: Orbelin (or the user, a sync client, a
// scanner) changes the install and staging folders between the plan and the
// close, and the install meets the disk as it then is. Each change is made
// by the fixture's `between`, right before the first change of the run; each
// case checks the install folder, the staging folder and what a link leads
// to, once the update landed, once a later change failed (the manifest's,
// the run's last before the commit), and after a kill at each moment after
// the close followed by a clean run.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "install_fixture.h"
#include "links.h"
#include "platform/fs.h"
#include "platform/text.h"

using namespace testsupport;
using namespace installtest;
using update::InstallReport;
using update::InstallStatus;

namespace {

constexpr char kGone[] = "<gone>";

// `tree` with each entry of `edits` set (its folders too), or removed where
// its content is kGone.
Tree With(Tree tree, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [path, content] : edits) {
    if (content == kGone) {
      tree.erase(path);
      continue;
    }
    tree[path] = content;
    for (size_t slash = path.find('\\'); slash != std::string::npos && slash + 1 < path.size();
         slash = path.find('\\', slash + 1))
      tree[path.substr(0, slash + 1)] = "<dir>";
  }
  return tree;
}
// `tree` without the folder `folder` (ending with a backslash) and all in it.
Tree Without(Tree tree, const std::string& folder) {
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.compare(0, folder.size(), folder) == 0 ? tree.erase(it) : std::next(it);
  return tree;
}
// The entries below `folder` (ending with a backslash), relative to it.
Tree Below(const Tree& tree, const std::string& folder) {
  Tree below;
  for (const auto& [path, content] : tree)
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
      below[path.substr(folder.size())] = content;
  return below;
}

unsigned long long Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
// Written again with `content` (another size) and a time a minute ahead.
void Rewrite(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  SetWriteTime(path, Now() + 60ull * 10000000ull);
}

std::string Said(const InstallReport& report) {
  return "status " + std::to_string(static_cast<int>(report.status)) + ": " + update::DescribeInstallFailure(report);
}

// How a case's trees are compared with the disk.
enum class Names {
  kAsTheyAre,
  // Once the update landed, exactly; after an undo or a kill, without the
  // "(kept by the update)" marks: where a file of Orbelin's waits then, at
  // its name or beside it, is the undo's choice; that it is there is not.
  kKeptBeside,
  kCaseBlind,  // as a case-blind file system matches them
};
Tree AsCompared(Tree tree, Names names) {
  static const std::string mark = " (kept by the update)";
  if (names == Names::kAsTheyAre) return tree;
  Tree compared;
  for (const auto& [name, content] : tree) {
    std::string path = name;
    if (names == Names::kCaseBlind) path = platform::AsciiUpperCase(path);
    for (size_t at = path.find(mark); names == Names::kKeptBeside && at != std::string::npos; at = path.find(mark))
      path.erase(at, mark.size());
    compared[path] = content;
  }
  return compared;
}

// One change in the window, and what each run must leave.
struct Change {
  std::string name;
  std::function<void()> make;  // at the close
  Tree installed;              // the install folder once the update landed
  Tree rolled_back;            // and once a later change failed
  Tree staged_back;            // the staging folder then
  Names names = Names::kAsTheyAre;
  // What a kill and the run after it may end with instead of landing,
  // leaving the trees of an undo (kInstalled: nothing else).
  InstallStatus or_after_a_kill = InstallStatus::kInstalled;
  Tree elsewhere_installed = {}, elsewhere_rolled_back = {};  // what a link made leads to
};

class PlanHoldsTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    elsewhere_ = dir_ / "elsewhere";
    LayOut();  // the versions the cases are written against
  }
  void TearDown() override { Clear(); }

  void Clear() {
    ShowTagged({}, 0);
    for (const std::string& link : links_) RemoveLink(link);
    links_.clear();
    RemoveHiddenLinks(install_);
    RemoveTree(elsewhere_);
  }
  // Orbelin moves the folder `name` of the install elsewhere (where it keeps
  // notes of its own) and leaves a link in its place; a folder it doesn't
  // have yet is made elsewhere.
  void MoveElsewhereAndLink(const std::string& name) {
    const std::string folder = install_ + "\\" + name;
    if (DirExists(folder)) CopyTree(folder, elsewhere_);
    WriteFile(elsewhere_ + "\\notes.txt", "the owner's notes");
    RemoveTree(folder);
    ASSERT_TRUE(MakeLink(folder, elsewhere_)) << folder;
    links_.push_back(folder);
  }

  // A fresh layout, installed with `change` made at the close.
  InstallReport InstallAfresh(update::DiskFaults* faults, const std::function<void()>& change) {
    Clear();
    LayOut();
    return Install(faults, change);
  }
  // A later change fails: the manifest's, the run's last before the commit.
  update::DiskFaults ALaterChangeFails() const {
    update::DiskFaults faults;
    faults.fail_path = platform::FullPath(staging_ + "\\installed_upd.xml.new");
    faults.fail_path_error = ERROR_WRITE_FAULT;
    return faults;
  }

  void ExpectTrees(const Tree& install, const Tree& staging, const Tree& elsewhere, Names names,
                   const std::string& context) {
    const Tree installed = Snapshot(install_);
    EXPECT_EQ(AsCompared(install, names), AsCompared(installed, names)) << context << "\n" << Describe(installed);
    EXPECT_EQ(AsCompared(staging, names), AsCompared(Snapshot(staging_), names)) << context << "\n"
                                                                                 << Describe(Snapshot(staging_));
    EXPECT_EQ(elsewhere, Snapshot(elsewhere_)) << context << "\n" << Describe(Snapshot(elsewhere_));
    for (const std::string& link : links_) EXPECT_TRUE(IsLink(link)) << context << ": " << link << " is a link still";
  }

  // The change is met: the update lands; a later change that fails leaves
  // the old version and what Orbelin made; a kill at any moment after the
  // close is followed by a run that lands.
  void ExpectMet(const Change& c) {
    SCOPED_TRACE(c.name);
    const Names after_an_undo = c.names;
    const Names landed = c.names == Names::kKeptBeside ? Names::kAsTheyAre : c.names;
    long closed_at = -1;
    update::DiskFaults counter;
    InstallReport report = InstallAfresh(&counter, [&] {
      closed_at = counter.steps;
      c.make();
    });
    EXPECT_EQ(InstallStatus::kInstalled, report.status) << Said(report);
    ExpectTrees(c.installed, {}, c.elsewhere_installed, landed, "landed");

    update::DiskFaults later = ALaterChangeFails();
    report = InstallAfresh(&later, c.make);
    EXPECT_EQ(InstallStatus::kRolledBack, report.status) << Said(report);
    ExpectTrees(c.rolled_back, c.staged_back, c.elsewhere_rolled_back, after_an_undo, "a later change failed");

    // Each kill after the close, up to the first that fails.
    const auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    const int failures_before = failures();
    for (long n = closed_at; n < counter.steps && failures() == failures_before; ++n) {
      const std::string context = "killed after " + std::to_string(n) + " of " + std::to_string(counter.steps);
      update::DiskFaults kill;
      kill.abandon_after = n;
      try {
        InstallAfresh(&kill, c.make);  // a run of fewer changes than counted completes
      } catch (const update::Abandoned&) {
      }
      report = Install();
      if (c.or_after_a_kill != InstallStatus::kInstalled && report.status == c.or_after_a_kill) {
        ExpectTrees(c.rolled_back, c.staged_back, c.elsewhere_rolled_back, after_an_undo, context);
        continue;
      }
      EXPECT_TRUE(Succeeded(report)) << context << "\n" << Said(report);
      ExpectTrees(c.installed, {}, c.elsewhere_installed, after_an_undo, context);
    }
  }

  std::string elsewhere_;
  std::vector<std::string> links_;
};

// A file the update replaces became a folder holding a file of Orbelin's, or
// a folder it merges into or swaps became a file: what Orbelin made is kept
// beside its name, never discarded, and the update lands. (Killed before it
// moved it aside, the next run's plan meets it where the update's entry of
// the other kind goes, and refuses the update: the old version stays.)
TEST_F(PlanHoldsTest, AFileOrFolderThatChangedKindIsKeptBeside) {
  const Change changes[] = {
      {"a replaced file became a folder",
       [&] {
         ASSERT_TRUE(::DeleteFileA((install_ + "\\data\\shared.txt").c_str()));
         WriteFile(install_ + "\\data\\shared.txt\\orbelin.txt", "Orbelin's");
       },
       With(new_install_, {{"data\\shared.txt (kept by the update)\\orbelin.txt", "Orbelin's"}}),
       With(old_install_, {{"data\\shared.txt", kGone}, {"data\\shared.txt\\orbelin.txt", "Orbelin's"}}), old_staging_,
       Names::kKeptBeside, InstallStatus::kRolledBack},
      {"a merged folder became a file",
       [&] {
         RemoveTree(install_ + "\\data");
         WriteFile(install_ + "\\data", "Orbelin's data file");
       },
       With(new_install_, {{"data\\kept.txt", kGone}, {"data (kept by the update)", "Orbelin's data file"}}),
       With(Without(old_install_, "data\\"), {{"data", "Orbelin's data file"}}), old_staging_, Names::kKeptBeside,
       InstallStatus::kRolledBack},
      {"a swapped folder became a file",
       [&] {
         RemoveTree(install_ + "\\lib");
         WriteFile(install_ + "\\lib", "Orbelin's lib file");
       },
       With(new_install_, {{"lib (kept by the update)", "Orbelin's lib file"}}),
       With(Without(old_install_, "lib\\"), {{"lib", "Orbelin's lib file"}}), old_staging_, Names::kKeptBeside,
       InstallStatus::kRolledBack},
  };
  for (const Change& c : changes) ExpectMet(c);
}

// A folder the update merges into, swaps (or one in a swapped folder) or
// brings as new became a link to a folder elsewhere: it is installed into
// through the link as a linked folder the plan had recorded; the undo puts
// back exactly what the owner had there.
TEST_F(PlanHoldsTest, AFolderThatBecameALinkIsInstalledThrough) {
  for (const std::string name : {"data", "lib", "plugins", "lib\\sub"}) {
    const std::string folder = name + "\\";
    const std::string notes = "the owner's notes";
    const Tree installed = With(new_install_, {{folder + "notes.txt", notes}});
    const Tree rolled_back = With(old_install_, {{folder, "<dir>"}, {folder + "notes.txt", notes}});
    ExpectMet({name + " became a link", [&] { MoveElsewhereAndLink(name); }, installed, rolled_back, old_staging_,
               Names::kAsTheyAre, InstallStatus::kInstalled, Below(installed, folder), Below(rolled_back, folder)});
  }

  // Until the commit, the owner's file the update replaced there waits in
  // the linked folder's own rollback folder.
  Clear();
  LayOut();
  update::InstallOptions options;
  int closes = 0;
  options.close_application = [&] {
    if (++closes == 2) throw update::Abandoned();
    MoveElsewhereAndLink("data");
    return true;
  };
  EXPECT_THROW(update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options), update::Abandoned);
  EXPECT_EQ("shared 2", ReadFile(elsewhere_ + "\\shared.txt"));
  const Tree backups = Below(Snapshot(elsewhere_), std::string(kRollbackFolderName) + "\\");
  EXPECT_TRUE(std::any_of(backups.begin(), backups.end(), [](const auto& entry) { return entry.second == "shared 1"; }))
      << Describe(backups);
  EXPECT_TRUE(Succeeded(Install()));
  EXPECT_EQ(With(new_install_, {{"data\\notes.txt", "the owner's notes"}}), Snapshot(install_));
  EXPECT_FALSE(DirExists(elsewhere_ + "\\" + kRollbackFolderName));
}

// A file the update replaces became a link to a file elsewhere: nothing is
// changed through it, and the update goes.
TEST_F(PlanHoldsTest, AReplacedFileThatBecameALinkIsNotChangedThrough) {
  const std::string link = install_ + "\\data\\shared.txt", target = elsewhere_ + "\\shared.txt";
  const InstallReport report = InstallAfresh(nullptr, [&] {
    WriteFile(target, "the owner's shared.txt");
    ASSERT_TRUE(::DeleteFileA(link.c_str()));
    MakeLink(link, target);  // under Wine, a link that shows as a plain file: false
    ASSERT_EQ("the owner's shared.txt", ReadFile(link));
    ShowTagged({link}, IO_REPARSE_TAG_SYMLINK);
  });
  EXPECT_EQ(InstallStatus::kRolledBack, report.status) << Said(report);
  EXPECT_EQ(With(old_install_, {{"data\\shared.txt", "the owner's shared.txt"}}), Snapshot(install_))
      << Describe(Snapshot(install_));
  EXPECT_EQ(old_staging_, Snapshot(staging_)) << Describe(Snapshot(staging_));
  EXPECT_EQ((Tree{{"shared.txt", "the owner's shared.txt"}}), Snapshot(elsewhere_));
  // Not deleted: under Wine that deletes the target (docs/wine.md). Gone
  // with its target, the link is hidden, and removed at the Linux level.
  RemoveTree(elsewhere_);
  RemoveHiddenLinks(install_ + "\\data");
}

// A folder the update brings as new was made by Orbelin and filled: it is
// merged into; an undo leaves Orbelin's files in it and sends the update's
// back to the staging folder.
TEST_F(PlanHoldsTest, ANewFolderOrbelinMadeAndFilledIsMergedInto) {
  const std::vector<std::pair<std::string, std::string>> made[] = {
      {{"plugins\\cache.bin", "Orbelin's cache"}, {"plugins\\x\\own.txt", "Orbelin's own"}},
      {{"data\\lang\\de.txt", "Orbelin's German"}},
      {{"empty\\orbelin.txt", "Orbelin's"}},
  };
  for (const auto& files : made) {
    ExpectMet({files[0].first,
               [&] {
                 for (const auto& [path, content] : files) WriteFile(install_ + "\\" + path, content);
               },
               With(new_install_, files), With(old_install_, files), old_staging_});
  }
}

// A file the update replaces was deleted (it is simply placed), or written
// again with a new size and time (it is replaced as any): an undo leaves it
// as Orbelin did.
TEST_F(PlanHoldsTest, AReplacedFileDeletedOrRewrittenIsMetAsItIs) {
  const struct {
    const char* path;
    const char* rewritten;  // deleted when null
  } cases[] = {
      {"data\\shared.txt", nullptr},
      {"lib\\sub\\y.dll", nullptr},
      {"data\\shared.txt", "shared 1, as Orbelin saved it again"},
      {"lib\\x.dll", "x 1, as Orbelin saved it again"},
  };
  for (const auto& c : cases) {
    const std::string path = install_ + "\\" + c.path;
    ExpectMet({std::string(c.path) + (c.rewritten ? " rewritten" : " deleted"),
               [&] {
                 if (c.rewritten) {
                   Rewrite(path, c.rewritten);
                 } else {
                   ASSERT_TRUE(::DeleteFileA(path.c_str())) << path;
                 }
               },
               new_install_, With(old_install_, {{c.path, c.rewritten ? c.rewritten : kGone}}), old_staging_});
  }
}

// A staged file was written again after the plan (Orbelin's downloader still
// runs): it is placed as it now is, and an undo after a later failure gives
// back the old version whole and the rewritten file to the staging folder.
TEST_F(PlanHoldsTest, AStagedFileRewrittenAfterThePlanIsPlacedAsItNowIs) {
  const std::string downloaded = "downloaded again after the plan";
  for (const std::string path : {"data\\shared.txt", "plugins\\p.dll", "lib\\x.dll"}) {
    // Killed before the journal says so, the staging folder no longer holds
    // the update the journal names: Orbelin stages it again.
    ExpectMet({path, [&] { Rewrite(staging_ + "\\" + path, downloaded); }, With(new_install_, {{path, downloaded}}),
               old_install_, With(old_staging_, {{path, downloaded}}), Names::kAsTheyAre,
               InstallStatus::kStagingIncomplete});
  }
}

// A staged file deleted after the plan: nothing is changed, and Orbelin
// stages the update again.
TEST_F(PlanHoldsTest, AStagedFileDeletedAfterThePlanChangesNothing) {
  for (const std::string path : {"data\\shared.txt", "plugins\\p.dll", "lib\\sub\\z.dll"}) {
    SCOPED_TRACE(path);
    const InstallReport report =
        InstallAfresh(nullptr, [&] { ASSERT_TRUE(::DeleteFileA((staging_ + "\\" + path).c_str())); });
    EXPECT_EQ(InstallStatus::kStagingIncomplete, report.status) << Said(report);
    EXPECT_EQ(old_install_, Snapshot(install_)) << Describe(Snapshot(install_));
    EXPECT_EQ(With(old_staging_, {{path, kGone}}), Snapshot(staging_)) << Describe(Snapshot(staging_));
  }
}

// Orbelin renames a file or folder of the install in case only: the update
// lands whole all the same.
TEST_F(PlanHoldsTest, ACaseOnlyRenameStillLandsWhole) {
  const std::pair<const char*, const char*> renames[] = {
      {"data\\shared.txt", "data\\SHARED.TXT"}, {"lib", "LIB"}, {"data", "DATA"}, {"lib\\sub", "lib\\SUB"}};
  for (const auto& [from, to] : renames) {
    ExpectMet({to,
               [&, from = std::string(from), to = std::string(to)] {
                 ASSERT_TRUE(::MoveFileA((install_ + "\\" + from).c_str(), (install_ + "\\" + to).c_str())) << from;
               },
               new_install_, old_install_, old_staging_, Names::kCaseBlind});
  }
}

// Orbelin can't be closed at the first close, or at the one before the
// commit: the old version stays whole, and the next run installs.
TEST_F(PlanHoldsTest, AnApplicationThatCantBeClosedLeavesTheOldVersionWhole) {
  for (const int refused_at : {1, 2}) {
    SCOPED_TRACE(refused_at == 1 ? "the first close" : "the close before the commit");
    LayOut();
    update::InstallOptions options;
    int closes = 0;
    options.close_application = [&] { return ++closes != refused_at; };
    EXPECT_EQ(InstallStatus::kApplicationRunning,
              update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options).status);
    EXPECT_EQ(refused_at, closes);
    ExpectOld("");
    EXPECT_EQ(InstallStatus::kInstalled, Install().status);
    ExpectNew("");
  }
}

}  // namespace
