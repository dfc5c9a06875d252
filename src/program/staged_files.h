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

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "program/journal.h"
#include "program/progress.h"

namespace update {

// One path that could not be moved, read or put back, with the system's reason.
struct MoveFailure {
  MoveFailure() = default;
  MoveFailure(std::string failed_path, unsigned long system_error, std::string said = {})
      : path(std::move(failed_path)), error(system_error), reason(std::move(said)) {}
  std::string path;
  unsigned long error = 0;
  std::string reason;  // when set, said instead of the system's text for `error`
};

enum class InstallStatus {
  kNothingStaged,   // nothing to install; nothing changed
  kInstalled,       // every staged entry is in place and the manifest swapped
  kRolledBack,      // not installed; the install and staging folders hold what they held before
  // An interrupted install was undone, but the staging folder no longer holds
  // that whole update: nothing installed, the staging folder left as it is
  // for the application to stage again.
  kStagingIncomplete,
  // A copy of the application came back during the install and could not be
  // closed: not installed, rolled back.
  kApplicationRunning,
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

struct InstallOptions {
  DiskFaults* faults = nullptr;
  // Leave the tidying after the commit (deleting the replaced files, emptying
  // the staging folder) for TidyAfterInstall, so that the application can be
  // started first.
  bool tidy_later = false;
  InstallProgress* progress = nullptr;  // told of the work done, for the splash
  // Called on the install's thread right before the first change to the disk
  // and right before the commit. False when a copy of the application runs
  // and could not be closed: the install stops (kApplicationRunning).
  std::function<bool()> ensure_application_closed;
};

// Recovers what an interrupted run left, then installs everything in
// `staging_folder` into `install_folder` (both ending with a backslash).
InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options = {});
void TidyAfterInstall(const std::string& install_folder);

}  // namespace update
