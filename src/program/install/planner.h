// The plan of an install: the whole staging folder read first, each entry
// matched with what the install folder holds, before anything changes; which
// folders are swapped is SwapChoice's (swap_step.h).
#pragma once

#include <string>
#include <vector>

#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// When a plan is made: while the application still runs, or again once it
// is closed, where the disk no longer holds what the first plan saw
// (close_check.h).
enum class Planned { kWhileItRuns, kAtTheClose };

// Fills the plan's entries. Whatever can't be read, or can't go where it
// belongs (a link, a name Win32 would change, a file where a folder is
// installed or the other way round), is a failure: a plan that skipped it
// would install part of the update. At the close, a file where a folder
// belongs or the other way round is what the application just made: the
// entry is planned as new, and its step keeps what it meets there beside its
// place (steps.h).
void MakePlan(Plan* plan, std::vector<Failure>* failures, Planned when = Planned::kWhileItRuns);

// Whether the staged files must be copied onto their targets' volume: the
// staging folder is on another volume than the install folder or one of its
// linked folders, as far as their volumes can be told. Where they can't, a
// rename across volumes tells, and the install starts again copying.
bool StagedOnAnotherVolume(const Plan& plan);

}  // namespace update
