// The plan of an install: the whole staging folder read first, each entry
// matched with what the install folder holds, before anything changes; which
// folders are swapped is SwapChoice's (swap_step.h).
#pragma once

#include <string>
#include <vector>

#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// Fills the plan's entries. Whatever can't be read, or can't go where it
// belongs (a link, a name Win32 would change), is a failure: a plan that
// skipped it would install part of the update. What stands where an entry
// of another kind goes (a folder where a file goes, a file where a folder
// goes) is planned as replaced: it goes aside, comes back with an undo, and
// is kept beside after the commit (steps.h: BackUp, TidyBackup).
void MakePlan(Plan* plan, std::vector<Failure>* failures);

// Whether the staged files must be copied onto their targets' volume: the
// staging folder is on another volume than the install folder or one of its
// linked folders, as far as their volumes can be told. Where they can't, a
// rename across volumes tells, and the install starts again copying.
bool StagedOnAnotherVolume(const Plan& plan);

}  // namespace update
