// The install's driver: the phases in order, each handing up what happened;
// the status is set here alone, and what it means for the run is outcome.cpp's.
//   1. recover: what an interrupted run left (recovery.h), with the
//      application closed first, then whether the staging folder may be
//      installed from (staging_mark.h);
//   2. plan: the whole staging folder read and matched (planner.h);
//   3. prepare, while the application still runs, as none of it changes the
//      install folder: every staged file a step will place flushed to the
//      disk (flush.h), the extras of swaps given their second names
//      (swap_step.h: LinkExtras), then the plan written to the journal
//      (journal.h); across volumes, every staged file copied into a rollback
//      folder on its target's volume, with write-through, the second names
//      made there, and the journal written again with what the copies'
//      volume kept of their times;
//   4. apply: the application closed, the plan checked against the disk
//      and made again where something it saw changed (close_check.h), then
//      one step per entry (steps.h), the manifest's last;
//   5. commit: running copies looked for once more, then, where the file
//      system needs it, the changed folders flushed (flush.h), and the commit
//      mark written and flushed (commit_mark.h); from then on the update counts
//      as installed, and only then may anything depend on it;
//   6. tidy: now, or (tidy_later) once the application has been started
//      again (FinishTidying).
// A failure of the prepare, the apply or the commit is undone from one
// place (UndoThisRun).
#include "program/install/install.h"

#include <windows.h>

#include <algorithm>
#include <future>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "program/install/close_check.h"
#include "program/install/commit_mark.h"
#include "program/install/disk.h"
#include "program/install/flush.h"
#include "program/install/holders.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/recovery.h"
#include "program/install/rollback_folder.h"
#include "program/install/staging_mark.h"
#include "program/install/steps.h"
#include "program/install/swap_step.h"
#include "program/install/undo.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

// What one apply came to, and what failed (kFailed, kOtherVolume).
struct Applied {
  enum Kind {
    kDone,
    kFailed,
    kOtherVolume,  // renaming met another volume: the install must copy
    kNotClosed,    // a copy of the application could not be closed: nothing was changed
    kStagingGone,  // once it was closed, a staged file was gone: nothing was changed
  };
  Kind kind = kDone;
  Failure failure;
};

class Driver {
 public:
  Driver(const std::string& staging, const std::string& install, const InstallOptions& options)
      : options_(options),
        disk_(options.faults, DeleteLogging::kQuiet),
        recovery_disk_(options.faults, DeleteLogging::kLogged) {
    plan_.staging = staging;
    plan_.install = install;
  }

  InstallReport Run() {
    report_.status = Install();
    NameHolders();
    return std::move(report_);
  }

 private:
  InstallStatus Install();
  // Whether recovery lets this run go on; else the status it stops with.
  bool GoesOn(const Verdict& verdict, InstallStatus* status) const {
    if (verdict.go_on) return true;
    runlog::Write("nothing installed after recovery: " + verdict.because);
    *status = verdict.status;
    return false;
  }
  // Names this run's backup folder, and where `copies` its copies' folder,
  // free in every rollback folder of the install; false, with the failure
  // reported, where none can be told free.
  bool FreeNamesChosen(bool copies);
  // Running copies looked for once more, the commit mark written, and unless
  // it waits for later, the tidy.
  InstallStatus Commit();
  // Prepares, closes the application, checks the plan, then does the steps in order.
  Applied Apply();
  // The rollback folder and the journal made; across volumes the copies.
  Failure Prepare();
  // The marked extras given their second names (swap_step.h), and the
  // journal written again with them.
  Failure ExtrasLinked();
  // Across volumes: the staged files copied onto their targets' volume,
  // but those `before` (a plan made earlier) had copied as they still are.
  Failure CopyIn(const Plan* before = nullptr);
  // Once the application is closed: the plan checked against the disk, and
  // made again, with its journal, where something it saw changed; `open`,
  // where the plan swaps a folder, the look at what is open, made meanwhile.
  Applied PlanHeldAtTheClose(std::future<platform::OpenFiles>* open);
  // A swap needs to know what is open below its folder, and that look needs
  // the application closed: it runs beside what follows, once nothing of
  // ours is open in the install folder.
  void LookAtWhatIsOpen(std::future<platform::OpenFiles>* open) const;
  // What the progress counts: the entries put in place of their own.
  size_t PlacedOnTheirOwn() const;
  // After the plan was made again: what of it `before` had not flushed as it
  // is now (a staged file written again), flushed before the journal says so.
  Failure FlushWhatChanged(const Plan& before);
  // Mid-apply, a step met its entry's place changed (steps.h): the entry as
  // it is now goes into the journal before the step goes on.
  Failure Replanned(size_t index, const Entry& now);
  // Closes every running copy of the application now (InstallOptions); false when one stays.
  bool CloseApplication() const { return !options_.close_application || options_.close_application(); }
  void BeforeFirstChange() {
    if (!before_first_change_called_ && options_.before_first_change) options_.before_first_change();
    before_first_change_called_ = true;
  }
  // Closes it once, before the install folder's first change: recovery's, or
  // the first step's (an apply begun afresh by copying finds it closed).
  bool CloseApplicationOnce() { return closed_ || (closed_ = CloseApplication()); }
  // Undoes this run's apply; false, with what could not be put back in the
  // report, when the undo could not finish (the journal then stays).
  bool UndoThisRun();
  // Who holds the files and folders that were busy when the run ended for them.
  void NameHolders();

