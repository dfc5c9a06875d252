// Recovery: what a run makes of what an interrupted one left in the rollback
// folder, before it plans anything of its own. It changes only what it can
// prove the interrupted update placed (rollback.h, steps.h), never reads
// "can't tell" as "absent", and never stops for good because something else
// changed the disk meanwhile.
//   - "committed", whole: the install landed; its tidying is finished, with
//     the plan when a journal copy can be read, else by deleting the rollback
//     folders it can find.
//   - A journal copy that can be read: the install was interrupted. It is
//     undone, and a mark of that plan's staged files is written beside the
//     run log, flushed, before the journal goes, so that no later run
//     installs part of it (StagingTrusted): this run installs only when the
//     staging folder holds all of it again. The mark goes once an install
//     from that folder is committed.
//   - Journal copies of which none can be read (damaged, or of another
//     version): what the backups hold is put back, whatever stands in their
//     place now, and the update's new manifest is discarded. Nothing readable says which staged files belong
//     to that update, so this run installs nothing, and the mark keeps the
//     staging folder as it is from being installed later: only a staging
//     folder that brings something new is.
//   - A rollback folder that can't be probed, or a journal that can't be
//     read for now: the run ends with the journal kept, and the application
//     is not started on what may be a mixed install.
//   - Anything else (an unfinished draft, discarded files, the backup of a
//     running updater that replaced itself) is thrown away.
// What recovery deletes or discards is logged file by file.
#pragma once

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"

namespace update {

// `here` holds this run's install and staging folders. False when this run
// must not install; the report's status says why.
bool Recover(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options);

// The mark of an incomplete staging folder holds the files an interrupted
// plan staged (name, size, time), or those a staging folder held when the
// plan was lost. A staging folder whose every file is one of them, as
// marked, is refused, however many passes have deleted from it, unless it
// holds all of an interrupted plan's files again. Anything else clears the
// mark: a file not marked, a changed file, or an empty staging folder. The
// mark is deleted (ForgetStagingMark) only once an install is committed:
// until then a kill, and a cleaning after it, find it still there. A mark
// in use refuses the staging folder for this run; one that can't be read or
// is damaged no longer tells what it marked, so it is replaced by a mark of
// the staging folder as it is, which is refused.
bool StagingTrusted(const Plan& here, Disk& disk, InstallReport& report);
void ForgetStagingMark(const Plan& here, Disk& disk);

// Before `plan` is applied: what an earlier install left in a linked
// folder's own rollback folder goes, as in the install folder's (where a
// journal would have been found first). False when this run must not
// install (the report says why).
bool ClearLinkedLeftovers(const Plan& plan, Disk& disk, InstallReport& report, const InstallOptions& options);

// After a commit whose tidying was left for later (the normal road): not
// logged file by file. False when something is left for the next run.
bool FinishCommittedTidying(const Plan& here, Disk& disk);

}  // namespace update
