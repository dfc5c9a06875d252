// Undo and tidy of a whole plan, from the plan and what is on disk alone:
// the driver's rollback after a failure, and recovery's of an interrupted run
// or of a commit whose tidying did not finish. Each step reads the disk
// before it changes it, so repeating one after a kill is harmless.
//
// A linked folder of the plan that is there but can't be reached (its
// volume is gone) can't be told apart from one whose entries are done: the
// undo of its entries waits, and the journal stays, until it can be. One
// that is gone altogether (the link removed) has nothing of ours left in the
// install folder; its entries are passed over.
//
// The journal (and the commit mark) go last, only once every rollback folder
// of the plan is gone, so an interrupted or unfinished removal is found again
// by the next run.
#pragma once

#include <windows.h>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"

namespace update {

// Undoes the install of `plan`, in reverse order, waiting for busy files at
// most `busy_budget_ms` in all; leaves the rollback folders. False, with the
// report's status kUndoIncomplete and undo_failures naming what could not be
// put back, when something could not be.
bool UndoPlan(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms);

// UndoPlan, then the rollback folders removed. The report's status is then
// kRolledBack; a rollback folder that can't be removed keeps its journal.
bool RollBack(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms);

// After the commit: deletes what the install left in the staging folder and
// the rollback folders. False when something is left for the next run.
bool Tidy(const Plan& plan, Disk& disk, InstallReport& report);

// The linked folders' rollback folders first; then, only when they are all
// gone, the journal's copies and the commit mark, then the install folder's
// own rollback folder. False when a rollback folder of the plan is left.
bool RemoveRollbackFolders(const Plan& plan, Disk& disk);

}  // namespace update
