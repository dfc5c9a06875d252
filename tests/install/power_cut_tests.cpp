// A power cut at any moment of a run: the file system keeps its metadata
// changes in order, but file data still in the system's cache is lost. The
// next run ends with the install whole old or whole new, byte for byte. The
// order that promise rests on is checked through the fault seam's record;
// the promise itself by replaying a recorded install cut after every one of
// its changes, with the data not yet flushed lost in every way it can be, on
// one volume and across two.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install_fixture.h"
#include "platform/fs.h"
#include "platform/scoped.h"

using namespace testsupport;
using namespace installtest;
using update::DiskEvent;
using update::InstallReport;
using update::InstallStatus;

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class PowerCutTest : public InstallTest {
 protected:
  // A whole install of the layout, recorded.
  std::vector<DiskEvent> Recorded(long* changes) {
    LayOut();
    std::vector<DiskEvent> record;
    update::DiskFaults recorder;
    recorder.record = &record;
    EXPECT_EQ(InstallStatus::kInstalled, Install(&recorder).status);
    *changes = recorder.steps;
    return record;
  }
  static size_t IndexOf(const std::vector<DiskEvent>& record, DiskEvent::Kind kind, const std::string& path_end) {
    for (size_t i = 0; i < record.size(); ++i)
      if (record[i].kind == kind && EndsWith(record[i].path, path_end)) return i;
    return record.size();
  }
  void ReplayEveryCut(const std::vector<Loss>& losses);
  void ExpectWholeOldOrNew(const std::string& context) {
    const Tree install = Snapshot(install_);
    EXPECT_TRUE(install == old_install_ || install == new_install_) << context << "\n" << Describe(install);
  }
};

// Every staged file's data is flushed before the journal says it may be
// used, and the commit mark is flushed after the last rename of the apply.
TEST_F(PowerCutTest, PlacedFilesAreFlushedBeforeTheJournalAndTheCommitMarkAfterTheLastRename) {
  long changes = 0;
  const std::vector<DiskEvent> record = Recorded(&changes);
  const size_t journal = IndexOf(record, DiskEvent::kWrite, "\\journal.2");
  ASSERT_LT(journal, record.size());
  for (const auto& [path, content] : old_staging_) {
    if (content == "<dir>") continue;
    EXPECT_LT(IndexOf(record, DiskEvent::kFlush, "\\obupdate_temp\\" + path), journal) << path;
  }
  const size_t mark = IndexOf(record, DiskEvent::kWrite, "\\committed");
  ASSERT_LT(mark, record.size());
  EXPECT_EQ(DiskEvent::kFlush, record[mark + 1].kind);
  for (size_t i = mark; i < record.size(); ++i)
    EXPECT_FALSE(record[i].kind == DiskEvent::kRename && !EndsWith(record[i].path, "\\obupdate_rollback") &&
                 record[i].path.find("\\obupdate_rollback\\") == std::string::npos &&
                 record[i].to.find("\\obupdate_rollback\\") == std::string::npos)
        << "placed after the commit: " << record[i].path << " -> " << record[i].to;
}

// A flush that fails, or one the file system can't do, comes before any
// change: nothing is installed, and the old version stays whole.
TEST_F(PowerCutTest, AFlushThatFailsInstallsNothing) {
  long flushes = 0;
  {
    LayOut();
    update::DiskFaults counter;
    Install(&counter);
    flushes = counter.flushes;
  }
  ASSERT_GT(flushes, 10);
  for (const DWORD error : {DWORD{ERROR_INVALID_FUNCTION}, DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_IO_DEVICE}}) {
    for (const long n : {0L, flushes - 1}) {
      LayOut();
      update::DiskFaults faults;
      faults.fail_flush = n;
      faults.fail_flush_error = error;
      const InstallReport report = Install(&faults);
      const std::string context = "flush " + std::to_string(n) + " failing with " + std::to_string(error);
      EXPECT_EQ(InstallStatus::kRolledBack, report.status) << context;
      ASSERT_FALSE(report.failures.empty()) << context;
      EXPECT_EQ(error, report.failures.front().error) << context;
      ExpectOld(context);
      EXPECT_TRUE(NothingLeftButTheMark()) << context;
    }
  }
}

