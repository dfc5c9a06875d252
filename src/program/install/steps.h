// One step per kind of entry, with how it is put in place (do), taken back
// from what is on disk alone (undo) and cleaned up after the commit (tidy),
// side by side:
//   - a file, or the manifest (a file with names of its own): an installed
//     file of that name is renamed into the backup folder first, then the
//     staged one into place;
//   - a new folder: renamed into place with all it holds, which moves along;
//   - a swapped folder: the installed folder aside whole (into
//     "<backup>.swapped"), the staged one in whole, then each extra (what
//     the update doesn't bring) carried over from the old folder into the
//     new one, one rename each. Where a rename is refused (a file in it
//     open: Windows refuses to rename such a folder), or the driver refuses
//     the swap beforehand, what was done goes back and its own entries are
//     done one by one instead. The disk tells which road a swap took: its
//     installed folder lies aside only when it landed, and then its undo
//     carries the extras back, puts the folder back whole, and its entries'
//     own undo does nothing;
//   - merged and linked folders: nothing to do or undo; only their emptied
//     staged folder goes.
// An entry's owner (plan.h) is the new or swapped folder that moves it along.
//
// What the undo finds in the place of an entry decides what it does: the
// update's own file (IsOurs, plan.h), which leaves, back to its staging spot
// when that is free and on the same volume, else into the rollback folder to
// be discarded; nothing; or something else (a repair install, the user),
// which stays, its backup discarded. It never overwrites or takes away what
// the update didn't place. Each undo reads the disk before it changes it, so
// repeating one after a kill is harmless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "program/install/disk.h"
#include "program/install/install.h"
#include "program/install/links.h"
#include "program/install/plan.h"
#include "program/install/progress.h"

namespace update {

// What steps did, for the report.
struct StepReport {
  size_t entries_moved = 0;  // the manifest not counted
  size_t files_replaced = 0;
  size_t folders_swapped = 0;  // with nothing to carry over
  size_t folders_carried = 0;  // swapped, carrying extras over
  size_t extras_carried = 0;
  size_t foreign_kept = 0;  // found in the place of an entry, not put there by the update
  unsigned long long bytes_copied = 0;
  bool manifest_swapped = false;
  // Backups that are not put back, for good: their way back passes a link
  // the plan did not record (links.h). They are discarded.
  std::vector<Failure> not_restored;
};

class Steps {
 public:
  Steps(const Plan& plan, Disk& disk, StepReport* report, InstallProgress* progress = nullptr);

  // Across volumes: copies a staged entry to its source on the target's
  // volume; a file's copy's time, as that volume keeps it, in `placed_time`.
  Failure CopyIn(size_t index, std::uint64_t* placed_time);
  // Puts entry `index` in place, unless its owner moved it along.
  Failure Do(size_t index);
  // The swap of entry `index` takes the file-by-file road (something below it is open).
  void RefuseSwap(size_t index) { refused_[index] = true; }
  // Undoes whatever the disk shows of entry `index` as done; repeatable.
  Failure Undo(size_t index);
  // After the commit: what entry `index` left behind.
  void Tidy(size_t index);

 private:
  Failure Place(size_t index);
  Failure DoSwap(size_t index);
  // A swap that can't carry extra `refused` over goes back as it was, and
  // its entries take the file-by-file road.
  Failure RefuseCarry(size_t index, size_t refused);
  // The extras a landed swap carried over go back into its old folder, but
  // where something else took their place since.
  Failure CarryBack(size_t index);
  Failure UndoFile(size_t index);
  Failure UndoNewFolder(size_t index);
  Failure UndoSwap(size_t index);
  // Puts a backup back in its place (making its folder again when something
  // deleted it); where that can't be, the backup is discarded.
  Failure Restore(size_t index, const std::string& backup, const std::string& target);
  // What stands at `target` is not the update's and stays; the backup of
  // what the update replaced there is discarded.
  Failure KeepForeign(size_t index, const std::string& backup, const std::string& target);
  // The way back to `target` passes `link`, which the plan did not record:
  // the backup is not put back there, but discarded.
  Failure NotRestored(size_t index, const std::string& backup, const std::string& target, const std::string& link);
  // Our entries below the folder entry `index` leave one by one (discarded);
  // what else is there stays.
  Failure TakeOursOut(size_t index);
  // A swapped folder's installed namesake comes back into a folder that now
  // holds something else too: entry by entry, never over what is there.
  Failure RestoreInto(const std::string& backup, const std::string& target);
  bool HoldsOnlyOurs(size_t folder) const;
  // Moves a file or folder we placed away from `path`: back to its staging
  // spot when `may_go_back` and that spot is free, its folder still there
  // and on the same volume; else into the rollback folder, where it is
  // discarded with the rest.
  DWORD MoveAway(size_t index, const std::string& path, bool may_go_back);
  DWORD Discard(size_t index, const std::string& path, const std::string& why);
  // Whether the swap of entry `index` landed: its installed folder lies
  // aside. Read once per swap by each Steps.
  platform::Presence SwapTaken(size_t index, DWORD* error);
  // Entry `index`'s owner moved it along: a new folder always does, a swap
  // once it landed (`landed`: read off the disk, else from this run's apply).
  bool MovedAlong(size_t index, bool from_disk, Failure* cant_tell);
  // What a swap holds: its entries put in place (and of them replacing),
  // and its extras. Read off the plan once per Steps.
  struct SwapContents {
    std::uint64_t placed = 0, replacing = 0;
    std::vector<size_t> extras;
  };
  const SwapContents& ContentsOf(size_t swap);

  const Plan& plan_;
  Disk& disk_;
  StepReport& report_;
  InstallProgress* progress_;
  Ways ways_;
  std::unordered_map<size_t, bool> refused_, landed_;
  std::map<size_t, platform::Presence> taken_;
  std::unordered_map<size_t, SwapContents> contents_;
  bool contents_read_ = false;
  mutable std::unordered_map<std::string, size_t> by_path_;  // built for the undo of a new or swapped folder
};

// Whether the entry, as planned, is in the staging folder now.
bool IsStaged(const Plan& plan, const Entry& entry);

// Moves `path` into the discard folder of the rollback folder of `root`,
// where it is deleted with the rest, under a name made of `hint`; logged
// with `why` unless that is empty.
DWORD Discard(Disk& disk, const Plan& plan, const std::string& root, const std::string& path, size_t hint,
              const std::string& why);

}  // namespace update
