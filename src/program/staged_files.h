// Installing the staged update into the install folder, whole or not at all.
//
// The install is a small transaction with its journal in
// <install folder>\obupdate_rollback\:
//   1. plan: read the whole staging folder and write the plan to the journal
//      (flushed once); across volumes, copy every staged file into the
//      journal folder first, with write-through;
//   2. apply: each installed file the update replaces is renamed into the
//      journal folder, then the new one is renamed into place; a folder new
//      to the install folder moves in one rename; the manifest swap is the
//      last step;
//   3. commit: the journal is renamed to "committed"; then the staging folder
//      is tidied and the journal folder deleted.
// A failure in 1 or 2 undoes what was done, in reverse order, from the plan
// and what is on disk. A run that finds a journal left by an interrupted run
// undoes that install first (the staging folder is then whole again and the
// update is installed afresh); one that finds "committed" finishes tidying.
#pragma once

#include <string>
#include <vector>

#include "program/journal.h"

namespace update {

// One path that could not be moved, read or put back, with the system's reason.
struct MoveFailure {
  std::string path;
  unsigned long error = 0;
};

enum class InstallStatus {
  kNothingStaged,   // nothing to install; nothing changed
  kInstalled,       // every staged entry is in place and the manifest swapped
  kRolledBack,      // not installed; the install and staging folders hold what they held before
  kUndoIncomplete,  // not installed, and the undo could not finish: the journal stays for the next run
};

struct InstallReport {
  InstallStatus status = InstallStatus::kNothingStaged;
  std::vector<MoveFailure> failures;       // why the update was not installed
  std::vector<MoveFailure> undo_failures;  // what could not be put back (kUndoIncomplete)
  bool recovered = false;                  // an interrupted install was undone or finished first
  bool across_volumes = false;             // the staged files were copied, not renamed
  size_t entries_moved = 0;                // files and folders put in place, the manifest not counted
  size_t files_replaced = 0;
  unsigned long long bytes_copied = 0;
  bool manifest_swapped = false;
};

// Test seams: make the Nth change to the disk (0-based: renames, folders made
// and removed, files deleted, copied or written) fail with `fail_error`, or
// stop dead before the change after `abandon_after` changes, as a kill would,
// by throwing Abandoned.
struct DiskFaults {
  long fail_step = -1;
  unsigned long fail_error = 0;
  long abandon_after = -1;
  long steps = 0;  // changes made so far
};
struct Abandoned {};

// Recovers what an interrupted run left, then installs everything in
// `staging_folder` into `install_folder` (both ending with a backslash).
// With `tidy_later`, the tidying after the commit (deleting the replaced
// files, emptying the staging folder) is left for TidyAfterInstall, so that
// the application can be started first.
InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              DiskFaults* faults = nullptr, bool tidy_later = false);
void TidyAfterInstall(const std::string& install_folder);

// The error box text for an update that was not installed.
std::string DescribeInstallFailure(const InstallReport& report);

}  // namespace update
