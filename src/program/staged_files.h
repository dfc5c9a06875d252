// Installing the staged update into the install folder, whole or not at all.
//
// The install is a small transaction with its journal in
// <install folder>\obupdate_rollback\ (paths in it are relative, so it
// stays valid when the install folder moves):
//   1. plan: read the whole staging folder (links, and names Win32 would
//      change, fail the update here) and write the plan to the journal,
//      flushed once; across volumes, copy every staged file into a rollback
//      folder on its target's volume first, with write-through;
//   2. apply: each installed file the update replaces is renamed into the
//      rollback folder, then the new one is renamed into place; a folder new
//      to the install folder moves in one rename; the manifest swap is the
//      last step. An installed folder that is a link keeps its own rollback
//      folder, on its own volume;
//   3. commit: the journal is renamed to "committed"; then the staging folder
//      is tidied and the rollback folders deleted.
// A failure in 1 or 2 undoes what was done, in reverse order, from the plan
// and what is on disk alone: a file we placed (told by its size and time)
// goes back to its staging spot when that is free, else into the rollback
// folder, to be discarded; then the backups go back.
// Recovery: a run that finds a journal undoes that install first, and
// installs afresh only when the staging folder holds that whole update again;
// a journal that can't be read is set aside and what the backups hold is put
// back; "committed" means the tidying is finished; anything else in the
// rollback folder is thrown away. Links are never entered, moved or deleted
// through.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "program/disk.h"
#include "program/install_report.h"
#include "program/journal.h"
#include "program/progress.h"

namespace update {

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
void TidyAfterInstall(const std::string& staging_folder, const std::string& install_folder);

}  // namespace update
