// The install's driver: recovery first, then the plan, the apply and the
// commit; every failure rolls back from one place (Fail, RollBack).
#include "program/staged_files.h"

#include <windows.h>

#include "platform/fs.h"
#include "program/install_steps.h"
#include "program/planner.h"
#include "program/transaction.h"

namespace update {
namespace {

using platform::Presence;

// A name in `folder` that nothing has yet: `base`, or `base` with a number.
std::string FreeName(const std::string& folder, const std::string& base) {
  std::string name = base;
  for (int n = 2; platform::Probe(folder + name) != Presence::kAbsent && n < 1000; ++n)
    name = base + "." + std::to_string(n);
  return name;
}

}  // namespace

Transaction::Transaction(const std::string& staging, const std::string& install, const InstallOptions& options,
                         InstallReport* report)
    : options_(options), report_(*report), disk_(options.faults) {
  plan_.staging = staging;
  plan_.install = install;
}

void Transaction::Run() {
  if (!Recover() || !StagingTrusted()) return;
  MakePlan(&plan_, &report_.failures);
  if (!report_.failures.empty()) {
    report_.status = InstallStatus::kRolledBack;  // nothing was changed
    return;
  }
  size_t placed = 0;
  for (const Entry& e : plan_.entries) placed += Steps::Places(e.kind) ? 1 : 0;
  Steps steps(plan_, disk_, report_, options_.progress);
  if (placed == 0) {
    for (auto it = plan_.entries.rbegin(); it != plan_.entries.rend(); ++it) steps.Tidy(*it);  // empty folders
    report_.status = InstallStatus::kNothingStaged;
    return;
  }
  if (options_.ensure_application_closed && !options_.ensure_application_closed()) {
    report_.status = InstallStatus::kApplicationRunning;
    return;
  }
  disk_.SetBusyBudget(options_.apply_busy_wait_ms);
  const std::string rollback = RollbackFolder(plan_, "");
  plan_.backup = FreeName(rollback, "old");
  if (Apply(placed) != Outcome::kTryCopying) return;
  // A target is on another volume after all: copy, then rename there.
  report_.failures.clear();
  report_.entries_moved = report_.files_replaced = 0;
  plan_.copies = FreeName(rollback, "new");
  Apply(placed);
}

Transaction::Outcome Transaction::Apply(size_t placed) {
  report_.across_volumes = plan_.CopiesAcrossVolumes();
  Steps steps(plan_, disk_, report_, options_.progress);
  if (options_.progress) options_.progress->Plan(placed, plan_.CopiesAcrossVolumes() ? StagedBytes() : 0);
  const std::string rollback = RollbackFolder(plan_, "");
  DWORD error = disk_.MakeFolder(rollback);
  if (error != ERROR_SUCCESS) return Fail(rollback, error);
  error = disk_.WriteFlushed(rollback + kDraftName, FormatJournal(plan_));
  if (error == ERROR_SUCCESS)
    error = disk_.Rename(rollback + kDraftName, rollback + kJournalName, MOVEFILE_WRITE_THROUGH);
  if (error != ERROR_SUCCESS) return Fail(rollback + kJournalName, error);

  std::string culprit;
  if (plan_.CopiesAcrossVolumes()) {
    error = disk_.MakeFolder(rollback + plan_.copies + "\\");
    if (error != ERROR_SUCCESS) return Fail(rollback + plan_.copies, error);
    for (const Entry& e : plan_.entries)
      if ((error = steps.CopyIn(e, &culprit)) != ERROR_SUCCESS) return Fail(culprit, error);
  }
  for (const Entry& e : plan_.entries) {
    error = steps.Do(e, &culprit);
    if (error == ERROR_NOT_SAME_DEVICE && !plan_.CopiesAcrossVolumes()) {
      if (RollBack(plan_)) return Outcome::kTryCopying;
      report_.failures.push_back({culprit, error});
      return Outcome::kDone;
    }
    if (error != ERROR_SUCCESS) return Fail(culprit, error);
  }

  if (options_.ensure_application_closed && !options_.ensure_application_closed()) {
    RollBack(plan_);
    if (report_.status == InstallStatus::kRolledBack) report_.status = InstallStatus::kApplicationRunning;
    return Outcome::kDone;
  }
  // The commit: from here on the update counts as installed, even after a crash.
  error = disk_.Rename(rollback + kJournalName, rollback + kCommittedName, MOVEFILE_WRITE_THROUGH);
  if (error != ERROR_SUCCESS) return Fail(rollback + kJournalName, error);
  report_.status = InstallStatus::kInstalled;
  if (options_.progress) options_.progress->Committed();
  if (!options_.tidy_later) Tidy(plan_);
  return Outcome::kDone;
}

std::uint64_t Transaction::StagedBytes() const {
  std::uint64_t bytes = 0;
  for (const Entry& e : plan_.entries)
    if (e.kind == EntryKind::kFile || e.kind == EntryKind::kInnerFile) bytes += e.size;
  return bytes;
}

Transaction::Outcome Transaction::Fail(const std::string& path, DWORD error) {
  report_.failures.push_back({path, error});
  RollBack(plan_);
  return Outcome::kDone;
}

// Undoes the install of `plan` and removes its rollback folders. False, with
// the journal kept for the next run, when something could not be put back.
bool Transaction::RollBack(const Plan& plan) {
  const DWORD apply_budget_left = disk_.SetBusyBudget(options_.undo_busy_wait_ms);
  Steps steps(plan, disk_, report_, nullptr);
  report_.undo_failures.clear();
  for (size_t i = plan.entries.size(); i-- > 0;) {
    MoveFailure failure;
    if (!steps.Undo(i, &failure)) report_.undo_failures.push_back(failure);
  }
  disk_.SetBusyBudget(apply_budget_left);
  if (!report_.undo_failures.empty()) {
    report_.status = InstallStatus::kUndoIncomplete;
    return false;
  }
  RemoveRollbackFolders(plan, kJournalName);
  report_.status = InstallStatus::kRolledBack;
  return true;
}

// After the commit: what the install left in the staging folder and the
// rollback folders. Repeated by the next run if interrupted.
void Transaction::Tidy(const Plan& plan) {
  Steps steps(plan, disk_, report_, nullptr);
  for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) steps.Tidy(*it);
  RemoveRollbackFolders(plan, kCommittedName);
}

// The linked folders' rollback folders first: the journal goes last.
void Transaction::RemoveRollbackFolders(const Plan& plan, const char* journal_name) {
  for (const std::string& root : plan.linked_roots) disk_.DeleteTree(RollbackFolder(plan, root));
  const std::string rollback = RollbackFolder(plan, "");
  const DWORD error = disk_.Delete(rollback + journal_name);
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) disk_.DeleteTree(rollback);
}

InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options) {
  InstallReport report;
  Transaction(platform::FullPath(staging_folder), platform::FullPath(install_folder), options, &report).Run();
  return report;
}

void TidyAfterInstall(const std::string& staging_folder, const std::string& install_folder) {
  InstallReport report;
  const InstallOptions options;
  Transaction(platform::FullPath(staging_folder), platform::FullPath(install_folder), options, &report)
      .FinishTidying();
}

}  // namespace update