// On FAT and exFAT, which keep no log, every folder the apply changed is
// flushed between its last rename and the commit mark; one that can't be
// undoes the apply, its backups put back.
TEST_F(PowerCutTest, OnFatTheChangedFoldersAreFlushedBeforeTheCommitMarkAndAFailureUndoesTheApply) {
  LayOut();
  std::vector<DiskEvent> record;
  update::DiskFaults fat;
  fat.file_system = "FAT32";
  fat.record = &record;
  ASSERT_EQ(InstallStatus::kInstalled, Install(&fat).status);
  ExpectNew("on FAT");
  const size_t mark = IndexOf(record, DiskEvent::kWrite, "\\committed");
  ASSERT_LT(mark, record.size());
  size_t last_rename = 0;
  for (size_t i = 0; i < mark; ++i)
    if (record[i].kind == DiskEvent::kRename) last_rename = i;
  std::set<std::string> flushed;
  for (size_t i = last_rename; i < mark; ++i)
    if (record[i].kind == DiskEvent::kFlush) flushed.insert(record[i].path);
  const std::string install = platform::FullPath(install_ + "\\");
  for (const std::string& folder : {install, install + "data\\", install + "lib\\", install + "lib\\sub\\",
                                    install + "obupdate_rollback\\", platform::FullPath(staging_ + "\\")})
    EXPECT_EQ(1u, flushed.count(folder)) << folder;

  LayOut();
  update::DiskFaults failing;
  failing.file_system = "FAT32";
  failing.fail_flush = fat.flushes - 1;  // the last folder's
  failing.fail_flush_error = ERROR_IO_DEVICE;
  EXPECT_EQ(InstallStatus::kRolledBack, Install(&failing).status);
  ExpectOld("a folder's flush failing on FAT");
  EXPECT_TRUE(NothingLeftButTheMark());
}

// A read-only staged file is flushed all the same and stays read-only; one
// a scanner holds is waited for, and past the wait nothing is installed.
TEST_F(PowerCutTest, AReadOnlyOrHeldStagedFileIsFlushedOrWaitedFor) {
  for (const bool released : {true, false}) {
    LayOut();
    const std::string read_only = staging_ + "\\data\\shared.txt";
    ::SetFileAttributesW(LongPath(read_only).c_str(), FILE_ATTRIBUTE_READONLY);
    RememberVersions();
    platform::ScopedHandle held = HoldFile(staging_ + "\\Orbelin.exe");
    std::thread release;
    if (released)
      release = std::thread([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        held.reset();
      });
    const InstallReport report = Install();
    if (release.joinable()) release.join();
    held.reset();
    if (released) {
      EXPECT_EQ(InstallStatus::kInstalled, report.status);
      ExpectNew("held for a moment, read-only kept");
    } else {
      EXPECT_EQ(InstallStatus::kRolledBack, report.status);
      ExpectOld("held past the wait");
    }
  }
}

// The recorded install, cut after each of its changes: the changes before
// the cut kept in order, the data of every file not flushed by then read
// back zero-filled, empty or halved; then the next run.
void PowerCutTest::ReplayEveryCut(const std::vector<Loss>& losses) {
  long changes = 0;
  const std::vector<DiskEvent> record = Recorded(&changes);
  ASSERT_GT(changes, 20);
  for (long cut = 0; cut <= changes; ++cut) {
    for (const Loss loss : losses) {
      const std::string context = "cut after " + std::to_string(cut) + " changes, unflushed data lost as " +
                                  std::to_string(static_cast<int>(loss));
      LayOut();
      Unflushed unflushed = UnflushedFiles(staging_);
      update::DiskFaults kill;
      kill.abandon_after = cut;
      try {
        Install(&kill);
      } catch (const update::Abandoned&) {
      }
      Follow(record, cut, &unflushed);
      for (const auto& [path, moved] : unflushed) LoseData(path, loss);
      const InstallReport next = Install();
      ExpectWholeOldOrNew(context + ", status " + std::to_string(static_cast<int>(next.status)));
      if (Snapshot(install_) == new_install_) {
        EXPECT_TRUE(Succeeded(next)) << context;
      }
    }
  }
}

TEST_F(PowerCutTest, APowerCutAfterAnyChangeLeavesTheInstallWholeOldOrWholeNew) {
  ReplayEveryCut({Loss::kZeros, Loss::kEmpty, Loss::kHalf});
}

// Across volumes the staged files are copied, written through, before the
// journal says the copies may be used. Zero-filled only, the loss that
// keeps the size, as the other two cost as long again each.
TEST_F(PowerCutTest, APowerCutAfterAnyChangeAcrossVolumesLeavesTheInstallWholeOldOrWholeNew) {
  // T: is another file system in the test prefix (scripts/lib/wine.sh).
  if (!DirExists("T:\\")) GTEST_SKIP() << "no second volume in this prefix";
  const std::string other = "T:\\obpowercut" + std::to_string(::GetCurrentProcessId());
  staging_ = other + "\\obupdate_temp";
  ReplayEveryCut({Loss::kZeros});
  RemoveTree(other);
}

}  // namespace
