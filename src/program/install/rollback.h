// Undo and tidy of a whole plan, from the plan and what is on disk alone:
// the driver's rollback after a failure, and recovery's of an interrupted run
// or of a commit whose tidying did not finish. Each step reads the disk
// before it changes it, so repeating one after a kill is harmless.
#pragma once

#include <windows.h>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"

namespace update {

// Undoes the install of `plan`, in reverse order, waiting for busy files at
// most `busy_budget_ms` in all, and removes its rollback folders. False, with
// the journal kept for the next run and the report's status kUndoIncomplete,
// when something could not be put back; else the status is kRolledBack.
bool RollBack(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms);

// After the commit: deletes what the install left in the staging folder and
// the rollback folders. Repeated by the next run if interrupted.
void Tidy(const Plan& plan, Disk& disk, InstallReport& report);

// The linked folders' rollback folders first; the journal file
// `journal_name` goes last, so an interrupted removal is found again.
void RemoveRollbackFolders(const Plan& plan, Disk& disk, const char* journal_name);

}  // namespace update
