// Undo and tidy of a whole plan, from the plan and what is on disk alone.
// The one undo serves every case: after a failure (the driver), of an
// interrupted install (recovery, with the plan its journal kept), and of one
// whose journal can't be read (recovery, with plans built from the backups
// found). Each step reads the disk before it changes it (steps.h), so an
// undo killed at any moment is finished by the next run.
//
// A linked folder of the plan that is there but can't be reached (its
// volume is gone) can't be told apart from one whose entries are done: the
// undo of its entries waits, and the journal stays, until it can be. One
// that is gone altogether (the link removed) has nothing of ours left in the
// install folder; its entries are passed over.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"
#include "program/install/steps.h"

namespace update {

// Undoes the install of `plan`, in reverse order; leaves the rollback
// folders. Returns what could not be put back: nothing when the previous
// version is whole again. Busy files are waited for as the caller's
// BusyWait allows (the undo's budget, InstallOptions).
std::vector<Failure> Undo(const Plan& plan, Disk& disk, StepReport* report);

// After the commit: deletes what the install left in the staging folder and
// the rollback folders. False when something is left for the next run.
bool Tidy(const Plan& plan, Disk& disk);
// The tidy of a committed install, read off the disk (`here` holds this
// run's folders): of its plan when a journal copy can be read, else of the
// rollback folders found. The normal road, after the restart, and recovery's.
bool TidyCommitted(const Plan& here, Disk& disk);

// The linked folders of the install folder that hold a rollback folder,
// found without a plan: every link to a folder below the install folder
// (links are not entered, so one inside a linked folder is not found).
std::vector<std::string> FindLinkedRollbackRoots(const Plan& here);

}  // namespace update
