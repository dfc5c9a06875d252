#include "program/install/undo.h"

#include <string>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/journal.h"
#include "program/install/rollback_folder.h"
#include "program/install/steps.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

// The linked folders of `plan` whose entries the undo passes over: gone
// altogether, or there but out of reach (then `failures` says so, and the
// journal stays for when it is back).
std::vector<std::string> LinkedFoldersPassedOver(const Plan& plan, std::vector<Failure>* failures) {
  std::vector<std::string> passed_over;
  for (const std::string& root : plan.linked_roots) {
    const std::string folder = plan.install + root;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(folder, nullptr, &error);
    // A folder that is gone adds no failure, while an unreachable one does, so only the second
    // makes the undo count as unfinished.
    if (found == Presence::kAbsent) {
      runlog::Write("the linked folder " + folder + " is gone: nothing of the update is left in it");
      passed_over.push_back(root);
    } else if (found == Presence::kUnknown || !platform::IsReachable(folder, &error)) {
      failures->push_back({folder, error, "it can't be reached (a link whose drive or share is gone?)"});
      passed_over.push_back(root);
    }
  }
  return passed_over;
}

}  // namespace

UndoOfPlan Undo(const Plan& plan, Disk& disk, InstallReport* report) {
  const size_t failed_before = report->undo_failures.size();
  const std::vector<std::string> passed_over = LinkedFoldersPassedOver(plan, &report->undo_failures);
  Pass pass(plan, disk, report);
  UndoOfPlan undone;
  for (size_t i = plan.entries.size(); i-- > 0;) {
    bool skip = false;
    for (const std::string& root : passed_over) skip = skip || platform::IsBelow(plan.entries[i].path, root);
    if (skip) continue;
    UndoResult result = pass.Undo(i);
    undone.not_restored.insert(undone.not_restored.end(), result.not_restored.begin(), result.not_restored.end());
    if (!result.finished()) report->undo_failures.push_back(std::move(result.failure));
  }
  undone.finished = report->undo_failures.size() == failed_before;
  return undone;
}

bool TidySteps(const Plan& plan, Disk& disk) {
  InstallReport ignored;
  Pass pass(plan, disk, &ignored);
  for (size_t i = plan.entries.size(); i-- > 0;) pass.Tidy(i);
  return pass.AllTidied();
}

bool Tidy(const Plan& plan, Disk& disk) {
  return TidySteps(plan, disk) && RemoveRollbackFolders(plan, disk);
}

// Without a plan, after the commit: what a backup folder holds that is of
// another kind than what stands at its place was not a file the update
// replaced but what stood where an entry of another kind went (steps.h:
// BackUp): kept beside its place, never deleted. False where it can't all be.
bool KeepWhatStoodWhereEntriesWent(const Plan& found, Disk& disk) {
  InstallReport ignored;
  Pass pass(found, disk, &ignored);
  std::vector<std::string> roots = {""};
  roots.insert(roots.end(), found.linked_roots.begin(), found.linked_roots.end());
  bool kept = true;
  for (const std::string& root : roots) {
    const std::string rollback = RollbackFolder(found, root);
    std::vector<std::string> backups;
    platform::ListFolder(rollback, [&](const std::string& name, const platform::FileFacts& facts) {
      if (facts.IsFolder() && IsBackupFolder(name)) backups.push_back(rollback + name + "\\");
    });
    for (const std::string& backup : backups) {
      const auto visit = [&](const std::string& relative, const platform::FileFacts& facts) {
        if (facts.IsLink()) return false;
        const std::string place = found.install + root + relative;
        const Presence there = platform::Probe(place);
        if (facts.IsFolder() && there == Presence::kFolder) return true;
        if (facts.IsFile() && (there == Presence::kFile || there == Presence::kAbsent)) return false;
        const std::string why = "it stood where the update put " + place;
        kept = pass.links().NoneOnTheWayTo(place) && !pass.rules().KeepAt(backup + relative, place, why).failed() && kept;
        return false;
      };
      const DWORD listed = platform::WalkTree(backup, visit);
      kept = kept && listed == ERROR_SUCCESS;
    }
  }
  return kept;
}

bool TidyCommitted(const Plan& run_folders, Disk& disk) {
  Plan committed = run_folders;
  if (ReadJournal(false, &committed).state == Stored::kWhole) return Tidy(committed, disk);
  // No plan: the install landed, so what its rollback folders hold goes, but what stood in the way.
  Plan found = run_folders;
  found.linked_roots = FindLinkedRollbackRoots(run_folders);
  return KeepWhatStoodWhereEntriesWent(found, disk) && RemoveRollbackFolders(found, disk);
}

}  // namespace update
