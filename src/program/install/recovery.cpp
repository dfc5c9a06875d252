#include "program/install/recovery.h"

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/commit_mark.h"
#include "program/install/flush.h"
#include "program/install/journal.h"
#include "program/install/links.h"
#include "program/install/planner.h"
#include "program/install/rollback_folder.h"
#include "program/install/staging_mark.h"
#include "program/install/undo.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

constexpr char kStagingNotWhole[] = "the staging folder no longer holds the whole interrupted update";
constexpr char kStagingNotFlushed[] = "the interrupted update's files may not have reached the disk whole";

// One run's recovery: the state its parts share.
class Recovery {
 public:
  Recovery(const Plan& run_folders, Disk& disk, DWORD undo_budget_ms, InstallReport* report)
      : run_folders_(run_folders), disk_(disk), undo_budget_ms_(undo_budget_ms), report_(*report),
        rollback_(RollbackFolder(run_folders, "")) {}

  Verdict Run();

 private:
  Verdict CantTell(const Failure& failure);
  Verdict FinishCommitted();
  Verdict UndoInterrupted(const Plan& interrupted);
  Verdict RestoreBackups();
  // The one undo, within the caller's BusyWait; false when something could
  // not be put back or told.
  bool UndoPlan(const Plan& plan);
  // `verdict`, after an undo that put everything back that it could, unless
  // a backup was not put back, for good: that keeps this run from
  // installing, and the box says why.
  Verdict UnlessNotAllRestored(Verdict verdict) const {
    if (!not_all_restored_) return verdict;
    return Verdict::Stop(InstallStatus::kRolledBack, "a backup could not be put back: its way back passes a link");
  }

  const Plan& run_folders_;
  Disk& disk_;
  const DWORD undo_budget_ms_;
  InstallReport& report_;
  const std::string rollback_;
  bool not_all_restored_ = false;
};

Verdict Recovery::CantTell(const Failure& failure) {
  runlog::Write("can't tell what " + failure.path + " holds: the journal stays, and nothing is started");
  report_.undo_failures.push_back(failure);
  return Verdict::Stop(InstallStatus::kUndoIncomplete, "what an earlier run left can't be told");
}

Verdict Recovery::Run() {
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(rollback_, nullptr, &error)) {
    case Presence::kAbsent:
      return Verdict::GoOn();
    case Presence::kFolder:
      break;
    case Presence::kLink:
      report_.failures.push_back({rollback_, ERROR_CANT_ACCESS_FILE, kLinkReason});
      return Verdict::Stop(InstallStatus::kRolledBack, "the rollback folder is a link");
    case Presence::kFile:
      RemoveRollbackFolder(disk_, run_folders_, "");  // a stray file of our folder's name
      return Verdict::GoOn();
    case Presence::kUnknown:
      return CantTell({rollback_, error});
  }

  const StoredRead mark = ReadCommitMark(run_folders_);
  switch (mark.state) {
    case Stored::kCantTell:
      return CantTell(mark.cant_tell);
    case Stored::kWhole:
      return FinishCommitted();
    case Stored::kDamaged:  // torn: the run died while committing, before anything depended on it
    case Stored::kAbsent:
      break;
  }

  Plan interrupted = run_folders_;
  const StoredRead journal = ReadJournal(true, &interrupted);
  switch (journal.state) {
    case Stored::kCantTell:
      return CantTell(journal.cant_tell);
    case Stored::kWhole:
      return UndoInterrupted(interrupted);
    case Stored::kDamaged:
      return RestoreBackups();
    case Stored::kAbsent:
      break;
  }
  // No journal at all: what is left (an unfinished draft, discarded files, the
  // backup of a running updater that replaced itself) is no longer needed.
  RemoveRollbackFolder(disk_, run_folders_, "");
  return Verdict::GoOn();
}

Verdict Recovery::FinishCommitted() {
  report_.recovered = true;
  if (TidyCommitted(run_folders_, disk_)) return Verdict::GoOn();
  // What is left holds nothing but that update's and the version it
  // replaced: it never stops this run, whose names avoid it. Only a journal
  // or commit mark still there would be taken for this run's.
  bool marks_gone = true;
  for (const char* name : {kJournalName, kJournalCopyName, kCommitMarkName})
    marks_gone = marks_gone && platform::Probe(rollback_ + name) == Presence::kAbsent;
  if (marks_gone) return Verdict::GoOn();
  report_.failures.push_back(
      {rollback_, ERROR_DIR_NOT_EMPTY, "what the previous update left there could not all be removed yet"});
  return Verdict::Stop(InstallStatus::kRolledBack, "the previous update's journal can't be removed yet");
}

bool Recovery::UndoPlan(const Plan& plan) {
  const UndoOfPlan undone = Undo(plan, disk_, &report_);
  not_all_restored_ = not_all_restored_ || !undone.not_restored.empty();
  report_.failures.insert(report_.failures.end(), undone.not_restored.begin(), undone.not_restored.end());
  return undone.finished;
}

