// The install's driver: recovery first, then the plan, the apply and the
// commit, in that order; every failure of the apply rolls back from one
// place (Fail).
//   1. plan: the whole staging folder read and matched (planner.h), and the
//      plan written to the journal's two copies, each flushed, before the
//      first change; across volumes, every staged file is then copied into a
//      rollback folder on its target's volume, with write-through, and the
//      journal written again with what the copies' volume kept of their times;
//   2. apply: one step per entry (steps.h), the manifest swap last; running
//      copies of the application are closed again right before the first
//      change and right before the commit;
//   3. commit: the commit mark is written and flushed; from then on the
//      update counts as installed, and only then may anything depend on it.
//      The tidying follows, now or (tidy_later) once the application has been
//      started again.
#include "program/install/install.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/open_files.h"
#include "platform/text.h"
#include "program/install/disk.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/recovery.h"
#include "program/install/rollback.h"
#include "program/install/steps.h"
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

class Transaction {
 public:
  Transaction(const std::string& staging, const std::string& install, const InstallOptions& options,
              InstallReport* report)
      : options_(options), report_(*report), disk_(options.faults) {
    plan_.staging = staging;
    plan_.install = install;
  }

  void Run();

 private:
  // kTryCopying: renaming met another volume, and everything was put back.
  enum class Outcome { kDone, kTryCopying };

  void RefuseSwapsOfOpenFolders();
  Outcome Apply(size_t placed);
  DWORD WriteJournal();
  DWORD CopyIn(Steps& steps, std::string* culprit);
  std::uint64_t StagedBytes() const;
  Outcome Fail(const std::string& path, DWORD error);
  bool RollBackHere() { return RollBack(plan_, disk_, report_, options_.undo_busy_wait_ms); }

  const InstallOptions& options_;
  InstallReport& report_;
  Disk disk_;
  Plan plan_;
  std::vector<size_t> refused_swaps_;  // something below them is open in another process
};

void Transaction::Run() {
  if (!Recover(plan_, disk_, report_, options_) || !StagingTrusted(plan_, disk_, report_)) return;
  MakePlan(&plan_, &report_.failures);
  if (!report_.failures.empty()) {
    report_.status = InstallStatus::kRolledBack;  // nothing was changed
    return;
  }
  if (!ClearLinkedLeftovers(plan_, disk_, report_, options_)) return;
  size_t placed = 0;
  for (const Entry& e : plan_.entries) placed += Steps::Places(e.kind) ? 1 : 0;
  Steps steps(plan_, disk_, report_, options_.progress);
  if (placed == 0) {
    for (size_t i = plan_.entries.size(); i-- > 0;) steps.Tidy(i);  // empty folders
    report_.status = InstallStatus::kNothingStaged;
    return;
  }
  if (options_.ensure_application_closed && !options_.ensure_application_closed()) {
    report_.status = InstallStatus::kApplicationRunning;
    return;
  }
  RefuseSwapsOfOpenFolders();
  disk_.SetBusyBudget(options_.apply_busy_wait_ms);
  const std::string rollback = RollbackFolder(plan_, "");
  plan_.backup = FreeName(rollback, kBackupFolderBase);
  if (Apply(placed) != Outcome::kTryCopying) return;
  // A target is on another volume after all: copy, then rename there.
  report_.failures.clear();
  report_.entries_moved = report_.files_replaced = 0;
  plan_.copies = FreeName(rollback, kCopiesFolderBase);
  Apply(placed);
}