  const InstallOptions& options_;
  InstallReport report_;
  Disk disk_;
  Disk recovery_disk_;  // logs what it deletes
  Plan plan_;
  bool closed_ = false;
  bool before_first_change_called_ = false;
  bool changed_ = false;  // a step has begun: the undo has the install folder to put back
};

InstallStatus Driver::Install() {
  // 1. recover, the application closed first
  InstallStatus status = InstallStatus::kNothingStaged;
  if (platform::Probe(RollbackFolder(plan_, "")) != Presence::kAbsent) {
    BeforeFirstChange();
    if (!CloseApplicationOnce()) return InstallStatus::kApplicationRunning;  // nothing was changed
  }
  if (!GoesOn(Recover(plan_, recovery_disk_, options_.undo_busy_wait_ms, &report_), &status)) return status;
  if (TakeForwardedMarks(recovery_disk_, plan_)) {
    runlog::Write("the mark of this run's staging folder can't be put beside it yet: nothing is installed");
    return InstallStatus::kStagingIncomplete;
  }
  if (!StagingTrusted(disk_, plan_.staging)) return InstallStatus::kStagingIncomplete;

  // 2. plan
  MakePlan(&plan_, &report_.failures);
  if (!report_.failures.empty()) return InstallStatus::kRolledBack;  // nothing was changed
  if (!GoesOn(ClearLinkedLeftovers(plan_, recovery_disk_, &report_), &status)) return status;
  if (PlacedOnTheirOwn() == 0) {
    TidySteps(plan_, disk_);  // empty folders
    return InstallStatus::kNothingStaged;
  }

  // 3. prepare, 4. apply: across volumes, where the volumes can be told
  // apart, the copies are made before the application is closed too.
  const BusyWait wait(disk_, options_.apply_busy_wait_ms);
  if (!FreeNamesChosen(StagedOnAnotherVolume(plan_))) return InstallStatus::kRolledBack;  // nothing was changed
  Applied applied = Apply();
  if (applied.kind == Applied::kOtherVolume) {
    // A target is on another volume after all: everything put back, then copied and renamed there.
    if (!UndoThisRun()) {
      report_.failures.push_back(applied.failure);
      return InstallStatus::kUndoIncomplete;
    }
    report_.CountApplyAfresh();
    if (!FreeNamesChosen(true)) return InstallStatus::kRolledBack;  // everything was put back
    applied = Apply();
  }
  if (applied.kind == Applied::kNotClosed)
    return UndoThisRun() ? InstallStatus::kApplicationRunning : InstallStatus::kUndoIncomplete;
  // Nothing changed; the staging folder is marked, so that no later run installs the part left.
  if (applied.kind == Applied::kStagingGone)
    return UndoThisRun() ? InstallStatus::kStagingIncomplete : InstallStatus::kUndoIncomplete;
  if (applied.kind != Applied::kDone) {
    report_.failures.push_back(applied.failure);
    return UndoThisRun() ? InstallStatus::kRolledBack : InstallStatus::kUndoIncomplete;
  }

  // 5. commit, 6. tidy
  return Commit();
}

