#include "program/install/recovery.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/journal.h"
#include "program/install/planner.h"
#include "program/install/rollback.h"
#include "program/install/steps.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "old", or "old.2" and the like: a backup folder of some install.
bool IsBackupFolderName(const std::string& name) {
  const std::string base = kBackupFolderBase;
  return name == base || (name.compare(0, base.size() + 1, base + ".") == 0 && name.size() > base.size() + 1 &&
                          name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
}

// A backup folder, or the folder beside it where swaps put installed folders aside.
bool IsBackupOrSwappedFolderName(const std::string& name) {
  return IsBackupFolderName(name) ||
         (EndsWith(name, kSwappedSuffix) && IsBackupFolderName(name.substr(0, name.size() - sizeof(kSwappedSuffix) + 1)));
}

// A folder's key in a mark: its path with a trailing backslash.
std::string MarkKey(const std::string& path, bool folder) { return folder ? path + "\\" : path; }

// What a staging folder holds now, by mark key.
std::map<std::string, FileFacts> StagedEntries(const std::string& staging) {
  std::map<std::string, FileFacts> entries;
  platform::WalkTree(staging, [&](const std::string& relative, const FileFacts& facts) {
    entries[MarkKey(relative, facts.IsFolder())] = facts;
    return facts.IsFolder();
  });
  return entries;
}

enum class JournalState { kNone, kFound, kDamaged, kCantTell };

// One run's recovery: the state its steps share.
class Recovery {
 public:
  Recovery(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options)
      : here_(here), disk_(disk), report_(report), options_(options), rollback_(RollbackFolder(here, "")) {}

  bool Recover(bool finishing);
  bool StagingTrusted();
  bool ClearLinkedLeftovers(const Plan& plan);

 private:
  bool CantTell(const MoveFailure& failure);
  JournalState ReadPlan(Plan* plan, MoveFailure* failure, bool need_first) const;
  bool FinishCommitted(bool finishing);
  bool UndoInterrupted(const Plan& interrupted);
  bool RestoreFromBackups();
  std::vector<std::string> LinkedRollbackRoots() const;
  bool WriteMark(const StagingMark& mark);
  std::string MarkPath() const { return ParentOf(here_.staging) + kIncompleteStagingName; }

  const Plan& here_;
  Disk& disk_;
  InstallReport& report_;
  const InstallOptions& options_;
  const std::string rollback_;
};

bool Recovery::CantTell(const MoveFailure& failure) {
  runlog::Write("can't tell what " + failure.path + " holds: the journal stays, and nothing is started");
  report_.undo_failures.push_back(failure);
  report_.status = InstallStatus::kUndoIncomplete;
  return false;
}

// Either copy of the journal that verifies; a copy that is busy or can't be
// probed, with none that verifies, can't tell. `need_first`: the install
// began only once the first copy was there (a second one alone is a draft).
JournalState Recovery::ReadPlan(Plan* plan, MoveFailure* failure, bool need_first) const {
  if (need_first) {
    DWORD error = ERROR_SUCCESS;
    const Presence first = platform::Probe(rollback_ + kJournalName, nullptr, &error);
    if (first == Presence::kAbsent) return JournalState::kNone;
    if (first == Presence::kUnknown) {
      *failure = {rollback_ + kJournalName, error};
      return JournalState::kCantTell;
    }
  }
  bool present = false, cant_tell = false;
  for (const char* name : {kJournalName, kJournalCopyName}) {
    const std::string path = rollback_ + name;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(path, nullptr, &error);
    if (found == Presence::kAbsent) continue;
    present = true;
    std::string text;
    if (found != Presence::kUnknown) error = platform::ReadWholeFile(path, &text);
    if (error == ERROR_SUCCESS && ParseJournal(text, plan)) return JournalState::kFound;
    if (found == Presence::kUnknown || IsBusyError(error)) {
      *failure = {path, error};
      cant_tell = true;
    }
  }
  if (cant_tell) return JournalState::kCantTell;
  return present ? JournalState::kDamaged : JournalState::kNone;
}

// `finishing`: after a commit whose tidying was left for later, the normal
// road, not logged file by file.
bool Recovery::Recover(bool finishing) {
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(rollback_, nullptr, &error)) {
    case Presence::kAbsent:
      return true;
    case Presence::kFolder:
      break;
    case Presence::kLink:
      report_.failures.push_back({rollback_, ERROR_CANT_ACCESS_FILE, kLinkReason});
      report_.status = InstallStatus::kRolledBack;
      return false;
    case Presence::kFile:
      disk_.Delete(rollback_.substr(0, rollback_.size() - 1));  // a stray file of our folder's name
      return true;
    case Presence::kUnknown:
      return CantTell({rollback_, error});
  }

  const std::string commit = rollback_ + kCommittedName;
  const Presence committed = platform::Probe(commit, nullptr, &error);
  if (committed == Presence::kUnknown) return CantTell({commit, error});
  if (committed != Presence::kAbsent) {
    std::string text;
    error = platform::ReadWholeFile(commit, &text);
    if (IsBusyError(error)) return CantTell({commit, error});
    if (error == ERROR_SUCCESS && IsCommitMark(text)) return FinishCommitted(finishing);
    // Torn: the run died while committing, before anything depended on it.
  }
  if (finishing) return false;

  Plan interrupted = here_;
  MoveFailure failure;
  switch (ReadPlan(&interrupted, &failure, true)) {
    case JournalState::kCantTell:
      return CantTell(failure);
    case JournalState::kFound:
      return UndoInterrupted(interrupted);
    case JournalState::kDamaged:
      return RestoreFromBackups();
    case JournalState::kNone:
      break;
  }
  // No journal at all: what is left (an unfinished draft, discarded files, the
  // backup of a running updater that replaced itself) is no longer needed.
  disk_.LogDeletes(true);
  disk_.DeleteTree(rollback_);
  disk_.LogDeletes(false);
  return true;
}

