/*
 * Takes a plan's install back, or clears up after it, going from the last entry to the first
 * through Steps. The undo collects failures and goes on, so one stuck entry doesn't hold up the
 * others. RollBack removes the rollback folders only after an undo without failures, since another
 * try needs their backups and journal.
 */
#include "program/install/rollback.h"

#include <string>
#include <vector>

#include "platform/fs.h"
#include "program/install/steps.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

// The linked folders of `plan` that are gone altogether; false, with
// `failure` set, when one is there but can't be reached.
bool FindGoneLinkedFolders(const Plan& plan, std::vector<std::string>* gone, std::vector<MoveFailure>* failures) {
  bool reachable = true;
  for (const std::string& root : plan.linked_roots) {
    const std::string folder = plan.install + root;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(folder, nullptr, &error);
    if (found == Presence::kAbsent) {
      runlog::Write("the linked folder " + folder + " is gone: nothing of the update is left in it");
      gone->push_back(root);
    } else if (found == Presence::kUnknown || !platform::IsReachable(folder, &error)) {
      failures->push_back({folder, error, "it can't be reached (a link whose drive or share is gone?)"});
      reachable = false;
      gone->push_back(root);  // not touched now; the journal stays for when it is back
    }
  }
  return reachable;
}

}  // namespace

bool UndoPlan(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms) {
  // SetBusyBudget hands back what it replaces, so the caller's own budget can be set again after
  // the loop.
  const DWORD apply_budget_left = disk.SetBusyBudget(busy_budget_ms);
  report.undo_failures.clear();
  std::vector<std::string> passed_over;
  FindGoneLinkedFolders(plan, &passed_over, &report.undo_failures);
  Steps steps(plan, disk, report, nullptr);
  // The test comes before the decrement: with 3 entries i runs 2, 1, 0, and an empty plan never
  // enters the loop.
  for (size_t i = plan.entries.size(); i-- > 0;) {
    bool skip = false;
    for (const std::string& root : passed_over) skip = skip || IsBelow(plan.entries[i].path, root);
    MoveFailure failure;
    // Entries passed over add no failure of their own: a folder that is gone leaves the undo
    // successful, an unreachable one is already recorded.
    if (!skip && !steps.Undo(i, &failure)) report.undo_failures.push_back(failure);
  }
  disk.SetBusyBudget(apply_budget_left);
  if (report.undo_failures.empty()) return true;
  report.status = InstallStatus::kUndoIncomplete;
  return false;
}

bool RollBack(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms) {
  if (!UndoPlan(plan, disk, report, busy_budget_ms)) return false;
  RemoveRollbackFolders(plan, disk);
  report.status = InstallStatus::kRolledBack;
  return true;
}

bool Tidy(const Plan& plan, Disk& disk, InstallReport& report) {
  Steps steps(plan, disk, report, nullptr);
  for (size_t i = plan.entries.size(); i-- > 0;) steps.Tidy(i);
  return RemoveRollbackFolders(plan, disk);
}

bool RemoveRollbackFolders(const Plan& plan, Disk& disk) {
  bool all_gone = true;
  for (const std::string& root : plan.linked_roots) {
    const std::string rollback = RollbackFolder(plan, root);
    disk.DeleteTree(rollback);
    // The disk decides, not the delete: anything but absent, even a probe that can't tell, counts
    // as left.
    if (platform::Probe(rollback) != Presence::kAbsent) all_gone = false;
  }
  if (!all_gone) return false;
  const std::string rollback = RollbackFolder(plan, "");
  // A file that can't be deleted ends the removal before the tree is touched; one already missing
  // counts as deleted.
  for (const char* name : {kJournalName, kJournalCopyName, kCommittedName}) {
    const DWORD error = disk.Delete(rollback + name);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
  }
  disk.DeleteTree(rollback);
  return platform::Probe(rollback) == Presence::kAbsent;
}

}  // namespace update