InstallStatus Driver::Commit() {
  // From here on the update counts as installed, even after a crash.
  // Flushed before the application starts or a backup goes.
  const long long commit = runlog::Counter();
  if (!CloseApplication()) return UndoThisRun() ? InstallStatus::kApplicationRunning : InstallStatus::kUndoIncomplete;
  Failure failure = FlushChangedFolders(plan_, disk_);
  if (!failure.failed()) failure = WriteCommitMark(disk_, plan_);
  if (failure.failed()) {
    report_.failures.push_back(failure);
    return UndoThisRun() ? InstallStatus::kRolledBack : InstallStatus::kUndoIncomplete;
  }
  ForgetStagingMark(disk_, plan_.staging);
  runlog::Write("committed (running copies looked for, the mark written): " + runlog::MsSince(commit));
  if (options_.progress) options_.progress->Committed();
  if (!options_.tidy_later) Tidy(plan_, disk_);
  return InstallStatus::kInstalled;
}

bool Driver::FreeNamesChosen(bool copies) {
  Failure failure;
  if (plan_.backup.empty()) failure = FreeBackupName(plan_, &plan_.backup);
  if (!failure.failed() && copies) failure = FreeCopiesName(plan_, &plan_.copies);
  if (!failure.failed()) return true;
  report_.failures.push_back(failure);
  return false;
}

Applied Driver::Apply() {
  if (Failure failure = Prepare(); failure.failed()) return {Applied::kFailed, failure};
  if (!CloseApplicationOnce()) return {Applied::kNotClosed, {}};
  long long phase = runlog::Counter();
  std::future<platform::OpenFiles> open;
  const Applied checked = PlanHeldAtTheClose(&open);
  runlog::Write("the plan checked at the close: " + runlog::MsSince(phase));
  if (checked.kind != Applied::kDone) return checked;
  changed_ = true;
  phase = runlog::Counter();
  Pass pass(plan_, disk_, &report_, options_.progress,
              [this](size_t index, const Entry& now) { return Replanned(index, now); });
  if (open.valid()) pass.UseOpenFiles(open.get());
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    Failure failure = pass.Do(i);
    if (!failure.failed()) continue;
    const bool other_volume = failure.error == ERROR_NOT_SAME_DEVICE && !plan_.CopiesAcrossVolumes();
    return {other_volume ? Applied::kOtherVolume : Applied::kFailed, failure};
  }
  runlog::Write("the steps done: " + runlog::MsSince(phase));
  return {};
}

size_t Driver::PlacedOnTheirOwn() const {
  size_t placed = 0;
  for (size_t i = 0; i < plan_.entries.size(); ++i) placed += PlacedOnItsOwn(plan_, i) ? 1 : 0;
  return placed;
}

Failure Driver::Prepare() {
  report_.across_volumes = plan_.CopiesAcrossVolumes();
  std::uint64_t bytes = 0;
  if (plan_.CopiesAcrossVolumes())
    for (const Entry& e : plan_.entries) bytes += IsStagedFile(e.kind) ? e.size : 0;
  if (options_.progress) options_.progress->Plan(PlacedOnTheirOwn(), bytes);
  if (Failure failure = FlushPlaced(&plan_, disk_); failure.failed()) return failure;
  std::string file_system;  // asked now, while the application still runs (Disk keeps it)
  disk_.FileSystemNameOf(plan_.install, &file_system);
  const std::string rollback = RollbackFolder(plan_, "");
  BeforeFirstChange();
  if (const DWORD error = disk_.MakeFolder(rollback); error != ERROR_SUCCESS) return {rollback, error};
  const bool link = !plan_.CopiesAcrossVolumes() && MarkExtrasToLink(&plan_);
  if (Failure failure = WriteJournal(disk_, plan_); failure.failed()) return failure;
  if (!plan_.CopiesAcrossVolumes()) return link ? ExtrasLinked() : Failure();
  if (Failure failure = CopyIn(); failure.failed()) return failure;
  const bool link_copies = MarkExtrasToLink(&plan_);
  if (Failure failure = WriteJournal(disk_, plan_); failure.failed()) return failure;
  return link_copies ? ExtrasLinked() : Failure();
}

Failure Driver::ExtrasLinked() {
  LinkExtras(&plan_, disk_);
  return WriteJournal(disk_, plan_);
}

