// The commit mark: "committed" in the install folder's rollback folder,
// written and flushed once every entry is in place, before the application
// starts again or a backup goes. From then on the update counts as
// installed, even after a crash: the next run only finishes its tidying. A
// torn mark is no commit (the run died while committing, before anything
// depended on it), so it is written in place. Its flush follows the apply's
// last rename; what orders the two on each file system: flush.h. When it
// goes: rollback_folder.h (RemoveRollbackFolders).
#pragma once

#include <windows.h>

#include <string>

#include "program/install/disk.h"
#include "program/install/plan.h"
#include "program/install/report.h"
#include "program/install/stored_file.h"

namespace update {

// The mark's content, and whether `text` is a whole one.
std::string FormatCommitMark();
bool IsCommitMark(const std::string& text);

Failure WriteCommitMark(Disk& disk, const Plan& plan);

// The mark in the rollback folder of `plan`: a torn one reads as damaged.
StoredRead ReadCommitMark(const Plan& plan);

}  // namespace update
