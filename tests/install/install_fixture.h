// The install's tests in this process, on real folders: an installed version
// and a staged update that meet in every way the install knows, and the
// helpers that lay them out, install, stop an install dead as a kill would,
// and check that a run ended whole.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "testsupport.h"

namespace installtest {

using testsupport::Tree;

// Files beyond MAX_PATH, through the program's own file layer.
void WriteFileLong(const std::string& path, const std::string& content);
void RemoveTreeLong(const std::string& folder);
std::string ReadFileLong(const std::string& path);  // "<missing>" when it can't be read
// A copy of a tree that keeps every file's time, as the same update staged again
// would; as a copy by hand, it copies what a folder link leads to, not the link.
void CopyTree(const std::string& from, const std::string& to);
// Sets a file's last write time, in 100 ns units since 1601.
void SetWriteTime(const std::string& path, unsigned long long time);
// Every file below `folder` written an hour ago, as Orbelin's downloads are
// staged long before the update runs (what an install finds written since
// it swapped a folder is told apart by its time).
void StagedAnHourAgo(const std::string& folder);

// A power cut as a disk that journals its metadata sees it: every change
// recorded before it is kept, in order, but the data of a file not flushed
// since it was written is lost.
enum class Loss { kZeros, kEmpty, kHalf };
// Files whose data is not on the disk yet, by path, each with whether the
// install moved it (a staged file still where the download wrote it is
// Orbelin's download's, not the install's).
using Unflushed = std::map<std::string, bool>;
// Every file below `folder`, written as a download would: not flushed.
Unflushed UnflushedFiles(const std::string& folder);
// Where the files of `unflushed` are after the recorded events before change
// number `changes` (all of them when -1): a rename carries a file, or what a
// folder holds; a flush or a delete ends it.
void Follow(const std::vector<update::DiskEvent>& events, long changes, Unflushed* unflushed);
// Reads the file back as the power cut left it: zero-filled, empty or cut in
// half, with its size as the metadata kept it (kZeros) and its time.
void LoseData(const std::string& path, Loss loss);

// Installed now, or already installed by an earlier run.
bool Succeeded(const update::InstallReport& report);

// An installed version and a staged update that meet in every way the
// install knows: replaced files (one read-only), kept files, a merged folder
// with a new folder inside, new folders moved whole (one empty), a folder
// the update replaces whole (lib, swapped), and the manifest swap.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void LayOut(const std::string& install, const std::string& staging);
  void LayOut() { LayOut(install_, staging_); }
  // The old version as laid out, and the new one: the old with every staged
  // file over it (the new manifest as installed_upd.xml).
  void RememberVersions();

  update::InstallReport Install(update::DiskFaults* faults = nullptr);
  // The same, calling `between` where the install closes the application,
  // right before its first change (once the plan and the journal are made;
  // before the recovery of an interrupted install): what another program
  // does meanwhile. The application won't close at call `refused_at` (1:
  // that first close, 2: the one before the commit; 0: it always closes).
  update::InstallReport Install(update::DiskFaults* faults, const std::function<void()>& between,
                                int refused_at = 0);

  // Either the whole old version with the whole update still staged, or the
  // whole new version with nothing staged; never a mix.
  void ExpectOldOrNew(const std::string& context);
  void ExpectOld(const std::string& context);
  void ExpectNew(const std::string& context);

  // A fresh layout, and an install that stops dead before change `n + 1`
  // (or completes, when it makes no more than `n`).
  void LayOutAndInstallKilledAfter(long n);
  // An install stopped dead right before its commit, every entry in place.
  void InstallKilledBeforeTheCommit();
  // How many changes to the disk a whole install makes.
  long CountSteps();

  // Nothing of an install is left.
  bool NothingLeftButTheMark() const;
  std::string RollbackFolder() const { return install_ + "\\" + testsupport::kRollbackFolderName; }

  testsupport::TempDir dir_;
  std::string install_, staging_;
  // Passed to every install as InstallOptions::before_first_change.
  std::function<void()> before_first_change_;
  Tree old_install_, old_staging_, new_install_;
};

}  // namespace installtest
