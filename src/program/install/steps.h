// One step per kind of entry: how it is put in place, undone from what is on
// disk, and tidied after the commit, side by side.
//
// What the undo finds in the place of an entry decides what it does: the
// update's own file (known by its size and time, plan.h), which leaves, back
// to its staging spot when that is free and on the same volume, else into
// the rollback folder to be discarded; nothing; or something else (a repair
// install, the user), which stays, its backup discarded. It never overwrites
// or takes away what the update didn't place.
//
// A swapped folder (kSwappedFolder) lands with two renames: the installed
// folder aside whole (into "<backup>.swapped"), the staged one in whole.
// Where the first rename is refused (a file in it open: Windows refuses to
// rename such a folder) or the driver refuses it beforehand, the entries
// below it take the file-by-file road instead. The disk tells which road a
// swap took: its installed folder lies aside only when it landed, and then
// its undo puts the folder back whole and its entries' own undo does nothing.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/plan.h"
#include "program/install/progress.h"

namespace update {

class Steps {
 public:
  Steps(const Plan& plan, Disk& disk, InstallReport& report, InstallProgress* progress);

  // Across volumes: copies a staged entry to its source on the target's
  // volume; a file's copy's time, as that volume keeps it, in `placed_time`.
  DWORD CopyIn(const Entry& entry, std::string* culprit, std::uint64_t* placed_time);
  // Puts entry `index` in place. On failure `culprit` names the path to report.
  DWORD Do(size_t index, std::string* culprit);
  // The swap of entry `index` takes the file-by-file road (something below it is open).
  void RefuseSwap(size_t index) { refused_[index] = true; }
  // Undoes whatever the disk shows of entry `index` as done; repeatable.
  // False, with `failure` set, when something could not be put back.
  bool Undo(size_t index, MoveFailure* failure);
  // With no plan to tell the update's files from others: whatever stands in
  // the place of the backup of entry `index` goes, and the backup comes back.
  bool PutBackupBack(size_t index, MoveFailure* failure);
  // After the commit: what entry `index` left behind.
  void Tidy(size_t index);

  // Whether the entry, as planned, is in the staging folder now.
  bool IsStaged(const Entry& entry) const;
  // Entries that put something in place (counted for the progress).
  static bool Places(EntryKind kind);
  // Moves `path` into the rollback folder of entry `index`, where it is
  // deleted with the rest; logged with `why`.
  DWORD Discard(size_t index, const std::string& path, const char* why);

 private:
  DWORD DoSwap(size_t index, std::string* culprit);
  bool UndoFile(size_t index, MoveFailure* failure);
  bool UndoNewFolder(size_t index, MoveFailure* failure);
  bool UndoSwap(size_t index, MoveFailure* failure);
  bool RestoreBackup(size_t index, const std::string& backup, const std::string& target, MoveFailure* failure);
  // Our entries below the folder entry `index` leave one by one (discarded);
  // what else is there stays.
  bool TakeOursOut(size_t index, MoveFailure* failure);
  // The swapped folder's installed namesake comes back into a folder that
  // now holds something else too: entry by entry, never over what is there.
  bool MergeBack(const std::string& backup, const std::string& target, MoveFailure* failure);
  bool IsOurs(const Entry& entry, const platform::FileFacts& facts) const;
  bool HoldsOnlyOurs(size_t folder) const;
  // Moves a file or folder we placed away from `path`: back to its staging
  // spot when `may_go_back` and that spot is free, its folder still there
  // and on the same volume; else into the rollback folder, where it is
  // discarded with the rest.
  DWORD MoveAway(size_t index, const std::string& path, bool may_go_back);
  std::string DiscardPath(size_t index);
  // Whether the swap of entry `index` (a kSwappedFolder) landed: its
  // installed folder lies aside. Read once per swap by each Steps.
  platform::Presence SwapTaken(size_t index, DWORD* error);

  const Plan& plan_;
  Disk& disk_;
  InstallReport& report_;
  InstallProgress* progress_;
  // For each entry, the swapped folder it lies in (its index), or -1.
  std::vector<long> swap_of_;
  std::unordered_map<size_t, bool> refused_, landed_;
  std::map<size_t, platform::Presence> taken_;
  mutable std::unordered_map<std::string, size_t> by_path_;  // built for the undo of a new or swapped folder
};

}  // namespace update
