// Recovery: what a run makes of what an interrupted one left in the rollback
// folder, before it plans anything of its own.
//   - A journal: the install was interrupted. It is undone from the journal
//     and the disk (rollback.h); the run then installs only when the staging
//     folder holds that whole update again, else it leaves the staging folder
//     as it is and keeps a mark of it beside the run log, so that the same
//     incomplete folder is never installed by a later run either.
//   - A journal that can't be read: what the backups hold is put back, and
//     the journal is kept aside beside the run log for support.
//   - "committed": the install landed; its tidying is finished.
//   - Anything else (an old updater, an unfinished draft) is thrown away.
// What recovery deletes or discards is logged file by file.
#pragma once

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"

namespace update {

// `here` holds this run's install and staging folders. False when this run
// must not install; the report's status says why.
bool Recover(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options);

// False while the staging folder is still the incomplete one an earlier run
// left as it was; anything staged since is trusted again.
bool StagingTrusted(const Plan& here, Disk& disk, InstallReport& report);

// After a commit whose tidying was left for later (the normal road): not
// logged file by file.
void FinishCommittedTidying(const Plan& here, Disk& disk);

}  // namespace update
