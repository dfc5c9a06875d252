// The all-or-nothing install of the staged update: the only header of
// src/program/install/ that code outside that folder includes.
//
// MoveStagedFiles recovers what an interrupted run left, plans the whole
// update, applies it and commits it; the driver alone decides the outcome.
// What it guarantees, and the files it keeps, are told in docs/install.md;
// each part's rules are told once, in the header of the module that owns it:
//   driver.cpp       the phases in order: recover, plan, apply, commit, tidy
//   outcome.cpp      what each outcome means for the run: exit code, box, restart, log
//   recovery.h       what a run makes of an interrupted one
//   undo.h           undo and tidy of a whole plan
//   steps.h          do, undo and tidy of one entry, per kind
//   planner.h        the staging folder read and matched before any change
//   plan.h           the plan's entries, their paths, what is ours, every name we write
//   journal.h        the plan as kept on disk, and when it goes
//   commit_mark.h    the mark that the update landed
//   staging_mark.h   the mark that keeps a partial staging folder from being installed
//   stored_text.h    the checksummed text those three are written in
//   disk.h           the one door to the disk: every change, busy waits, the fault seam
//   progress.h       how far it is, for the splash
//
// Words, one per thing:
//   plan       every entry of the update, matched with the install folder
//              before any change; kept on disk as the journal
//   step       what one entry of the plan does, per kind of entry
//   do         a step putting its entry in place
//   undo       taking back what the disk shows of a plan as done, in
//              reverse, from the plan and the disk alone
//   tidy       after the commit, deleting what the install left behind
//   backup     an installed file the update replaces, renamed into the
//              rollback folder; the undo restores it to its place
//   discard    moving something the undo takes away into the rollback
//              folder's discard folder, deleted with it
//   swap       an installed folder replaced whole: it goes aside, the
//              staged one comes in, two renames
//   extra      what a swapped folder holds that the update doesn't bring,
//              carried over from the old folder into the new one
//   owner      the new or swapped folder that moves an entry along
//   ours       what the update provably placed (plan.h: IsOurs)
//   commit mark, staging mark: commit_mark.h, staging_mark.h
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "program/install/progress.h"

namespace update {

// One path that could not be changed, read or put back, with the system's
// reason; none (failed() false) when all went well.
struct Failure {
  Failure() = default;
  Failure(std::string failed_path, unsigned long system_error, std::string said = {})
      : path(std::move(failed_path)), error(system_error), reason(std::move(said)) {}
  bool failed() const { return !path.empty(); }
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

// What one install did, for the sequence, the error box and the log.
struct InstallReport {
  InstallStatus status = InstallStatus::kNothingStaged;
  std::vector<Failure> failures;       // why the update was not installed
  std::vector<Failure> undo_failures;  // what could not be put back (kUndoIncomplete)
  bool recovered = false;              // an interrupted install was undone or finished first
  bool across_volumes = false;         // the staged files were copied, not renamed
  size_t entries_moved = 0;            // files and folders put in place, the manifest not counted
  size_t files_replaced = 0;
  size_t folders_swapped = 0;          // installed folders replaced whole, each with two renames
  // Installed folders swapped the same way, carrying over what the update
  // doesn't bring there (extras_carried in all), one rename each.
  size_t folders_carried = 0;
  size_t extras_carried = 0;
  // Found in the place of a file the update replaced, but not put there by
  // it (a repair install, the user): kept, and its backup discarded.
  size_t foreign_kept = 0;
  unsigned long long bytes_copied = 0;
  bool manifest_swapped = false;
};

// What an outcome means for the rest of the run, one row per status
// (outcome.cpp): the exit code, whether an error box says why, whether the
// application is started again, and whether the requests wait for the next run.
struct InstallOutcome {
  int exit_code;
  bool shows_box;
  bool restarts;
};
const InstallOutcome& OutcomeOf(InstallStatus status);

// Test seams: make the Nth change to the disk (0-based: renames, folders made
// and removed, files deleted, copied or written) fail with `fail_error`, or
// stop dead before the change after `abandon_after` changes, as a kill would,
// by throwing Abandoned.
struct DiskFaults {
  long fail_step = -1;
  unsigned long fail_error = 0;
  // Every change to exactly this path (a rename's source) fails with
  // `fail_path_error`: a folder Windows won't rename while a file in it is open.
  std::string fail_path;
  unsigned long fail_path_error = 0;
  long abandon_after = -1;
  long steps = 0;  // changes made so far
};
struct Abandoned {};

struct InstallOptions {
  DiskFaults* faults = nullptr;
  // Leave the tidying after the commit (deleting the replaced files, emptying
  // the staging folder) for FinishTidying, so that the application can be
  // started first.
  bool tidy_later = false;
  InstallProgress* progress = nullptr;  // told of the work done, for the splash
  // Called on the install's thread right before the first change to the disk
  // and right before the commit. False when a copy of the application runs
  // and could not be closed: the install stops (kApplicationRunning).
  std::function<bool()> ensure_application_closed;
  // How long busy files are waited for, in all: while installing, and while
  // putting the previous version back.
  unsigned long apply_busy_wait_ms = 20 * 1000;
  unsigned long undo_busy_wait_ms = 60 * 1000;
};

// Recovers what an interrupted run left, then installs everything in
// `staging_folder` into `install_folder` (both ending with a backslash).
InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options = {});
// Finishes the tidying a committed install left (see InstallOptions::tidy_later).
// False when something is left for the next run.
bool FinishTidying(const std::string& staging_folder, const std::string& install_folder);

// Where the lock file that keeps other updaters out of `install_folder`
// (ending with a backslash) is held while a run works in it.
std::string LockFilePath(const std::string& install_folder);

// The error box when a copy of the application could not be closed, before
// the install or during it.
extern const char kApplicationNotClosedMessage[];
// The error box text for an update that was not installed.
std::string DescribeInstallFailure(const InstallReport& report);
// Writes what the install did, and why it did not, to the run log.
void LogInstall(const InstallReport& report);

}  // namespace update
