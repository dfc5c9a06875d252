#include "program/staged_files.h"

#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install_steps.h"
#include "program/planner.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

constexpr char kJournalName[] = "journal";
constexpr char kDraftName[] = "journal.tmp";
constexpr char kCommittedName[] = "committed";
// Left when an interrupted install was put back but the staging folder no
// longer held it: what the staging folder held then, so that the same
// incomplete staging folder is never installed later.
// Kept beside the run log, outside the install folder.
constexpr char kIncompleteStagingName[] = "obupdate.staging.incomplete";
// A journal that can't be read is kept for support beside the run log.
constexpr char kUnreadableJournalName[] = "obupdate.journal.unreadable";

// A name in `folder` that nothing has yet: `base`, or `base` with a number.
std::string FreeName(const std::string& folder, const std::string& base) {
  std::string name = base;
  for (int n = 2; platform::Probe(folder + name) != Presence::kAbsent && n < 1000; ++n)
    name = base + "." + std::to_string(n);
  return name;
}

// What a staging folder holds, as one number: names, sizes and times.
std::string Fingerprint(const std::string& staging) {
  std::vector<std::string> lines;
  platform::WalkTree(staging, [&](const std::string& relative, const platform::FileFacts& facts) {
    lines.push_back(relative + "|" + std::to_string(facts.attributes) + "|" + std::to_string(facts.size) + "|" +
                    std::to_string(facts.write_time));
    return facts.IsFolder();
  });
  std::sort(lines.begin(), lines.end());
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (const std::string& line : lines)
    for (const char c : line + "\n") hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return std::to_string(lines.size()) + ":" + std::to_string(hash);
}

bool IsBackupFolderName(const std::string& name) {
  return name == "old" || (name.compare(0, 4, "old.") == 0 && name.size() > 4 &&
                           name.find_first_not_of("0123456789", 4) == std::string::npos);
}

