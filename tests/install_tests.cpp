// The all-or-nothing install in this process, on real folders: every change
// to the disk made to fail, or the run stopped dead before it as a kill would,
// and the trees checked afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scoped.h"
#include "platform/text.h"
#include "program/staged_files.h"
#include "testsupport.h"

using namespace testsupport;
using update::InstallReport;
using update::InstallStatus;

namespace {

// Installed now, or already installed by an earlier run.
bool Succeeded(const InstallReport& report) {
  return report.status == InstallStatus::kInstalled || report.status == InstallStatus::kNothingStaged;
}

std::string Describe(const Tree& tree) {
  std::string text;
  for (const auto& [path, content] : tree) text += "  " + path + " = " + content + "\n";
  return text;
}

// An installed version and a staged update that meet in every way the
// install knows: replaced files (one read-only), kept files, a merged folder
// with a new folder inside, new folders moved whole (one empty), and the
// manifest swap.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_ / "Orbelin";
    staging_ = dir_ / "Temp\\obupdate_temp";
    MakeDirs(install_);
    MakeDirs(staging_);
  }

  void LayOut(const std::string& install, const std::string& staging) {
    RemoveTree(install);
    RemoveTree(staging);
    MakeDirs(install);
    MakeDirs(staging);
    WriteFile(install + "\\Orbelin.exe", "exe 1");
    WriteFile(install + "\\readme.txt", "readme 1");
    ::SetFileAttributesA((install + "\\readme.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    WriteFile(install + "\\data\\kept.txt", "kept");
    WriteFile(install + "\\data\\shared.txt", "shared 1");
    WriteFile(install + "\\installed_upd.xml", "<v1/>");

    WriteFile(staging + "\\Orbelin.exe", "exe 2");
    WriteFile(staging + "\\readme.txt", "readme 2");
    WriteFile(staging + "\\data\\shared.txt", "shared 2");
    WriteFile(staging + "\\data\\lang\\fr.txt", "bonjour");
    WriteFile(staging + "\\plugins\\p.dll", "plugin");
    WriteFile(staging + "\\plugins\\x\\y.txt", "y");
    MakeDirs(staging + "\\empty");
    WriteFile(staging + "\\installed_upd.xml.new", "<v2/>");

    old_install_ = Snapshot(install);
    old_staging_ = Snapshot(staging);
    new_install_ = {
        {"Orbelin.exe", "exe 2"},       {"readme.txt", "readme 2"},       {"data\\", "<dir>"},
        {"data\\kept.txt", "kept"},      {"data\\shared.txt", "shared 2"}, {"data\\lang\\", "<dir>"},
        {"data\\lang\\fr.txt", "bonjour"}, {"plugins\\", "<dir>"},        {"plugins\\p.dll", "plugin"},
        {"plugins\\x\\", "<dir>"},       {"plugins\\x\\y.txt", "y"},      {"empty\\", "<dir>"},
        {"installed_upd.xml", "<v2/>"},
    };
  }
  void LayOut() { LayOut(install_, staging_); }

  InstallReport Install(update::DiskFaults* faults = nullptr) {
    update::InstallOptions options;
    options.faults = faults;
    return update::MoveStagedFiles(staging_ + "\\", install_ + "\\", options);
  }

  // Either the whole old version with the whole update still staged, or the
  // whole new version with nothing staged; never a mix.
  void ExpectOldOrNew(const std::string& context) {
    const Tree install = Snapshot(install_), staging = Snapshot(staging_);
    const bool old_version = install == old_install_ && staging == old_staging_;
    const bool new_version = install == new_install_ && staging.empty();
    EXPECT_TRUE(old_version || new_version) << context << "\ninstall:\n"
                                            << Describe(install) << "staging:\n"
                                            << Describe(staging);
  }
  void ExpectOld(const std::string& context) {
    EXPECT_EQ(old_install_, Snapshot(install_)) << context;
    EXPECT_EQ(old_staging_, Snapshot(staging_)) << context;
  }
  void ExpectNew(const std::string& context) {
    EXPECT_EQ(new_install_, Snapshot(install_)) << context << "\n" << Describe(Snapshot(install_));
    EXPECT_TRUE(Snapshot(staging_).empty()) << context << "\n" << Describe(Snapshot(staging_));
    EXPECT_TRUE(DirExists(staging_)) << "the staging folder itself stays";
  }

  // A fresh layout, and an install that stops dead before change `n + 1`
  // (or completes, when it makes no more than `n`).
  void LayOutAndInstallKilledAfter(long n) {
    LayOut();
    update::DiskFaults kill;
    kill.abandon_after = n;
    try {
      Install(&kill);
    } catch (const update::Abandoned&) {
    }
  }

  // How many changes to the disk a whole install makes.
  long CountSteps() {
    LayOut();
    update::DiskFaults counter;
    EXPECT_EQ(InstallStatus::kInstalled, Install(&counter).status);
    return counter.steps;
  }

  TempDir dir_;
  std::string install_, staging_;
  Tree old_install_, old_staging_, new_install_;
};

TEST_F(InstallTest, InstallsEverythingAndLeavesNothingBehind) {
  LayOut();
  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kInstalled, report.status);
  ExpectNew("");
  EXPECT_TRUE(report.manifest_swapped);
  EXPECT_EQ(3u, report.files_replaced);  // Orbelin.exe, readme.txt, data\shared.txt (the manifest not counted)
  EXPECT_FALSE(report.across_volumes);
}

