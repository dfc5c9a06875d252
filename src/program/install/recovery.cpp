#include "program/install/recovery.h"

#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/rollback.h"
#include "program/install/steps.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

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

// "old", or "old.2" and the like: a backup folder of some install.
bool IsBackupFolderName(const std::string& name) {
  const std::string base = kBackupFolderBase;
  return name == base || (name.compare(0, base.size() + 1, base + ".") == 0 && name.size() > base.size() + 1 &&
                          name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
}

std::string ParentFolder(const std::string& folder) {
  const size_t slash = folder.find_last_of('\\', folder.size() - 2);
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// One run's recovery: the state it shares between its steps.
class Recovery {
 public:
  Recovery(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options)
      : here_(here), disk_(disk), report_(report), options_(options) {}

  bool Recover(bool finishing);
  bool StagingTrusted();

 private:
  bool StagingHoldsTheWholeUpdate(const Plan& interrupted);
  bool RestoreFromBackups(const std::string& journal);
  void RememberIncompleteStaging();
  std::string MarkPath() const { return ParentFolder(here_.staging) + kIncompleteStagingName; }
  void AddRestore(Plan* restore, const std::string& backup, const std::string& relative);

  const Plan& here_;
  Disk& disk_;
  InstallReport& report_;
  const InstallOptions& options_;
  std::vector<std::string> backup_names_;
};

// `finishing`: after a commit whose tidying was left for later, the normal
// road, not logged file by file.
bool Recovery::Recover(bool finishing) {
  const std::string rollback = RollbackFolder(here_, "");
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
    Plan interrupted = here_;
    if (error != ERROR_SUCCESS || !ParseJournal(text, &interrupted)) return RestoreFromBackups(journal);
    runlog::Write("an interrupted install was found: putting the previous version back");
    disk_.LogDeletes(true);
    if (!RollBack(interrupted, disk_, report_, options_.undo_busy_wait_ms)) return false;
    disk_.LogDeletes(false);
    return StagingHoldsTheWholeUpdate(interrupted);
  }
  if (platform::ReadWholeFile(rollback + kCommittedName, &text) == ERROR_SUCCESS) {
    Plan committed = here_;
    if (ParseJournal(text, &committed)) {
      report_.recovered = !finishing;
      disk_.LogDeletes(!finishing);
      Tidy(committed, disk_, report_);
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
bool Recovery::StagingHoldsTheWholeUpdate(const Plan& interrupted) {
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
bool Recovery::RestoreFromBackups(const std::string& journal) {
  const std::string rollback = RollbackFolder(here_, "");
  runlog::Write("the journal of an interrupted install can't be read: putting back what the backups hold");
  disk_.LogDeletes(true);
  disk_.SetBusyBudget(options_.undo_busy_wait_ms);
  // The unreadable plan says nothing, so a plan of one entry per backup does.
  Plan restore = here_;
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
  const std::string aside = ParentFolder(here_.staging) + kUnreadableJournalName;
  if (disk_.Rename(journal, aside, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) == ERROR_SUCCESS)
    runlog::Write("the unreadable journal is kept as " + aside);
  disk_.Delete(journal);
  disk_.DeleteTree(rollback);
  disk_.LogDeletes(false);
  return true;
}

void Recovery::RememberIncompleteStaging() {
  disk_.WriteFlushed(MarkPath(), Fingerprint(here_.staging));
  report_.status = InstallStatus::kStagingIncomplete;
}

bool Recovery::StagingTrusted() {
  std::string mark;
  if (platform::ReadWholeFile(MarkPath(), &mark) != ERROR_SUCCESS) return true;
  const std::string now = Fingerprint(here_.staging);
  // An empty staging folder can't be installed in part: the mark has done its work.
  if (mark == now && now.compare(0, 2, "0:") != 0) {
    runlog::Write("the staging folder still holds only part of an interrupted update: it is left as it is");
    report_.status = InstallStatus::kStagingIncomplete;
    return false;
  }
  disk_.Delete(MarkPath());
  return true;
}

void Recovery::AddRestore(Plan* restore, const std::string& backup, const std::string& relative) {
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

}  // namespace

bool Recover(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options) {
  return Recovery(here, disk, report, options).Recover(false);
}

bool StagingTrusted(const Plan& here, Disk& disk, InstallReport& report) {
  const InstallOptions options;
  return Recovery(here, disk, report, options).StagingTrusted();
}

void FinishCommittedTidying(const Plan& here, Disk& disk) {
  InstallReport report;
  const InstallOptions options;
  Recovery(here, disk, report, options).Recover(true);
}

}  // namespace update
