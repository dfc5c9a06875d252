// The install's driver: the phases in order, each handing up what happened;
// the status is set here alone, and what it means for the run is outcome.cpp's.
//   1. recover: what an interrupted run left (recovery.h), then whether the
//      staging folder may be installed from (staging_mark.h);
//   2. plan: the whole staging folder read and matched (planner.h);
//   3. apply: the plan written to the journal before the first change
//      (journal.h); across volumes, every staged file then copied into a
//      rollback folder on its target's volume, with write-through, and the
//      journal written again with what the copies' volume kept of their
//      times; then one step per entry (steps.h), the manifest swap last.
//      Running copies of the application are closed again right before the
//      first change and right before the commit;
//   4. commit: the commit mark written and flushed (commit_mark.h); from then
//      on the update counts as installed, and only then may anything depend
//      on it;
//   5. tidy: now, or (tidy_later) once the application has been started
//      again (FinishTidying).
// A failure of the apply or the commit is undone from one place (Undone).
#include "program/install/install.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/open_files.h"
#include "platform/text.h"
#include "program/install/commit_mark.h"
#include "program/install/disk.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/recovery.h"
#include "program/install/staging_mark.h"
#include "program/install/steps.h"
#include "program/install/undo.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

// How long the look at what other processes hold open may take: about 15 ms
// under Wine with a few processes, more on a busy desktop.
constexpr DWORD kOpenFilesLookMs = 2000;

// A name in `folder` that nothing has yet: `base`, or `base` with a number.
std::string FreeName(const std::string& folder, const std::string& base) {
  std::string name = base;
  for (int n = 2; platform::Probe(folder + name) != Presence::kAbsent && n < 1000; ++n)
    name = base + "." + std::to_string(n);
  return name;
}

// What one apply came to.
enum class Applied {
  kDone,
  kFailed,
  kOtherVolume,  // renaming met another volume: the install must copy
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
    report_.entries_moved = applied_.entries_moved;
    report_.files_replaced = applied_.files_replaced;
    report_.folders_swapped = applied_.folders_swapped;
    report_.folders_carried = applied_.folders_carried;
    report_.extras_carried = applied_.extras_carried;
    report_.foreign_kept += applied_.foreign_kept;
    report_.bytes_copied = applied_.bytes_copied;
    report_.manifest_swapped = applied_.manifest_swapped;
    return std::move(report_);
  }

 private:
  InstallStatus Install();
  // What recovery found, for the report; true when this run may go on to install.
  bool Recovered(RecoveryResult result, InstallStatus* status);
  Applied Apply(size_t placed, Failure* failure);
  Failure CopyIn(Steps& steps);
  void RefuseSwapsOfOpenFolders();
  bool ApplicationClosed() const {
    return !options_.ensure_application_closed || options_.ensure_application_closed();
  }
  // Undoes this run's apply; false, with what could not be put back in the
  // report, when the undo could not finish (the journal then stays).
  bool Undone();

  const InstallOptions& options_;
  InstallReport report_;
  Disk disk_;
  Disk recovery_disk_;  // logs what it deletes
  Plan plan_;
  StepReport applied_;  // of the apply, counted afresh when it starts again by copying
  std::vector<size_t> refused_swaps_;  // something below them is open in another process
};