Verdict Recovery::UndoInterrupted(const Plan& interrupted) {
  report_.recovered = true;
  runlog::Write("an interrupted install was found: putting the previous version back");
  {
    const BusyWait wait(disk_, undo_budget_ms_);
    if (!UndoPlan(interrupted))
      return Verdict::Stop(InstallStatus::kUndoIncomplete, "the interrupted install could not be undone yet");
  }
  // The staging folder that update came from, which its files went back to:
  // marked before the journal goes, so that no later run installs part of
  // it, however it is cleaned. Another run's (another account's TEMP) is
  // marked all the same, and this run's own never is for it.
  const std::string& staging = interrupted.staging;
  const bool own = platform::SameName(staging, run_folders_.staging);
  if (!own) runlog::Write("the interrupted install came from the staging folder " + staging + ", not this run's");
  // Files the journal doesn't mark flushed may read back as zeros after a
  // power cut, with their size and time: as they are, never installed.
  const bool flushed = AllPlacedFlushed(interrupted);
  StagingMark mark = MarkOfPlan(interrupted);
  mark.whole_when_all_there = flushed;
  const bool marked = WriteStagingMark(disk_, run_folders_, staging, mark);
  const std::string missing = FirstNotStaged(interrupted);
  const Verdict not_whole =
      Verdict::Stop(InstallStatus::kStagingIncomplete, flushed ? kStagingNotWhole : kStagingNotFlushed);
  if (missing.empty() && flushed) {
    // Whole again: the journal's task handed to the mark.
    RemoveRollbackFolders(interrupted, disk_);
    return UnlessNotAllRestored(Verdict::GoOn());
  }
  runlog::Write(flushed ? "the staging folder no longer holds " + missing + " as planned"
                        : std::string("the interrupted install's journal does not say its files reached the disk"));
  runlog::Write("the staging folder is left as it is until the update is staged again");
  // A staging folder gone altogether holds nothing to install in part.
  if (!marked && platform::Probe(staging) != Presence::kAbsent) return UnlessNotAllRestored(not_whole);
  const bool gone = RemoveRollbackFolders(interrupted, disk_);
  return UnlessNotAllRestored(own || !gone ? not_whole : Verdict::GoOn());
}

Verdict Recovery::RestoreBackups() {
  report_.recovered = true;
  runlog::Write("the journal of an interrupted install can't be read: putting back what the backups hold");
  const std::vector<std::string> linked = FindLinkedRollbackRoots(run_folders_);
  const Verdict nothing_installed =
      Verdict::Stop(InstallStatus::kStagingIncomplete, "nothing tells which staged files the interrupted update had");
  {
    const BusyWait wait(disk_, undo_budget_ms_);
    for (const Plan& plan : PlansOfBackups(run_folders_, linked)) UndoPlan(plan);
    if (Failure failure = MakeSwappedFoldersAgain(disk_, run_folders_, linked); failure.failed())
      report_.undo_failures.push_back(std::move(failure));
    // The update's new manifest, placed or not, is never put in place by itself later.
    const std::string new_manifest = StagedPath(run_folders_, ManifestEntry());
    if (platform::Probe(new_manifest) == Presence::kFile) {
      UnrecordedLinks links(run_folders_);
      Failure failure = Discard(disk_, links, run_folders_, "", new_manifest, 0, "the update's new manifest");
      if (failure.failed()) report_.undo_failures.push_back(std::move(failure));
    }
  }
  if (!report_.undo_failures.empty())
    return Verdict::Stop(InstallStatus::kUndoIncomplete, "the backups could not all be put back yet");
  // Nothing tells which staged files belong to that update: the staging
  // folder as it is now is never installed.
  if (!WriteStagingMark(disk_, run_folders_, run_folders_.staging, MarkOfStagingFolder(run_folders_.staging)))
    return UnlessNotAllRestored(nothing_installed);
  KeepUnreadableJournal(disk_, run_folders_, ParentOf(run_folders_.staging) + kUnreadableJournalName);
  Plan found = run_folders_;
  found.linked_roots = linked;
  RemoveRollbackFolders(found, disk_);
  runlog::Write("nothing is installed by this run: only a staging folder that brings something new will be");
  return UnlessNotAllRestored(nothing_installed);
}

}  // namespace

Verdict Recover(const Plan& run_folders, Disk& disk, DWORD undo_budget_ms, InstallReport* report) {
  return Recovery(run_folders, disk, undo_budget_ms, report).Run();
}

Verdict ClearLinkedLeftovers(const Plan& plan, Disk& disk, InstallReport* report) {
  for (const std::string& root : plan.linked_roots) {
    const std::string rollback = RollbackFolder(plan, root);
    const Failure failure = RemoveRollbackFolder(disk, plan, root);
    if (!failure.failed()) continue;
    if (platform::Probe(rollback) == Presence::kUnknown) {
      runlog::Write("can't tell what " + rollback + " holds: the journal stays, and nothing is started");
      report->undo_failures.push_back({rollback, failure.error});
      return Verdict::Stop(InstallStatus::kUndoIncomplete, "what an earlier run left can't be told");
    }
    // Never in this run's way: its names avoid what is left.
    runlog::Write("what an earlier update left in " + rollback + " can't all be removed yet (" +
                  platform::SystemErrorMessage(failure.error) + "): a later run tries again");
  }
  return Verdict::GoOn();
}

}  // namespace update