bool Recovery::FinishCommitted(bool finishing) {
  report_.recovered = !finishing;
  disk_.LogDeletes(!finishing);
  Plan committed = here_;
  MoveFailure ignored;
  bool tidied = false;
  if (ReadPlan(&committed, &ignored, false) == JournalState::kFound) {
    tidied = Tidy(committed, disk_, report_);
  } else {
    // No plan: the install landed, so what its rollback folders hold goes.
    Plan found = here_;
    found.linked_roots = LinkedRollbackRoots();
    tidied = RemoveRollbackFolders(found, disk_);
  }
  disk_.LogDeletes(false);
  if (tidied) return true;
  runlog::Write("what the installed update left in " + rollback_ + " could not all be removed: the next run tries again");
  if (!finishing) {
    report_.failures.push_back(
        {rollback_, ERROR_DIR_NOT_EMPTY, "what the previous update left there could not all be removed yet"});
    report_.status = InstallStatus::kRolledBack;
  }
  return false;
}

bool Recovery::UndoInterrupted(const Plan& interrupted) {
  report_.recovered = true;
  runlog::Write("an interrupted install was found: putting the previous version back");
  disk_.LogDeletes(true);
  if (!UndoPlan(interrupted, disk_, report_, options_.undo_busy_wait_ms)) {
    disk_.LogDeletes(false);
    return false;
  }
  // Before the journal goes: a mark of what that update staged, so that no
  // later run installs part of it, however it is cleaned (StagingTrusted).
  Steps steps(interrupted, disk_, report_, nullptr);
  StagingMark mark;
  mark.whole_when_all_there = true;
  std::string missing;
  for (const Entry& e : interrupted.entries) {
    if (e.kind == EntryKind::kManifest) continue;
    const bool file = e.kind == EntryKind::kFile || e.kind == EntryKind::kInnerFile;
    mark.files[MarkKey(e.path, !file)] = {e.size, e.write_time};
    if (missing.empty() && !steps.IsStaged(e)) missing = StagedPath(interrupted, e);
  }
  const bool marked = WriteMark(mark);
  if (missing.empty()) {
    // Whole again: installed by this run, the journal's task handed to the mark.
    RemoveRollbackFolders(interrupted, disk_);
    disk_.LogDeletes(false);
    return true;
  }
  runlog::Write("the staging folder no longer holds " + missing +
                " as planned: it is left as it is until the update is staged again");
  if (marked) RemoveRollbackFolders(interrupted, disk_);
  disk_.LogDeletes(false);
  report_.status = InstallStatus::kStagingIncomplete;
  return false;
}