// Across volumes: every staged file copied onto its target's volume, and
// the time each copy holds there recorded, to know our copies by.
Failure Driver::CopyIn(const Plan* before) {
  const std::string copies = RollbackFolder(plan_, "") + plan_.copies + "\\";
  const DWORD error = disk_.MakeFolder(copies);
  if (error != ERROR_SUCCESS) return {copies, error};
  // What an earlier plan copied, where this one copies it too.
  std::unordered_map<std::string, std::string> copied;  // path to where its copy is
  std::unordered_map<std::string, const Entry*> copied_as;
  if (before)
    for (const Entry& e : before->entries)
      if (IsStagedFile(e.kind) && e.placed_time != 0) {
        copied[e.path] = SourcePath(*before, e);
        copied_as[e.path] = &e;
      }
  Pass pass(plan_, disk_, &report_, options_.progress);
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    Entry& entry = plan_.entries[i];
    const auto was = copied_as.find(entry.path);
    if (was != copied_as.end() && IsStagedFile(entry.kind) && was->second->size == entry.size &&
        was->second->write_time == entry.write_time && copied[entry.path] == SourcePath(plan_, entry)) {
      entry.placed_time = was->second->placed_time;  // copied as it still is
      continue;
    }
    // A copy of what the staged file was before it changed goes first.
    if (was != copied_as.end() && copied[entry.path] == SourcePath(plan_, entry))
      disk_.Delete(SourcePath(plan_, entry));
    std::uint64_t placed_time = 0;
    Failure failure = pass.CopyIn(i, &placed_time);
    if (failure.failed()) return failure;
    if (placed_time != 0) entry.placed_time = placed_time;
  }
  return {};
}

void Driver::LookAtWhatIsOpen(std::future<platform::OpenFiles>* open) const {
  const auto swaps = [](const Entry& e) { return TraitsOf(e.kind).Is(kGoesAsideWhole); };
  if (open->valid() || std::none_of(plan_.entries.begin(), plan_.entries.end(), swaps)) return;
  *open = std::async(std::launch::async, [] { return platform::LookForOpenFiles(kHoldersLookMs); });
}

Applied Driver::PlanHeldAtTheClose(std::future<platform::OpenFiles>* open) {
  std::string what;
  std::string file_system;  // asked before the close (Prepare): known already
  disk_.FileSystemNameOf(plan_.install, &file_system);
  AtTheClose verdict = CheckInstallFolderAtTheClose(plan_, KeepsFolderTimes(file_system), &what);
  if (verdict == AtTheClose::kHolds) {
    LookAtWhatIsOpen(open);
    verdict = CheckStagedFilesAtTheClose(plan_, &what);
  }
  switch (verdict) {
    case AtTheClose::kHolds:
      return {};
    case AtTheClose::kStagingNotWhole:
      runlog::Write("once Orbelin was closed, the staging folder no longer held " + what +
                    " as planned: nothing is installed");
      return {Applied::kStagingGone, {}};
    case AtTheClose::kChanged:
      break;
  }
  runlog::Write("once Orbelin was closed, " + what + " was no longer as planned: the update is planned again");
  // Made again, the plan carries its extras over: the second names go first, so that it sees none.
  UnlinkExtras(&plan_, disk_);
  Plan fresh;
  fresh.install = plan_.install;
  fresh.staging = plan_.staging;
  fresh.backup = plan_.backup;
  fresh.copies = plan_.copies;
  std::vector<Failure> failures;
  MakePlan(&fresh, &failures);
  if (!failures.empty()) return {Applied::kFailed, failures.front()};
  Verdict cleared = ClearLinkedLeftovers(fresh, recovery_disk_, &report_);
  if (!cleared.go_on) {
    return {Applied::kFailed, report_.undo_failures.empty() ? Failure(RollbackFolder(fresh, ""), ERROR_CANT_ACCESS_FILE)
                                                            : report_.undo_failures.back()};
  }
  const Plan before = std::move(plan_);
  plan_ = std::move(fresh);
  if (options_.progress) options_.progress->Plan(PlacedOnTheirOwn(), 0);
  Failure failure = FlushWhatChanged(before);
  if (!failure.failed() && plan_.CopiesAcrossVolumes()) failure = CopyIn(&before);
  if (!failure.failed()) failure = WriteJournal(disk_, plan_);
  if (failure.failed()) return {Applied::kFailed, failure};
  LookAtWhatIsOpen(open);
  return {};
}

