#include "program/install/recovery.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/commit_mark.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/staging_mark.h"
#include "program/install/steps.h"
#include "program/install/undo.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string WithoutEnd(const std::string& text, const char* end) {
  return text.substr(0, text.size() - std::string(end).size());
}

// "old", or "old.2" and the like: a backup folder of some install.
bool IsBackupFolderName(const std::string& name) {
  const std::string base = kBackupFolderBase;
  return name == base || (name.compare(0, base.size() + 1, base + ".") == 0 && name.size() > base.size() + 1 &&
                          name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
}

// Plans of what the backups found hold, one per backup folder's name, for
// the undo when no journal can be read: a file entry for each backup, a
// swapped folder's files one by one (they come back beside what stays), and
// the manifest's backup.
std::vector<Plan> PlansOfBackups(const Plan& here, const std::vector<std::string>& linked) {
  std::map<std::string, Plan> plans;
  const auto add = [&](const std::string& backup, EntryKind kind, const std::string& path) {
    Plan& plan = plans[backup];
    Entry entry;
    entry.kind = kind;
    entry.path = path;
    entry.replaces = true;
    plan.entries.push_back(entry);
  };
  std::vector<std::string> roots = {""};
  roots.insert(roots.end(), linked.begin(), linked.end());
  for (const std::string& root : roots) {
    const std::string rollback = RollbackFolder(here, root);
    platform::ListFolder(rollback, [&](const std::string& name, const FileFacts& facts) {
      const bool swapped = EndsWith(name, kSwappedSuffix) && IsBackupFolderName(WithoutEnd(name, kSwappedSuffix));
      if (facts.IsFolder() && (IsBackupFolderName(name) || swapped)) {
        platform::WalkTree(rollback + name + "\\", [&](const std::string& relative, const FileFacts& f) {
          if (f.IsFile()) add(name, EntryKind::kFile, root + relative);
          return f.IsFolder();
        });
      } else if (root.empty() && facts.IsFile() && EndsWith(name, kManifestBackupSuffix) &&
                 IsBackupFolderName(WithoutEnd(name, kManifestBackupSuffix))) {
        add(WithoutEnd(name, kManifestBackupSuffix), EntryKind::kManifest, "");
      }
    });
  }
  std::vector<Plan> found;
  for (auto& [backup, plan] : plans) {
    plan.install = here.install;
    plan.staging = here.staging;
    plan.backup = backup;
    plan.linked_roots = linked;
    plan.from_backups = true;
    found.push_back(std::move(plan));
  }
  return found;
}

// One run's recovery: the state its parts share.
class Recovery {
 public:
  Recovery(const Plan& here, Disk& disk, DWORD undo_budget_ms)
      : here_(here), disk_(disk), undo_budget_ms_(undo_budget_ms), rollback_(RollbackFolder(here, "")) {}

  RecoveryResult Run();

 private:
  // A backup not put back, for good, keeps this run from installing; the box says why.
  RecoveryResult Ends(Recovered what) {
    const bool undone = what == Recovered::kUndoneStagedWhole || what == Recovered::kUndoneOtherStaging ||
                        what == Recovered::kUndoneStagingNotWhole || what == Recovered::kBackupsRestored;
    result_.what = undone && not_all_restored_ ? Recovered::kNotAllRestored : what;
    return std::move(result_);
  }
  RecoveryResult CantTell(const Failure& failure);
  RecoveryResult FinishCommitted();
  RecoveryResult UndoInterrupted(const Plan& interrupted);
  RecoveryResult RestoreBackups();
  bool Undone(const Plan& plan);

  const Plan& here_;
  Disk& disk_;
  const DWORD undo_budget_ms_;
  const std::string rollback_;
  RecoveryResult result_;
  bool not_all_restored_ = false;
};

RecoveryResult Recovery::CantTell(const Failure& failure) {
  runlog::Write("can't tell what " + failure.path + " holds: the journal stays, and nothing is started");
  result_.undo_failures.push_back(failure);
  return Ends(Recovered::kUndoUnfinished);
}

RecoveryResult Recovery::Run() {
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(rollback_, nullptr, &error)) {
    case Presence::kAbsent:
      return Ends(Recovered::kNothingLeft);
    case Presence::kFolder:
      break;
    case Presence::kLink:
      result_.failures.push_back({rollback_, ERROR_CANT_ACCESS_FILE, kLinkReason});
      return Ends(Recovered::kRollbackFolderIsLink);
    case Presence::kFile:
      disk_.Delete(rollback_.substr(0, rollback_.size() - 1));  // a stray file of our folder's name
      return Ends(Recovered::kNothingLeft);
    case Presence::kUnknown:
      return CantTell({rollback_, error});
  }

  Failure cant_tell;
  switch (ReadCommitMark(here_, &cant_tell)) {
    case CommitState::kCantTell:
      return CantTell(cant_tell);
    case CommitState::kWhole:
      return FinishCommitted();
    case CommitState::kTorn:    // the run died while committing, before anything depended on it
    case CommitState::kNone:
      break;
  }

  Plan interrupted = here_;
  switch (ReadJournal(true, &interrupted, &cant_tell)) {
    case JournalState::kCantTell:
      return CantTell(cant_tell);
    case JournalState::kFound:
      return UndoInterrupted(interrupted);
    case JournalState::kDamaged:
      return RestoreBackups();
    case JournalState::kNone:
      break;
  }
  // No journal at all: what is left (an unfinished draft, discarded files, the
  // backup of a running updater that replaced itself) is no longer needed.
  disk_.DeleteTree(rollback_);
  return Ends(Recovered::kNothingLeft);
}

