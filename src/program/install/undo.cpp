/*
 * Walks a plan's entries backwards, either to put the previous version back or, after a commit, to
 * clear away leftovers. The undo first settles which linked folders to pass over, then hands the
 * remaining entries to Steps, gathering failures instead of stopping at the first. Tidying follows
 * the journal's plan when it can be read, and otherwise the rollback folders found on disk.
 */
#include "program/install/undo.h"

#include <string>

#include "platform/fs.h"
#include "program/install/journal.h"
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

std::vector<Failure> Undo(const Plan& plan, Disk& disk, StepReport* report) {
  std::vector<Failure> failures;
  const std::vector<std::string> passed_over = LinkedFoldersPassedOver(plan, &failures);
  Steps steps(plan, disk, report);
  // The apply runs from first to last, so the step taken last is undone first. Three entries give
  // i = 2, 1, 0; an empty plan gives none.
  for (size_t i = plan.entries.size(); i-- > 0;) {
    bool skip = false;
    for (const std::string& root : passed_over) skip = skip || IsBelow(plan.entries[i].path, root);
    if (skip) continue;
    Failure failure = steps.Undo(i);
    // An empty path means the step had nothing to report.
    if (!failure.path.empty()) failures.push_back(std::move(failure));
  }
  return failures;
}

bool TidyCommitted(const Plan& here, Disk& disk) {
  Plan committed = here;
  Failure ignored;
  if (ReadJournal(false, &committed, &ignored) == JournalState::kFound) return Tidy(committed, disk);
  // No plan: the install landed, so what its rollback folders hold goes.
  Plan found = here;
  found.linked_roots = FindLinkedRollbackRoots(here);
  return RemoveRollbackFolders(found, disk);
}

std::vector<std::string> FindLinkedRollbackRoots(const Plan& here) {
  std::vector<std::string> roots;
  platform::WalkTree(here.install, [&](const std::string& relative, const platform::FileFacts& facts) {
    // The added backslash gives a root the form the plan uses, so "data" becomes "data\".
    if (facts.IsLink() && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        platform::Probe(here.install + relative + "\\" + kRollbackFolderName) == Presence::kFolder)
      roots.push_back(relative + "\\");
    // Keeps the walk out of the install folder's own rollback folder, whose contents are not
    // installed folders.
    return facts.IsFolder() && relative != kRollbackFolderName;
  });
  return roots;
}

bool Tidy(const Plan& plan, Disk& disk) {
  StepReport ignored;
  Steps steps(plan, disk, &ignored);
  for (size_t i = plan.entries.size(); i-- > 0;) steps.Tidy(i);
  return RemoveRollbackFolders(plan, disk);
}

}  // namespace update
