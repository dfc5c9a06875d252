// Undo and tidy of a whole plan, from the plan and what is on disk alone.
// The one undo serves every case: after a failure (the driver), of an
// interrupted install (recovery, with the plan its journal kept), and of one
// whose journal can't be read (recovery, with plans built from the backups
// found). Each step reads the disk before it changes it (undo_rules.h), so an
// undo killed at any moment is finished by the next run.
//
// A linked folder of the plan that is there but can't be reached (its
// volume is gone) can't be told apart from one whose entries are done: the
// undo of its entries waits, and the journal stays, until it can be. One
// that is gone altogether (the link removed) has nothing of ours left in the
// install folder; its entries are passed over.
#pragma once

#include <vector>

#include "program/install/disk.h"
#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// What the undo of a plan came to: `finished` when nothing is left to put
// back or tell (else the report's undo failures say what, and the journal
// stays); and what it finished without putting back, for good
// (undo_rules.h: UndoResult), which keeps the run from ending as installed.
struct UndoOfPlan {
  bool finished = true;
  std::vector<Failure> not_restored;
};

// Undoes the install of `plan`, in reverse order; leaves the rollback
// folders. Busy files are waited for as the caller's BusyWait allows (the
// undo's budget, InstallOptions).
UndoOfPlan Undo(const Plan& plan, Disk& disk, InstallReport* report);

// After the commit: each step's tidy, in reverse order (TidySteps), then
// the rollback folders go (Tidy), but where a step's tidy could not finish
// (steps.h: LeftForLater). False when something is left for the next run.
bool TidySteps(const Plan& plan, Disk& disk);
bool Tidy(const Plan& plan, Disk& disk);
// The tidy of a committed install, read off the disk (`run_folders` holds
// this run's folders): of its plan when a journal copy can be read, else of the
// rollback folders found. The normal road, after the restart, and recovery's.
bool TidyCommitted(const Plan& run_folders, Disk& disk);

}  // namespace update