std::string ParentFolder(const std::string& folder) {
  const size_t slash = folder.find_last_of('\\', folder.size() - 2);
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// One run of the install: recovery of what an interrupted run left, then the
// plan, the apply and the commit. Every way out of the apply goes through
// Fail, which rolls back in one place.
class Transaction {
 public:
  Transaction(const std::string& staging, const std::string& install, const InstallOptions& options,
              InstallReport* report)
      : options_(options), report_(*report), disk_(options.faults) {
    plan_.staging = staging;
    plan_.install = install;
  }

  void Run() {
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

  // After a commit whose tidying was left for later: the normal road, not logged file by file.
  void FinishTidying() {
    finishing_ = true;
    Recover();
  }

 private:
  // Undoes the install an interrupted run left half done, or finishes tidying
  // one it committed. False when this run must not install.
  bool Recover() {
    const std::string rollback = RollbackFolder(plan_, "");
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(rollback, nullptr, &error)) {
      case Presence::kAbsent:
        return true;
      case Presence::kFolder:
        break;
      case Presence::kLink:
        report_.failures.push_back({rollback, ERROR_CANT_ACCESS_FILE, kLinkReason});
        report_.status = InstallStatus::kRolledBack;
        return false;
      case Presence::kFile:
        disk_.Delete(rollback.substr(0, rollback.size() - 1));  // a stray file of our folder's name
        return true;
      case Presence::kUnknown:
        report_.failures.push_back({rollback, error});
        report_.status = InstallStatus::kRolledBack;
        return false;
    }

    std::string text;
    const std::string journal = rollback + kJournalName;
    if (platform::Probe(journal) == Presence::kFile) {
      report_.recovered = true;
      error = platform::ReadWholeFile(journal, &text);
      if (IsBusyError(error)) {
        report_.undo_failures.push_back({journal, error});
        report_.status = InstallStatus::kUndoIncomplete;
        return false;
      }
      Plan interrupted = plan_;
      if (error != ERROR_SUCCESS || !ParseJournal(text, &interrupted)) return RestoreFromBackups(journal);
      runlog::Write("an interrupted install was found: putting the previous version back");
      disk_.LogDeletes(true);
      if (!RollBack(interrupted)) return false;
      disk_.LogDeletes(false);
      return StagingHoldsTheWholeUpdate(interrupted);
    }
    if (platform::ReadWholeFile(rollback + kCommittedName, &text) == ERROR_SUCCESS) {
      Plan committed = plan_;
      if (ParseJournal(text, &committed)) {
        report_.recovered = !finishing_;
        disk_.LogDeletes(!finishing_);
        Tidy(committed);
        disk_.LogDeletes(false);
        return true;
      }
    }
    // No journal: what is left (the old updater, an unfinished draft) is no longer needed.
    disk_.LogDeletes(true);
    disk_.DeleteTree(rollback);
    disk_.LogDeletes(false);
    return true;
  }

  // After an interrupted install was put back: install only when the staging
  // folder holds every entry of that plan again, as it was.
  bool StagingHoldsTheWholeUpdate(const Plan& interrupted) {
    Steps steps(interrupted, disk_, report_, nullptr);
    for (const Entry& e : interrupted.entries) {
      if (e.kind == EntryKind::kManifest || steps.IsStaged(e)) continue;
      runlog::Write("the staging folder no longer holds " + StagedPath(interrupted, e) +
                    " as planned: it is left as it is until the update is staged again");
      RememberIncompleteStaging();
      return false;
    }
    return true;
  }

  // The journal can't be read: the backups are the previous version's files
  // under their paths, so they go back, and the journal is kept aside. The
  // update's files go back to their staging spots where those are free, and
  // the run goes on with whatever the staging folder holds.
  bool RestoreFromBackups(const std::string& journal) {
    const std::string rollback = RollbackFolder(plan_, "");
    runlog::Write("the journal of an interrupted install can't be read: putting back what the backups hold");
    disk_.LogDeletes(true);
    disk_.SetBusyBudget(options_.undo_busy_wait_ms);
    // The unreadable plan says nothing, so a plan of one entry per backup does.
    Plan restore = plan_;
    platform::ListFolder(rollback, [&](const std::string& name, const platform::FileFacts& facts) {
      if (facts.IsFolder() && IsBackupFolderName(name)) {
        platform::WalkTree(rollback + name + "\\", [&](const std::string& relative, const platform::FileFacts& f) {
          if (f.IsFile()) AddRestore(&restore, name, relative);
          return f.IsFolder();
        });
      } else if (facts.IsFile() && name.size() > 9 && name.compare(name.size() - 9, 9, ".manifest") == 0 &&
                 IsBackupFolderName(name.substr(0, name.size() - 9))) {
        AddRestore(&restore, name.substr(0, name.size() - 9), "");
      }
    });
    Steps steps(restore, disk_, report_, nullptr);
    for (size_t i = 0; i < restore.entries.size(); ++i) {
      restore.backup = backup_names_[i];
      MoveFailure failure;
      if (!steps.Undo(i, &failure)) report_.undo_failures.push_back(failure);
    }
    if (!report_.undo_failures.empty()) {
      report_.status = InstallStatus::kUndoIncomplete;
      return false;
    }
    const std::string aside = ParentFolder(plan_.staging) + kUnreadableJournalName;
    if (disk_.Rename(journal, aside, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) == ERROR_SUCCESS)
      runlog::Write("the unreadable journal is kept as " + aside);
    disk_.Delete(journal);
    disk_.DeleteTree(rollback);
    disk_.LogDeletes(false);
    return true;
  }

  void RememberIncompleteStaging() {
    disk_.WriteFlushed(MarkPath(), Fingerprint(plan_.staging));
    report_.status = InstallStatus::kStagingIncomplete;
  }

  std::string MarkPath() const { return ParentFolder(plan_.staging) + kIncompleteStagingName; }

  // False while the staging folder is still the incomplete one an earlier
  // run left as it was; anything staged since is trusted again.
  bool StagingTrusted() {
    std::string mark;
    if (platform::ReadWholeFile(MarkPath(), &mark) != ERROR_SUCCESS) return true;
    if (mark == Fingerprint(plan_.staging)) {
      runlog::Write("the staging folder still holds only part of an interrupted update: it is left as it is");
      report_.status = InstallStatus::kStagingIncomplete;
      return false;
    }
    disk_.Delete(MarkPath());
    return true;
  }

  void AddRestore(Plan* restore, const std::string& backup, const std::string& relative) {
    Entry entry;
    entry.kind = relative.empty() ? EntryKind::kManifest : EntryKind::kFile;
    entry.path = relative;
    entry.replaces = true;
    entry.size = ~0ull;
    // Whatever lies in a file's place now is taken for the update's: it goes
    // back to its staging spot when that is free. Not the manifest: where the
    // new one came from is unknown, and left beside the old one it would be
    // swapped in by itself.
    platform::FileFacts facts;
    if (entry.kind == EntryKind::kFile && platform::Probe(TargetPath(*restore, entry), &facts) == Presence::kFile) {
      entry.size = facts.size;
      entry.write_time = facts.write_time;
    }
    restore->entries.push_back(entry);
    backup_names_.push_back(backup);
  }

  // kTryCopying: renaming met another volume, and everything was put back.
  enum class Outcome { kDone, kTryCopying };

  Outcome Apply(size_t placed) {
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

  std::uint64_t StagedBytes() const {
    std::uint64_t bytes = 0;
    for (const Entry& e : plan_.entries)
      if (e.kind == EntryKind::kFile || e.kind == EntryKind::kInnerFile) bytes += e.size;
    return bytes;
  }

  Outcome Fail(const std::string& path, DWORD error) {
    report_.failures.push_back({path, error});
    RollBack(plan_);
    return Outcome::kDone;
  }

  // Undoes the install of `plan` and removes its rollback folders. False, with
  // the journal kept for the next run, when something could not be put back.
  bool RollBack(const Plan& plan) {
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
  void Tidy(const Plan& plan) {
    Steps steps(plan, disk_, report_, nullptr);
    for (auto it = plan.entries.rbegin(); it != plan.entries.rend(); ++it) steps.Tidy(*it);
    RemoveRollbackFolders(plan, kCommittedName);
  }

  // The linked folders' rollback folders first: the journal goes last.
  void RemoveRollbackFolders(const Plan& plan, const char* journal_name) {
    for (const std::string& root : plan.linked_roots) disk_.DeleteTree(RollbackFolder(plan, root));
    const std::string rollback = RollbackFolder(plan, "");
    const DWORD error = disk_.Delete(rollback + journal_name);
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) disk_.DeleteTree(rollback);
  }

  const InstallOptions& options_;
  InstallReport& report_;
  Disk disk_;
  Plan plan_;
  std::vector<std::string> backup_names_;
  bool finishing_ = false;
};

}  // namespace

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