InstallStatus Driver::Install() {
  // 1. recover
  InstallStatus status = InstallStatus::kNothingStaged;
  if (!Recovered(Recover(plan_, recovery_disk_, options_.undo_busy_wait_ms), &status)) return status;
  if (!StagingTrusted(disk_, plan_.staging)) return InstallStatus::kStagingIncomplete;

  // 2. plan
  MakePlan(&plan_, &report_.failures);
  if (!report_.failures.empty()) return InstallStatus::kRolledBack;  // nothing was changed
  if (!Recovered(ClearLinkedLeftovers(plan_, recovery_disk_), &status)) return status;
  size_t placed = 0;
  for (size_t i = 0; i < plan_.entries.size(); ++i) placed += Places(plan_, i) ? 1 : 0;
  if (placed == 0) {
    Steps steps(plan_, disk_, &applied_);
    for (size_t i = plan_.entries.size(); i-- > 0;) steps.Tidy(i);  // empty folders
    return InstallStatus::kNothingStaged;
  }
  if (!ApplicationClosed()) return InstallStatus::kApplicationRunning;

  // 3. apply
  RefuseSwapsOfOpenFolders();
  const BusyWait wait(disk_, options_.apply_busy_wait_ms);
  const std::string rollback = RollbackFolder(plan_, "");
  plan_.backup = FreeName(rollback, kBackupFolderBase);
  Failure failure;
  Applied applied = Apply(placed, &failure);
  if (applied == Applied::kOtherVolume) {
    // A target is on another volume after all: everything put back, then copied and renamed there.
    if (!Undone()) {
      report_.failures.push_back(failure);
      return InstallStatus::kUndoIncomplete;
    }
    applied_ = {};
    plan_.copies = FreeName(rollback, kCopiesFolderBase);
    applied = Apply(placed, &failure);
  }
  if (applied != Applied::kDone) {
    report_.failures.push_back(failure);
    return Undone() ? InstallStatus::kRolledBack : InstallStatus::kUndoIncomplete;
  }
  if (!ApplicationClosed()) return Undone() ? InstallStatus::kApplicationRunning : InstallStatus::kUndoIncomplete;

  // 4. commit: from here on the update counts as installed, even after a
  // crash. Flushed before the application starts or a backup goes.
  const DWORD error = WriteCommitMark(disk_, plan_);
  if (error != ERROR_SUCCESS) {
    report_.failures.push_back({rollback + kCommitMarkName, error});
    return Undone() ? InstallStatus::kRolledBack : InstallStatus::kUndoIncomplete;
  }
  ForgetStagingMark(disk_, plan_.staging);
  if (options_.progress) options_.progress->Committed();

  // 5. tidy
  if (!options_.tidy_later) Tidy(plan_, disk_);
  return InstallStatus::kInstalled;
}

bool Driver::Recovered(RecoveryResult result, InstallStatus* status) {
  report_.recovered = report_.recovered || result.recovered;
  report_.foreign_kept += result.foreign_kept;
  for (Failure& f : result.failures) report_.failures.push_back(std::move(f));
  for (Failure& f : result.undo_failures) report_.undo_failures.push_back(std::move(f));
  switch (result.what) {
    case Recovered::kNothingLeft:
    case Recovered::kCommitFinished:
    case Recovered::kUndoneStagedWhole:
    case Recovered::kUndoneOtherStaging:
      return true;
    case Recovered::kUndoneStagingNotWhole:
    case Recovered::kBackupsRestored:
      *status = InstallStatus::kStagingIncomplete;
      return false;
    case Recovered::kNotAllRestored:
    case Recovered::kLeftoversStay:
    case Recovered::kRollbackFolderIsLink:
      *status = InstallStatus::kRolledBack;
      return false;
    case Recovered::kUndoUnfinished:
      *status = InstallStatus::kUndoIncomplete;
      return false;
  }
  return false;
}

Applied Driver::Apply(size_t placed, Failure* failure) {
  report_.across_volumes = plan_.CopiesAcrossVolumes();
  std::uint64_t bytes = 0;
  if (plan_.CopiesAcrossVolumes())
    for (const Entry& e : plan_.entries) bytes += e.kind == EntryKind::kFile ? e.size : 0;
  if (options_.progress) options_.progress->Plan(placed, bytes);
  const std::string rollback = RollbackFolder(plan_, "");
  DWORD error = disk_.MakeFolder(rollback);
  if (error != ERROR_SUCCESS) {
    *failure = {rollback, error};
    return Applied::kFailed;
  }
  if ((error = WriteJournal(disk_, plan_)) != ERROR_SUCCESS) {
    *failure = {rollback + kJournalName, error};
    return Applied::kFailed;
  }
  Steps steps(plan_, disk_, &applied_, options_.progress);
  if (plan_.CopiesAcrossVolumes()) {
    if ((*failure = CopyIn(steps)).failed()) return Applied::kFailed;
    if ((error = WriteJournal(disk_, plan_)) != ERROR_SUCCESS) {
      *failure = {rollback + kJournalName, error};
      return Applied::kFailed;
    }
  }
  for (const size_t i : refused_swaps_) steps.RefuseSwap(i);
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    *failure = steps.Do(i);
    if (!failure->failed()) continue;
    return failure->error == ERROR_NOT_SAME_DEVICE && !plan_.CopiesAcrossVolumes() ? Applied::kOtherVolume
                                                                                    : Applied::kFailed;
  }
  return Applied::kDone;
}