bool Recovery::RestoreFromBackups() {
  report_.recovered = true;
  runlog::Write("the journal of an interrupted install can't be read: putting back what the backups hold");
  disk_.LogDeletes(true);
  const DWORD apply_budget_left = disk_.SetBusyBudget(options_.undo_busy_wait_ms);
  const std::vector<std::string> linked = LinkedRollbackRoots();
  std::vector<std::string> roots = {""};
  roots.insert(roots.end(), linked.begin(), linked.end());
  // A plan of one entry per backup file, for each backup folder's name.
  std::map<std::string, Plan> restores;
  for (const std::string& root : roots) {
    const std::string rollback = RollbackFolder(here_, root);
    platform::ListFolder(rollback, [&](const std::string& name, const FileFacts& facts) {
      Entry entry;
      entry.replaces = true;
      if (facts.IsFolder() && IsBackupOrSwappedFolderName(name)) {
        // A swapped folder's files come back one by one, beside what stays.
        entry.kind = EntryKind::kFile;
        platform::WalkTree(rollback + name + "\\", [&](const std::string& relative, const FileFacts& f) {
          entry.path = root + relative;
          if (f.IsFile()) restores[name].entries.push_back(entry);
          return f.IsFolder();
        });
      } else if (root.empty() && facts.IsFile() && EndsWith(name, ".manifest") &&
                 IsBackupFolderName(name.substr(0, name.size() - 9))) {
        entry.kind = EntryKind::kManifest;
        restores[name.substr(0, name.size() - 9)].entries.push_back(entry);
      }
    });
  }
  for (auto& [backup, restore] : restores) {
    restore.install = here_.install;
    restore.staging = here_.staging;
    restore.backup = backup;
    restore.linked_roots = linked;
    Steps steps(restore, disk_, report_, nullptr);
    for (size_t i = 0; i < restore.entries.size(); ++i) {
      MoveFailure failure;
      if (!steps.PutBackupBack(i, &failure)) report_.undo_failures.push_back(failure);
    }
  }
  // The update's new manifest, placed or not, is never swapped in by itself later.
  const std::string new_manifest = here_.install + kNewManifestName;
  if (platform::Probe(new_manifest) == Presence::kFile) {
    Plan discard = here_;
    Entry entry;
    entry.path = kNewManifestName;
    discard.entries.push_back(entry);
    const DWORD error = Steps(discard, disk_, report_, nullptr).Discard(0, new_manifest, "the update's new manifest");
    if (error != ERROR_SUCCESS) report_.undo_failures.push_back({new_manifest, error});
  }
  disk_.SetBusyBudget(apply_budget_left);
  if (!report_.undo_failures.empty()) {
    report_.status = InstallStatus::kUndoIncomplete;
    disk_.LogDeletes(false);
    return false;
  }
  // Nothing tells which staged files belong to that update: the staging
  // folder as it is now is never installed.
  StagingMark mark;
  for (const auto& [key, facts] : StagedEntries(here_.staging)) mark.files[key] = {facts.size, facts.write_time};
  if (!WriteMark(mark)) {
    disk_.LogDeletes(false);
    report_.status = InstallStatus::kStagingIncomplete;
    return false;
  }
  const std::string aside = ParentOf(here_.staging) + kUnreadableJournalName;
  for (const char* name : {kJournalName, kJournalCopyName}) {
    if (platform::Probe(rollback_ + name) != Presence::kFile) continue;
    if (disk_.Rename(rollback_ + name, aside, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) == ERROR_SUCCESS)
      runlog::Write("the unreadable journal is kept as " + aside);
    break;
  }
  Plan found = here_;
  found.linked_roots = linked;
  RemoveRollbackFolders(found, disk_);
  disk_.LogDeletes(false);
  runlog::Write("nothing is installed by this run: only a staging folder that brings something new will be");
  report_.status = InstallStatus::kStagingIncomplete;
  return false;
}

// The linked folders of the install folder that hold a rollback folder,
// found without a plan: every link to a folder below the install folder
// (links are not entered, so one inside a linked folder is not found).
std::vector<std::string> Recovery::LinkedRollbackRoots() const {
  std::vector<std::string> roots;
  platform::WalkTree(here_.install, [&](const std::string& relative, const FileFacts& facts) {
    if (facts.IsLink() && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        platform::Probe(here_.install + relative + "\\" + kRollbackFolderName) == Presence::kFolder)
      roots.push_back(relative + "\\");
    return facts.IsFolder() && relative != kRollbackFolderName;
  });
  return roots;
}

