#include "program/install/rollback.h"

#include "program/install/steps.h"

namespace update {

bool RollBack(const Plan& plan, Disk& disk, InstallReport& report, DWORD busy_budget_ms) {
  const DWORD apply_budget_left = disk.SetBusyBudget(busy_budget_ms);
  Steps steps(plan, disk, report, nullptr);
  report.undo_failures.clear();
  for (size_t i = plan.entries.size(); i-- > 0;) {
    MoveFailure failure;
    if (!steps.Undo(i, &failure)) report.undo_failures.push_back(failure);
  }
  disk.SetBusyBudget(apply_budget_left);
  if (!report.undo_failures.empty()) {
    report.status = InstallStatus::kUndoIncomplete;
    return false;
  }
  RemoveRollbackFolders(plan, disk, kJournalName);
  report.status = InstallStatus::kRolledBack;
  return true;
}

void Tidy(const Plan& plan, Disk& disk, InstallReport& report) {
  Steps steps(plan, disk, report, nullptr);
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) steps.Tidy(*it);
  RemoveRollbackFolders(plan, disk, kCommittedName);
}

void RemoveRollbackFolders(const Plan& plan, Disk& disk, const char* journal_name) {
  for (const std::string& root : plan.linked_roots) disk.DeleteTree(RollbackFolder(plan, root));
  const std::string rollback = RollbackFolder(plan, "");
  const DWORD error = disk.Delete(rollback + journal_name);
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) disk.DeleteTree(rollback);
}

}  // namespace update
