// The check at the close. The plan is made while the application still runs,
// and it (or a sync client, a scanner, the user) goes on changing the install
// and staging folders until it is closed. So, once it is closed and before
// the first change, every fact of the plan that a step will act on is asked
// of the disk again:
//   - every folder the planner listed (plan.h: folders_seen) is looked at:
//     its attributes and last write time, no listing. One whose facts
//     moved is listed again, and each entry of the plan in it is compared
//     with what is there now (its kind: file, folder, link, absent; two names
//     that differ in case only). A folder that is no longer a folder (a link
//     now, a file, gone) changed too;
//   - every staged file is looked at: its size and time.
// The detector behind the first rule, told here once: a folder's last write
// time moves on every create, delete, rename and move in it (not on a write
// to a file inside it, which is why the staged files are looked at one by
// one). It is not trusted where it can't see: a folder whose time, when it
// was read, lay within the time's precision (TimePrecision, plan.h) and a
// margin of the moment it was read (a change in that same tick would leave
// it where it was: the "racy" rule) is listed anyway, and so is every folder
// on a file system that does not keep folder times (KeepsFolderTimes,
// below) and every linked folder (a link's own time says nothing
// of what it leads to).
// The same detector spares the check after a swap (swap_step.cpp) the
// listing of every folder it put aside.
// What changed is planned again as the world now is (planner.h) and the
// journal written again, still before the first change;
// a staged file that is gone, or no longer a file, leaves the update not
// whole: nothing is changed. What changes after this check, while the steps
// run, is met by the steps themselves (steps.h).
#pragma once

#include <string>

#include "program/install/plan.h"

namespace update {

enum class AtTheClose {
  kHolds,          // the plan holds as made
  kChanged,        // something the plan saw changed: plan again
  kStagingNotWhole // a staged file is gone or is no longer a file
};

// The check's two halves, in this order: the install folder's, which lists
// folders of it (so nothing may look at what is open there meanwhile: it
// would see these listings), then the staged files'. `what` names the first
// change found (for the log).
// `keeps_times`: the install folder's file system keeps folder times.
AtTheClose CheckInstallFolderAtTheClose(const Plan& plan, bool keeps_times, std::string* what);
AtTheClose CheckStagedFilesAtTheClose(const Plan& plan, std::string* what);

// The detector's rule: whether a folder the planner saw as `seen`, and whose
// facts are `now`, may hold something else than it listed then.
// `keeps_times`: its file system keeps folder times (KeepsFolderTimes).
bool MayHaveChanged(const FolderSeen& seen, const platform::FileFacts& now, bool keeps_times);
// Whether the file system named `file_system` (Disk::FileSystemNameOf) moves
// a folder's last write time on every create, delete and rename in it,
// reliably enough to tell from it that nothing there changed: NTFS and ReFS
// do; FAT and exFAT keep folder times loosely or not at all, and a share of
// a file system it can't name ("") may do anything.
bool KeepsFolderTimes(const std::string& file_system);

}  // namespace update
