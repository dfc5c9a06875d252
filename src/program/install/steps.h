// One step per kind of entry: how it is put in place, undone from what is on
// disk, and tidied after the commit, side by side.
#pragma once

#include <string>
#include <unordered_map>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"
#include "program/install/progress.h"

namespace update {

class Steps {
 public:
  Steps(const Plan& plan, Disk& disk, InstallReport& report, InstallProgress* progress)
      : plan_(plan), disk_(disk), report_(report), progress_(progress) {}

  // Across volumes: copies a staged entry to its source on the target's
  // volume; a file's copy's time, as that volume keeps it, in `placed_time`.
  DWORD CopyIn(const Entry& entry, std::string* culprit, std::uint64_t* placed_time);
  // Puts an entry in place. On failure `culprit` names the path to report.
  DWORD Do(const Entry& entry, std::string* culprit);
  // Undoes whatever the disk shows of the entry as done; repeatable. False,
  // with `failure` set, when something could not be put back.
  bool Undo(size_t index, MoveFailure* failure);
  // With no plan to tell the update's files from others: whatever stands in
  // the place of the backup of entry `index` goes, and the backup comes back.
  bool PutBackupBack(size_t index, MoveFailure* failure);
  // After the commit: what the entry left behind.
  void Tidy(size_t index);

  // Whether the entry, as planned, is in the staging folder now.
  bool IsStaged(const Entry& entry) const;
  // Entries that put something in place (counted for the progress).
  static bool Places(EntryKind kind);
  // Moves `path` into the rollback folder of entry `index`, where it is
  // deleted with the rest; logged with `why`.
  DWORD Discard(size_t index, const std::string& path, const char* why);

 private:
  bool UndoFile(size_t index, MoveFailure* failure);
  bool UndoNewFolder(size_t index, MoveFailure* failure);
  bool IsOurs(const Entry& entry, const platform::FileFacts& facts) const;
  bool HoldsOnlyOurs(const Entry& folder) const;
  bool RestoreBackup(size_t index, const std::string& backup, const std::string& target, MoveFailure* failure);
  // Moves a file or folder we placed away from `path`: back to its staging
  // spot when `may_go_back` and that spot is free, its folder still there
  // and on the same volume; else into the rollback folder, where it is
  // discarded with the rest.
  DWORD MoveAway(size_t index, const std::string& path, bool may_go_back);
  std::string DiscardPath(size_t index);

  const Plan& plan_;
  Disk& disk_;
  InstallReport& report_;
  InstallProgress* progress_;
  mutable std::unordered_map<std::string, const Entry*> by_path_;  // built for the undo of a new folder
};

}  // namespace update