Failure Driver::FlushWhatChanged(const Plan& before) {
  std::unordered_map<std::string, const Entry*> flushed;
  for (const Entry& e : before.entries)
    if (e.flushed) flushed[e.path] = &e;
  std::vector<size_t> unflushed;
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    Entry& entry = plan_.entries[i];
    const auto was = flushed.find(entry.path);
    entry.flushed = was != flushed.end() && was->second->kind == entry.kind && was->second->size == entry.size &&
                    was->second->write_time == entry.write_time;
    if (!entry.flushed) unflushed.push_back(i);
  }
  return FlushPlaced(&plan_, disk_, unflushed);
}

Failure Driver::Replanned(size_t index, const Entry& now) {
  plan_.entries[index] = now;
  return WriteJournal(disk_, plan_);
}

bool Driver::UndoThisRun() {
  // Before the first step the install folder is as it was (and the
  // application may still run in it): only the rollback folder goes.
  if (changed_) {
    const BusyWait wait(disk_, options_.undo_busy_wait_ms);
    const UndoOfPlan undone = Undo(plan_, disk_, &report_);
    report_.failures.insert(report_.failures.end(), undone.not_restored.begin(), undone.not_restored.end());
    if (!undone.finished) return false;
  } else {
    UnlinkExtras(&plan_, disk_);
  }
  // The undo discards what of the update can't go back to its staging spot
  // (something else came into its folder meanwhile): the staging folder then
  // holds part of the update, which no later run may install.
  const std::string missing = FirstNotStaged(plan_);
  if (!missing.empty()) {
    runlog::Write("the staging folder no longer holds " + missing + " as planned: it is left as it is until the update is staged again");
    WriteStagingMark(disk_, plan_, plan_.staging, MarkOfPlan(plan_));
  }
  RemoveRollbackFolders(plan_, disk_);
  return true;
}

// Sharing and lock violations are a holder's; access denied may be too
// (a scanner), but also a right missing: named only where a holder is found.
void Driver::NameHolders() {
  std::vector<Failure*> busy;
  for (std::vector<Failure>* failures : {&report_.failures, &report_.undo_failures})
    for (Failure& f : *failures)
      if (IsBusyError(f.error) && !f.holders) busy.push_back(&f);
  std::vector<std::string> unseen;
  std::vector<Failure*> unseen_failures;
  for (Failure* f : busy) {
    const platform::PathHolders* seen = disk_.HoldersSeen(f->path);
    if (!seen) seen = recovery_disk_.HoldersSeen(f->path);
    if (seen) {
      f->holders = *seen;
    } else {
      unseen.push_back(f->path);
      unseen_failures.push_back(f);
    }
  }
  if (!unseen.empty()) {
    const std::vector<platform::PathHolders> looked = LookAtHolders(unseen, disk_.HoldersLookMs());
    for (size_t i = 0; i < looked.size() && i < unseen_failures.size(); ++i) unseen_failures[i]->holders = looked[i];
  }
  for (Failure* f : busy)
    if (f->error == ERROR_ACCESS_DENIED && f->holders && f->holders->named.empty()) f->holders.reset();
}

}  // namespace

InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options) {
  return Driver(platform::FullPath(staging_folder), platform::FullPath(install_folder), options).Run();
}

bool FinishTidying(const std::string& staging_folder, const std::string& install_folder) {
  Plan run_folders;
  run_folders.staging = platform::FullPath(staging_folder);
  run_folders.install = platform::FullPath(install_folder);
  Disk disk(nullptr, DeleteLogging::kQuiet);
  switch (ReadCommitMark(run_folders).state) {
    case Stored::kWhole:
      return TidyCommitted(run_folders, disk);
    case Stored::kAbsent:
      return RollbackFolderGone(run_folders);  // nothing left to tidy
    default:
      return false;
  }
}

bool InstallInFlight(const std::string& install_folder) {
  Plan run_folders;
  run_folders.install = platform::FullPath(install_folder);
  const std::string rollback = RollbackFolder(run_folders, "");
  for (const char* name : {kJournalName, kJournalCopyName})
    if (platform::Probe(rollback + name) != Presence::kAbsent) return true;
  return false;
}

std::string LockFilePath(const std::string& install_folder) {
  return platform::FullPath(install_folder) + kLockFileName;
}

}  // namespace update