Transaction::Outcome Transaction::Apply(size_t placed) {
  report_.across_volumes = plan_.CopiesAcrossVolumes();
  Steps steps(plan_, disk_, report_, options_.progress);
  if (options_.progress) options_.progress->Plan(placed, plan_.CopiesAcrossVolumes() ? StagedBytes() : 0);
  const std::string rollback = RollbackFolder(plan_, "");
  DWORD error = disk_.MakeFolder(rollback);
  if (error != ERROR_SUCCESS) return Fail(rollback, error);
  if ((error = WriteJournal()) != ERROR_SUCCESS) return Fail(rollback + kJournalName, error);

  std::string culprit;
  if (plan_.CopiesAcrossVolumes()) {
    if ((error = CopyIn(steps, &culprit)) != ERROR_SUCCESS) return Fail(culprit, error);
    if ((error = WriteJournal()) != ERROR_SUCCESS) return Fail(rollback + kJournalName, error);
  }
  for (const size_t i : refused_swaps_) steps.RefuseSwap(i);
  for (size_t i = 0; i < plan_.entries.size(); ++i) {
    error = steps.Do(i, &culprit);
    if (error == ERROR_NOT_SAME_DEVICE && !plan_.CopiesAcrossVolumes()) {
      if (RollBackHere()) return Outcome::kTryCopying;
      report_.failures.push_back({culprit, error});
      return Outcome::kDone;
    }
    if (error != ERROR_SUCCESS) return Fail(culprit, error);
  }

  if (options_.ensure_application_closed && !options_.ensure_application_closed()) {
    RollBackHere();
    if (report_.status == InstallStatus::kRolledBack) report_.status = InstallStatus::kApplicationRunning;
    return Outcome::kDone;
  }
  // The commit: from here on the update counts as installed, even after a
  // crash. Flushed before the application starts or a backup goes.
  error = disk_.WriteFlushed(rollback + kCommittedName, FormatCommitMark());
  if (error != ERROR_SUCCESS) return Fail(rollback + kCommittedName, error);
  report_.status = InstallStatus::kInstalled;
  ForgetStagingMark(plan_, disk_);
  if (options_.progress) options_.progress->Committed();
  if (!options_.tidy_later) Tidy(plan_, disk_, report_);
  return Outcome::kDone;
}

// The journal's two copies, each flushed: the second copy first, then the
// first through a draft, so that it is whole the moment it is there. Its
// arrival is the moment the install begins: a second copy alone is a draft.
DWORD Transaction::WriteJournal() {
  const std::string rollback = RollbackFolder(plan_, "");
  const std::string text = FormatJournal(plan_);
  DWORD error = disk_.WriteFlushed(rollback + kJournalCopyName, text);
  if (error == ERROR_SUCCESS) error = disk_.WriteFlushed(rollback + kDraftName, text);
  if (error == ERROR_SUCCESS)
    error = disk_.Rename(rollback + kDraftName, rollback + kJournalName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return error;
}

// Across volumes: every staged file copied onto its target's volume, and
// the time each copy holds there recorded, to know our copies by.
DWORD Transaction::CopyIn(Steps& steps, std::string* culprit) {
  const std::string copies = RollbackFolder(plan_, "") + plan_.copies + "\\";
  DWORD error = disk_.MakeFolder(copies);
  if (error != ERROR_SUCCESS) {
    *culprit = copies;
    return error;
  }
  std::uint64_t new_manifest_time = 0;
  for (Entry& e : plan_.entries) {
    std::uint64_t placed_time = 0;
    if ((error = steps.CopyIn(e, culprit, &placed_time)) != ERROR_SUCCESS) return error;
    if (e.kind != EntryKind::kFile && e.kind != EntryKind::kInnerFile) continue;
    e.placed_time = placed_time;
    if (platform::AsciiUpperCase(e.path) == platform::AsciiUpperCase(kNewManifestName)) new_manifest_time = placed_time;
  }
  // A staged new manifest reaches its place through its copy.
  for (Entry& e : plan_.entries)
    if (e.kind == EntryKind::kManifest && new_manifest_time != 0) e.placed_time = new_manifest_time;
  return ERROR_SUCCESS;
}

// Windows refuses to rename a folder while a file below it is open, and the
// swap then takes the file-by-file road; Wine renames it, and the open file
// would go aside with the folder. So, once the application is closed, one
// look at what is open (bounded: a look that can't finish refuses every
// swap) refuses the swaps of folders something is open in.
void Transaction::RefuseSwapsOfOpenFolders() {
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

std::uint64_t Transaction::StagedBytes() const {
  std::uint64_t bytes = 0;
  for (const Entry& e : plan_.entries)
    if (e.kind == EntryKind::kFile || e.kind == EntryKind::kInnerFile) bytes += e.size;
  return bytes;
}

Transaction::Outcome Transaction::Fail(const std::string& path, DWORD error) {
  report_.failures.push_back({path, error});
  RollBackHere();
  return Outcome::kDone;
}

}  // namespace

InstallReport MoveStagedFiles(const std::string& staging_folder, const std::string& install_folder,
                              const InstallOptions& options) {
  InstallReport report;
  Transaction(platform::FullPath(staging_folder), platform::FullPath(install_folder), options, &report).Run();
  return report;
}

bool FinishTidying(const std::string& staging_folder, const std::string& install_folder) {
  Plan here;
  here.staging = platform::FullPath(staging_folder);
  here.install = platform::FullPath(install_folder);
  Disk disk(nullptr);
  return FinishCommittedTidying(here, disk);
}

}  // namespace update