TEST_F(InstallTest, NothingStagedChangesNothing) {
  WriteFile(install_ + "\\installed_upd.xml", "<v1/>");
  const Tree before = Snapshot(install_);

  EXPECT_EQ(InstallStatus::kNothingStaged, Install().status);
  EXPECT_EQ(before, Snapshot(install_));
  EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback"));
}

TEST_F(InstallTest, AKillAtAnyMomentIsRecoveredByTheNextRun) {
  const long steps = CountSteps();
  ASSERT_GT(steps, 20);
  for (long n = 0; n <= steps; ++n) {
    const std::string context = "killed after " + std::to_string(n) + " of " + std::to_string(steps) + " changes";
    LayOutAndInstallKilledAfter(n);

    // Recovery alone (nothing staged elsewhere) leaves one whole version.
    const std::string nothing_staged = dir_ / "none\\";
    const InstallReport recovery = update::MoveStagedFiles(nothing_staged, install_ + "\\");
    EXPECT_NE(InstallStatus::kUndoIncomplete, recovery.status) << context;
    ExpectOldOrNew(context);
    EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback")) << context;

    // And the next run installs the whole update, unless the recovery finished it.
    EXPECT_TRUE(Succeeded(Install())) << context;
    ExpectNew(context);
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

TEST_F(InstallTest, AFailedChangeLeavesTheOldVersionOrACompleteInstall) {
  const long steps = CountSteps();
  int copied_instead = 0;
  // A change that fails, and a rename that finds the install folder on
  // another volume after all (then the install copies instead).
  for (const DWORD error : {DWORD{ERROR_WRITE_FAULT}, DWORD{ERROR_NOT_SAME_DEVICE}}) {
    for (long n = 0; n < steps; ++n) {
      const std::string context =
          "change " + std::to_string(n) + " of " + std::to_string(steps) + " failed with " + std::to_string(error);
      LayOut();
      update::DiskFaults fault;
      fault.fail_step = n;
      fault.fail_error = error;
      const InstallReport report = Install(&fault);

      ASSERT_NE(InstallStatus::kUndoIncomplete, report.status) << context;
      if (report.status == InstallStatus::kRolledBack) {
        ExpectOld(context);
        EXPECT_FALSE(DirExists(install_ + "\\obupdate_rollback")) << context;
        ASSERT_EQ(1u, report.failures.size()) << context;
        EXPECT_EQ(error, report.failures[0].error) << context;
      } else {
        // Failed while tidying after the commit, or copied instead: installed;
        // leftovers go with the next run.
        EXPECT_EQ(InstallStatus::kInstalled, report.status) << context;
        EXPECT_EQ(new_install_["installed_upd.xml"], ReadFile(install_ + "\\installed_upd.xml")) << context;
        if (report.across_volumes) ++copied_instead;
      }
      EXPECT_TRUE(Succeeded(Install())) << context;
      ExpectNew(context);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(copied_instead, 0);
}

TEST_F(InstallTest, AcrossVolumesNothingPartialStaysAndStagingIsKeptUntilTheCommit) {
  // T: is a folder on another file system in the test prefix (see scripts/lib/wine.sh).
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  staging_ = "T:\\obinstall" + std::to_string(::GetCurrentProcessId()) + "\\obupdate_temp";
  LayOut();
  const InstallReport first = Install();
  EXPECT_EQ(InstallStatus::kInstalled, first.status);
  EXPECT_TRUE(first.across_volumes);
  EXPECT_EQ(40u, first.bytes_copied);  // the staged files' bytes
  ExpectNew("copied");
  const long steps = CountSteps();
  for (long n = 0; n <= steps; n += 3) {
    const std::string context = "across volumes, killed after " + std::to_string(n) + " of " + std::to_string(steps);
    LayOutAndInstallKilledAfter(n);
    // Staged files are deleted only once the install is committed.
    const Tree staging = Snapshot(staging_);
    if (staging != old_staging_ && !staging.empty()) {
      EXPECT_TRUE(FileExists(install_ + "\\obupdate_rollback\\committed")) << context << Describe(staging);
    }
    const InstallReport report = Install();
    EXPECT_TRUE(Succeeded(report)) << context << "\n" << update::DescribeInstallFailure(report);
    ExpectNew(context);
    if (HasFailure()) break;
  }
  RemoveTree(platform::ExtractFilePath(staging_));
}

// What the install tells the splash: the work ahead, each entry placed, the
// bytes copied across volumes, and the commit, which a rollback never is.
TEST_F(InstallTest, TellsHowFarItIs) {
  const auto install = [&](update::InstallProgress* progress) {
    update::InstallOptions options;
    options.progress = progress;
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
    EXPECT_GE(done.entries, 7u);
    EXPECT_EQ(done.entries, done.entries_placed);
    EXPECT_EQ(across ? 40u : 0u, done.bytes_to_copy);  // the staged files' bytes
    EXPECT_EQ(done.bytes_to_copy, done.bytes_copied);
    EXPECT_TRUE(done.committed);

    LayOut();
    platform::ScopedHandle holder(::CreateFileA((install_ + "\\data\\shared.txt").c_str(), GENERIC_READ, 0,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    update::InstallProgress failing;
    EXPECT_EQ(InstallStatus::kRolledBack, install(&failing).status);
    const update::ProgressCounts rolled_back = failing.Read();
    EXPECT_LT(rolled_back.entries_placed, rolled_back.entries);
    EXPECT_FALSE(rolled_back.committed);
  }
  RemoveTree(platform::ExtractFilePath(other_volume));
}

TEST_F(InstallTest, AFileHeldOpenRollsEverythingBackUntilItIsFree) {
  LayOut();
  platform::ScopedHandle holder(::CreateFileA((install_ + "\\data\\shared.txt").c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());

  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  ASSERT_EQ(1u, report.failures.size());
  EXPECT_EQ(install_ + "\\data\\shared.txt", report.failures[0].path);
  EXPECT_EQ(static_cast<unsigned long>(ERROR_SHARING_VIOLATION), report.failures[0].error);
  holder.reset();
  ExpectOld("");
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("previous version of Orbelin was kept")) << text;
  EXPECT_NE(std::string::npos, text.find(install_ + "\\data\\shared.txt: ")) << text;

  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

TEST_F(InstallTest, AnUndoThatCantFinishKeepsItsJournalForTheNextRun) {
  update::DiskFaults kill;
  kill.abandon_after = CountSteps() / 2;
  LayOut();
  EXPECT_THROW(Install(&kill), update::Abandoned);
  // A new file already in place is now held open by another program.
  std::string placed;
  for (const char* candidate : {"plugins\\p.dll", "Orbelin.exe", "readme.txt", "data\\shared.txt"}) {
    if (!FileExists(staging_ + "\\" + candidate) && FileExists(install_ + "\\" + candidate)) placed = candidate;
  }
  ASSERT_FALSE(placed.empty());
  platform::ScopedHandle holder(::CreateFileA((install_ + "\\" + placed).c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());

  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kUndoIncomplete, report.status);
  EXPECT_TRUE(FileExists(install_ + "\\obupdate_rollback\\journal"));
  ASSERT_FALSE(report.undo_failures.empty());
  EXPECT_EQ(install_ + "\\" + placed, report.undo_failures[0].path);
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("next run")) << text;

  holder.reset();
  EXPECT_EQ(InstallStatus::kInstalled, Install().status);
  ExpectNew("");
}

TEST_F(InstallTest, EntriesThatCantGoWhereTheyBelongChangeNothing) {
  const struct {
    const char* name;
    void (*arrange)(const std::string& install, const std::string& staging);
    const char* failing;
  } cases[] = {
      {"staged folder, installed file",
       [](const std::string& install, const std::string& staging) {
         WriteFile(install + "\\conflict", "a file");
         WriteFile(staging + "\\conflict\\x.txt", "x");
       },
       "conflict"},
      {"staged file, installed folder",
       [](const std::string& install, const std::string& staging) {
         WriteFile(install + "\\conflict\\x.txt", "x");
         WriteFile(staging + "\\conflict", "a file");
       },
       "conflict"},
      {"a staged entry named like the journal folder",
       [](const std::string&, const std::string& staging) { WriteFile(staging + "\\obupdate_rollback\\j", "j"); },
       "obupdate_rollback"},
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

TEST_F(InstallTest, AStagedFolderThatCantBeReadFailsTheUpdate) {
  LayOut();
  // A staged folder whose path is too long for the 8-bit calls: listing it
  // fails, which must not pass as "nothing there".
  const std::string deep = "data\\" + std::string(120, 'd') + "\\" + std::string(120, 'e');
  const std::wstring wide = L"\\\\?\\" + platform::AnsiToWide(staging_ + "\\" + deep);
  ASSERT_TRUE(::CreateDirectoryW(wide.substr(0, wide.rfind(L'\\')).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(wide.c_str(), nullptr));
  platform::ScopedHandle file(::CreateFileW((wide + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  file.reset();
  const Tree install = Snapshot(install_);

  const InstallReport report = Install();

  EXPECT_EQ(InstallStatus::kRolledBack, report.status);
  ASSERT_EQ(1u, report.failures.size());
  EXPECT_EQ(staging_ + "\\" + deep + "\\", report.failures[0].path);
  EXPECT_EQ(install, Snapshot(install_));
  ::DeleteFileW((wide + L"\\f.txt").c_str());
  ::RemoveDirectoryW(wide.c_str());
  ::RemoveDirectoryW(wide.substr(0, wide.rfind(L'\\')).c_str());
}

TEST_F(InstallTest, ManyFailuresAreListedUpToTen) {
  InstallReport report;
  report.status = InstallStatus::kRolledBack;
  for (int i = 0; i < 12; ++i) report.failures.push_back({"C:\\f" + std::to_string(i), ERROR_ACCESS_DENIED});
  const std::string text = update::DescribeInstallFailure(report);
  EXPECT_NE(std::string::npos, text.find("C:\\f9: ")) << text;
  EXPECT_EQ(std::string::npos, text.find("C:\\f10: ")) << text;
  EXPECT_NE(std::string::npos, text.find("... and 2 more.")) << text;
}

}  // namespace