// Written whole or not at all, and flushed: the next run reads this one or
// the one before.
bool Recovery::WriteMark(const StagingMark& mark) {
  const std::string draft = ParentOf(here_.staging) + kIncompleteStagingDraftName;
  DWORD error = disk_.WriteFlushed(draft, FormatStagingMark(mark));
  if (error == ERROR_SUCCESS) error = disk_.Rename(draft, MarkPath(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (error == ERROR_SUCCESS) return true;
  runlog::Write("the mark of a staging folder can't be written (" + platform::SystemErrorMessage(error) +
                "): the journal stays while the staging folder is not whole");
  return false;
}

bool Recovery::StagingTrusted() {
  std::string text;
  const DWORD error = platform::ReadWholeFile(MarkPath(), &text);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  const std::map<std::string, FileFacts> staged = StagedEntries(here_.staging);
  if (staged.empty()) {
    disk_.Delete(MarkPath());  // nothing left to install in part
    return true;
  }
  StagingMark mark;
  if (IsBusyError(error)) {
    runlog::Write("the mark of an incomplete staging folder is in use: nothing is installed by this run");
    report_.status = InstallStatus::kStagingIncomplete;
    return false;
  }
  if (error != ERROR_SUCCESS || !ParseStagingMark(text, &mark)) {
    // What it marked can't be told: the staging folder as it is now is never installed.
    runlog::Write("the mark of an incomplete staging folder can't be read: it now marks the staging folder as it is");
    for (const auto& [key, facts] : staged) mark.files[key] = {facts.size, facts.write_time};
    WriteMark(mark);
    report_.status = InstallStatus::kStagingIncomplete;
    return false;
  }
  // Trusted, the mark stays until this run's install is committed.
  bool trusted = mark.whole_when_all_there && staged.size() == mark.files.size();
  for (auto it = staged.begin(); it != staged.end() && !trusted; ++it) {
    const auto marked = mark.files.find(it->first);
    trusted = marked == mark.files.end() ||
              (!it->second.IsFolder() && !IsSameFile(marked->second.size, marked->second.time, it->second));
  }
  if (trusted) return true;
  runlog::Write("the staging folder holds only part of an interrupted update (" + std::to_string(staged.size()) +
                " of its entries): it is left as it is until the update is staged again");
  report_.status = InstallStatus::kStagingIncomplete;
  return false;
}

bool Recovery::ClearLinkedLeftovers(const Plan& plan) {
  for (const std::string& root : plan.linked_roots) {
    const std::string rollback = RollbackFolder(plan, root);
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(rollback, nullptr, &error)) {
      case Presence::kAbsent:
        continue;
      case Presence::kUnknown:
        return CantTell({rollback, error});
      default:
        break;  // the planner refuses a rollback folder that is a link; a stray file goes
    }
    disk_.LogDeletes(true);
    if (platform::Probe(rollback) == Presence::kFile) {
      disk_.Delete(rollback.substr(0, rollback.size() - 1));
    } else {
      disk_.DeleteTree(rollback);
    }
    disk_.LogDeletes(false);
    if (platform::Probe(rollback) != Presence::kAbsent) {
      report_.failures.push_back({rollback, ERROR_DIR_NOT_EMPTY, "what an earlier update left there can't be removed"});
      report_.status = InstallStatus::kRolledBack;
      return false;
    }
  }
  return true;
}

}  // namespace

bool Recover(const Plan& here, Disk& disk, InstallReport& report, const InstallOptions& options) {
  return Recovery(here, disk, report, options).Recover(false);
}

bool StagingTrusted(const Plan& here, Disk& disk, InstallReport& report) {
  const InstallOptions options;
  return Recovery(here, disk, report, options).StagingTrusted();
}

bool ClearLinkedLeftovers(const Plan& plan, Disk& disk, InstallReport& report, const InstallOptions& options) {
  return Recovery(plan, disk, report, options).ClearLinkedLeftovers(plan);
}

void ForgetStagingMark(const Plan& here, Disk& disk) {
  const std::string mark = ParentOf(here.staging) + kIncompleteStagingName;
  if (platform::Probe(mark) != Presence::kAbsent) disk.Delete(mark);
}

bool FinishCommittedTidying(const Plan& here, Disk& disk) {
  InstallReport report;
  const InstallOptions options;
  return Recovery(here, disk, report, options).Recover(true);
}

}  // namespace update
