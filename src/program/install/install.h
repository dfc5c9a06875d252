// The all-or-nothing install of the staged update: the front door of
// src/program/install/, the only header code outside that folder includes.
//
// MoveStagedFiles recovers what an interrupted run left, plans the whole
// update, applies it and commits it; the driver alone decides the outcome.
// What it guarantees, and the files it keeps, are told in docs/install.md.
// Inside, each part's rules are told once, in the header of the module that
// owns it, from the top down:
//   driver.cpp         the phases in order: recover, plan, apply, commit, tidy
//   outcome.cpp        what each outcome means for the run: exit code, box, restart, log
//   recovery.h         what a run makes of an interrupted one
//   planner.h          the staging folder read and matched before any change
//   close_check.h      the plan checked against the disk once the application
//                      is closed, and the detector of folders that changed
//   undo.h             undo and tidy of a whole plan
//   steps.h            one step per entry, a file per kind: file_step.cpp,
//                      new_folder_step.cpp, merged_folder_step.cpp,
//                      linked_folder_step.cpp, swap_step.cpp (swaps, their
//                      choice and their extras); the pass over a plan
//   undo_rules.h       what an undo puts back, discards and keeps
//   journal.h          the plan as kept on disk, and when it goes
//   flush.h            the update's data on the disk before the journal, and
//                      what orders the commit mark after the renames
//   commit_mark.h      the mark that the update landed
//   staging_mark.h     the mark that keeps a partial staging folder from being installed
//   rollback_folder.h  the folder that keeps all of that: its names, finding, removing
//   entry_paths.h      where each entry lies: target, staged, source, backup,
//                      swapped, root; the manifest's names
//   links.h            the rule for links
//   plan.h             the plan's entries, their order, their kinds' traits,
//                      their owners, what is ours
//   stored_file.h      how the small files the install keeps are read and written
//   disk.h             the one door to the disk: every change, busy waits, the fault seam
//   report.h           the one report, and the statuses it ends with
//   progress.h         how far it is, for the splash
//
// The words that are this program's own:
//   plan             every entry of the update, matched with the install
//                    folder before any change; kept on disk as the journal
//   step             what one entry of the plan does (steps.h): put in place,
//                    taken back (the undo), cleaned up after the commit (the tidy)
//   commit           the commit mark written (commit_mark.h): from then on the
//                    update counts as installed
//   rollback folder  "obupdate_rollback": where the install keeps its journal,
//                    marks, backups of the files it replaces, and copies
//                    (rollback_folder.h)
//   discard          to move into the rollback folder's discard folder, which
//                    is deleted with it
//   swap             an installed folder replaced whole with two renames: it
//                    goes aside, the staged one comes in (swap_step.h)
//   extra            what a swapped folder holds that the update doesn't
//                    bring, carried over from the old folder into the new one
//   owner            the new or swapped folder that moves an entry along with it
//   ours             what the update provably placed (plan.h: IsOurs)
#pragma once

#include <functional>
#include <string>

#include "program/install/progress.h"
#include "program/install/report.h"

namespace update {

struct DiskFaults;  // the tests' fault seam (disk.h)

// What an outcome means for the rest of the run, one row per status
// (outcome.cpp): the exit code, whether an error box says why, whether the
// application is started again, and whether the requests wait for the next run.
struct InstallOutcome {
  int exit_code;
  bool shows_box;
  bool restarts;
};
const InstallOutcome& OutcomeOf(InstallStatus status);

struct InstallOptions {
  DiskFaults* faults = nullptr;
  // Leave the tidying after the commit (deleting the replaced files, emptying
  // the staging folder) for FinishTidying, so that the application can be
  // started first.
  bool tidy_later = false;
  InstallProgress* progress = nullptr;  // told of the work done, for the splash
  // Closes every running copy of the application and waits until none is
  // left; false when one could not be closed: the install then stops
  // (kApplicationRunning). Called on the install's thread right before the
  // first change to the install folder: once the plan, the journal and the
  // copies across volumes are ready, or, where an interrupted install is
  // found, before it is recovered; and again right before the commit. An
  // install that changes nothing may never call it.
  std::function<bool()> close_application;
  // Called once on the install's thread right before the install folder's
  // first change: before the rollback folder is made for the journal, or,
  // where an interrupted install is found, before it is recovered. What it
  // leaves outside the install (the logon entry) is there for as long as
  // InstallInFlight answers true.
  std::function<void()> before_first_change;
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
// Whether an install of `install_folder` (ending with a backslash) is not yet
// whole: its rollback folder holds a copy of the journal, which goes only
// after a commit's tidy, after an undo that finished, or when recovery finds
// nothing left to do.
bool InstallInFlight(const std::string& install_folder);

// Where the lock file that keeps other updaters out of `install_folder`
// (ending with a backslash) is held while a run works in it.
std::string LockFilePath(const std::string& install_folder);

// The error box when a copy of the application could not be closed, before
// the install or during it.
extern const char kApplicationNotClosedMessage[];
// The error box text for an update that was not installed; `at_logon`: in the
// words of a run the logon entry started, which no request of Orbelin's began.
std::string DescribeInstallFailure(const InstallReport& report, bool at_logon = false);
// Writes what the install did, and why it did not, to the run log.
void LogInstall(const InstallReport& report);

}  // namespace update