RecoveryResult Recovery::FinishCommitted() {
  result_.recovered = true;
  if (TidyCommitted(here_, disk_)) return Ends(Recovered::kCommitFinished);
  runlog::Write("what the installed update left in " + rollback_ + " could not all be removed: the next run tries again");
  result_.failures.push_back(
      {rollback_, ERROR_DIR_NOT_EMPTY, "what the previous update left there could not all be removed yet"});
  return Ends(Recovered::kLeftoversStay);
}

// The one undo, with what it could not put back kept for the result; within
// the caller's BusyWait.
bool Recovery::Undone(const Plan& plan) {
  StepReport undone;
  std::vector<Failure> failures = Undo(plan, disk_, &undone);
  result_.foreign_kept += undone.foreign_kept;
  for (Failure& f : failures) result_.undo_failures.push_back(std::move(f));
  for (Failure& f : undone.not_restored) result_.failures.push_back(std::move(f));
  not_all_restored_ = not_all_restored_ || !undone.not_restored.empty();
  return result_.undo_failures.empty();
}

RecoveryResult Recovery::UndoInterrupted(const Plan& interrupted) {
  result_.recovered = true;
  runlog::Write("an interrupted install was found: putting the previous version back");
  {
    const BusyWait wait(disk_, undo_budget_ms_);
    if (!Undone(interrupted)) return Ends(Recovered::kUndoUnfinished);
  }
  // The staging folder that update came from, which its files went back to:
  // marked before the journal goes, so that no later run installs part of
  // it, however it is cleaned. Another run's (another account's TEMP) is
  // marked all the same, and this run's own never is for it.
  const std::string& staging = interrupted.staging;
  const bool own = platform::FoldedName(staging) == platform::FoldedName(here_.staging);
  if (!own) runlog::Write("the interrupted install came from the staging folder " + staging + ", not this run's");
  const bool marked = WriteStagingMark(disk_, staging, MarkOfPlan(interrupted));
  std::string missing;
  for (const Entry& e : interrupted.entries) {
    if (!IsStagedKind(e.kind) || IsStaged(interrupted, e)) continue;
    missing = StagedPath(interrupted, e);
    break;
  }
  if (missing.empty()) {
    // Whole again: the journal's task handed to the mark.
    RemoveRollbackFolders(interrupted, disk_);
    return Ends(own ? Recovered::kUndoneStagedWhole : Recovered::kUndoneOtherStaging);
  }
  runlog::Write("the staging folder no longer holds " + missing +
                " as planned: it is left as it is until the update is staged again");
  // A staging folder gone altogether holds nothing to install in part.
  if (!marked && platform::Probe(staging) != Presence::kAbsent) return Ends(Recovered::kUndoneStagingNotWhole);
  const bool gone = RemoveRollbackFolders(interrupted, disk_);
  return Ends(own || !gone ? Recovered::kUndoneStagingNotWhole : Recovered::kUndoneOtherStaging);
}

RecoveryResult Recovery::RestoreBackups() {
  result_.recovered = true;
  runlog::Write("the journal of an interrupted install can't be read: putting back what the backups hold");
  const std::vector<std::string> linked = FindLinkedRollbackRoots(here_);
  {
    const BusyWait wait(disk_, undo_budget_ms_);
    for (const Plan& plan : PlansOfBackups(here_, linked)) Undone(plan);
    // The update's new manifest, placed or not, is never swapped in by itself later.
    const std::string new_manifest = here_.install + kNewManifestName;
    if (platform::Probe(new_manifest) == Presence::kFile) {
      const DWORD error = Discard(disk_, here_, "", new_manifest, 0, "the update's new manifest");
      if (error != ERROR_SUCCESS) result_.undo_failures.push_back({new_manifest, error});
    }
  }
  if (!result_.undo_failures.empty()) return Ends(Recovered::kUndoUnfinished);
  // Nothing tells which staged files belong to that update: the staging
  // folder as it is now is never installed.
  if (!WriteStagingMark(disk_, here_.staging, MarkOfStagingFolder(here_.staging)))
    return Ends(Recovered::kBackupsRestored);
  KeepUnreadableJournal(disk_, here_, ParentOf(here_.staging) + kUnreadableJournalName);
  Plan found = here_;
  found.linked_roots = linked;
  RemoveRollbackFolders(found, disk_);
  runlog::Write("nothing is installed by this run: only a staging folder that brings something new will be");
  return Ends(Recovered::kBackupsRestored);
}

}  // namespace

RecoveryResult Recover(const Plan& here, Disk& disk, DWORD undo_budget_ms) {
  return Recovery(here, disk, undo_budget_ms).Run();
}

RecoveryResult ClearLinkedLeftovers(const Plan& plan, Disk& disk) {
  RecoveryResult result;
  for (const std::string& root : plan.linked_roots) {
    const std::string rollback = RollbackFolder(plan, root);
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(rollback, nullptr, &error)) {
      case Presence::kAbsent:
        continue;
      case Presence::kUnknown:
        runlog::Write("can't tell what " + rollback + " holds: the journal stays, and nothing is started");
        result.undo_failures.push_back({rollback, error});
        result.what = Recovered::kUndoUnfinished;
        return result;
      case Presence::kFile:
        disk.Delete(rollback.substr(0, rollback.size() - 1));  // a stray file of our folder's name
        break;
      default:
        disk.DeleteTree(rollback);  // the planner refuses a rollback folder that is a link
        break;
    }
    if (platform::Probe(rollback) != Presence::kAbsent) {
      result.failures.push_back({rollback, ERROR_DIR_NOT_EMPTY, "what an earlier update left there can't be removed"});
      result.what = Recovered::kLeftoversStay;
      return result;
    }
  }
  return result;
}

}  // namespace update
