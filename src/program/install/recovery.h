// Recovery: what a run makes of what an interrupted one left in the rollback
// folder, before it plans anything of its own. It changes only what it can
// prove the interrupted update placed (undo_rules.h), never reads "can't tell" as
// "absent", and never stops for good because something else changed the
// disk meanwhile. By what it finds:
//   - a whole commit mark: the install landed; its tidying is finished, with
//     the plan when a journal copy can be read, else by deleting the
//     rollback folders it can find;
//   - a journal copy that can be read: the install was interrupted. It is
//     undone, its files going back to the staging folder it came from, and a
//     staging mark of that plan is written beside that folder before the
//     journal goes, which decides whether a run installs from that folder
//     (staging_mark.h); where it is another run's (another account's TEMP),
//     this run installs from its own staging folder. Where the
//     journal doesn't mark every file flushed (flush.h; a journal of an
//     earlier version), what came back may have been lost to a power cut
//     with its size and time kept: the staging folder as it is is never
//     installed, only one staged again;
//   - journal copies of which none can be read (damaged, or of another
//     version): plans built from the backups found are undone, which puts
//     back what the backups hold whatever stands in their place now (kept
//     beside, where a swapped folder's backups come back: plan.h), and the
//     update's new manifest is discarded. Nothing readable says which staged
//     files belong to that update, so this run installs nothing, and marks
//     the staging folder as it stands (staging_mark.h);
//   - a rollback folder that can't be probed, or a journal that can't be
//     read for now: the journal stays for a later run;
//   - anything else (an unfinished draft, discarded files, the backup of a
//     running updater that replaced itself) is thrown away.
// Recovery's disk logs what it deletes; what it discards is logged too.
#pragma once

#include <windows.h>

#include <string>

#include "program/install/disk.h"
#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// Recovery's answer: go on to plan and install, or stop the run with
// `status`, because of what `because` says (logged).
struct Verdict {
  static Verdict GoOn() { return {}; }
  static Verdict Stop(InstallStatus status, std::string because) { return {false, status, std::move(because)}; }
  bool go_on = true;
  InstallStatus status = InstallStatus::kNothingStaged;
  std::string because;
};

// `run_folders` holds this run's install and staging folders. What recovery
// did, and why a run must not install, goes into `report`.
Verdict Recover(const Plan& run_folders, Disk& disk, DWORD undo_budget_ms, InstallReport* report);

// Before `plan` is applied: what an earlier install left in a linked
// folder's own rollback folder goes, as in the install folder's (where a
// journal would have been found first).
Verdict ClearLinkedLeftovers(const Plan& plan, Disk& disk, InstallReport* report);

}  // namespace update