// Across volumes: every staged file copied onto its target's volume, and
// the time each copy holds there recorded, to know our copies by.
Failure Driver::CopyIn(Steps& steps) {
  const std::string copies = RollbackFolder(plan_, "") + plan_.copies + "\\";
  const DWORD error = disk_.MakeFolder(copies);
  if (error != ERROR_SUCCESS) return {copies, error};
  std::uint64_t new_manifest_time = 0;
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    std::uint64_t placed_time = 0;
    Failure failure = steps.CopyIn(i, &placed_time);
    if (failure.failed()) return failure;
    Entry& e = plan_.entries[i];
    if (e.kind != EntryKind::kFile) continue;
    e.placed_time = placed_time;
    if (platform::AsciiUpperCase(e.path) == platform::AsciiUpperCase(kNewManifestName)) new_manifest_time = placed_time;
  }
  // A staged new manifest reaches its place through its copy.
  for (Entry& e : plan_.entries)
    if (e.kind == EntryKind::kManifest && new_manifest_time != 0) e.placed_time = new_manifest_time;
  return {};
}

// Windows refuses to rename a folder while a file below it is open, and the
// swap then takes the file-by-file road; Wine renames it, and the open file
// would go aside with the folder. So, once the application is closed, one
// look at what is open (bounded: a look that can't finish refuses every
// swap) refuses the swaps of folders something is open in.
void Driver::RefuseSwapsOfOpenFolders() {
  std::vector<size_t> swaps;
  for (size_t i = 0; i < plan_.entries.size(); ++i)
    if (plan_.entries[i].kind == EntryKind::kSwappedFolder) swaps.push_back(i);
  if (swaps.empty()) return;
  const platform::OpenFiles open = platform::LookForOpenFiles(kOpenFilesLookMs);
  if (!open.complete) runlog::Write("what is open could not be told in time: no folder is swapped whole");
  for (const size_t i : swaps) {
    const std::string folder = TargetPath(plan_, plan_.entries[i]);
    if (!platform::AnyOpenAtOrBelow(open, folder)) continue;
    if (open.complete) runlog::Write("a file in " + folder + " is open: its files are installed one by one");
    refused_swaps_.push_back(i);
  }
}

bool Driver::Undone() {
  std::vector<Failure> left;
  {
    const BusyWait wait(disk_, options_.undo_busy_wait_ms);
    StepReport undone;
    left = Undo(plan_, disk_, &undone);
    report_.foreign_kept += undone.foreign_kept;
    for (Failure& f : undone.not_restored) report_.failures.push_back(std::move(f));
  }
  if (left.empty()) {
    RemoveRollbackFolders(plan_, disk_);
    return true;
  }
  report_.undo_failures = std::move(left);
  return false;
}

}  // namespace

InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options) {
  return Driver(platform::FullPath(staging_folder), platform::FullPath(install_folder), options).Run();
}

bool FinishTidying(const std::string& staging_folder, const std::string& install_folder) {
  Plan here;
  here.staging = platform::FullPath(staging_folder);
  here.install = platform::FullPath(install_folder);
  Disk disk(nullptr, DeleteLogging::kQuiet);
  Failure ignored;
  switch (ReadCommitMark(here, &ignored)) {
    case CommitState::kWhole:
      return TidyCommitted(here, disk);
    case CommitState::kNone:
      return platform::Probe(RollbackFolder(here, "")) == Presence::kAbsent;  // nothing left to tidy
    default:
      return false;
  }
}

}  // namespace update
