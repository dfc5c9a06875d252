// The undo's rule, told here once, and what every step calls to follow it.
//
// What the undo finds in the place of an entry decides what it does: the
// update's own file (IsOurs, plan.h), which leaves, back to its staging spot
// when that is free and on the same volume, else into the rollback folder to
// be discarded; nothing; or something else (a repair install, the user),
// which stays, its backup discarded. Without a journal, a swapped folder's
// backups hold the user's files beside the old version's: what was written
// at their names since the swap is kept beside, and the backup comes back.
// It never overwrites or takes away what the update didn't place, and
// changes nothing through a link the plan did not record (links.h). Each
// undo reads the disk before it changes it, so repeating one after a kill is
// harmless.
//
// What the install keeps that is not its own (a file of the user's or
// Orbelin's it met while putting an entry in place, undoing or tidying) is
// kept under a name that says so, "notes (kept by the update).txt", beside
// what has its name, and each move is logged with why.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "program/install/disk.h"
#include "program/install/links.h"
#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// What the undo of an entry came to. `failure`: what it could not do for
// now (a later run does it again, from the journal). `not_restored`: what it
// finished without putting back, for good, and why: a backup whose way back
// passes a link the plan did not record (links.h), or what of a swapped
// folder had to be kept elsewhere; the run then does not end as installed.
struct UndoResult {
  UndoResult(Failure unfinished = {}) : failure(std::move(unfinished)) {}
  UndoResult(std::string failed_path, unsigned long system_error) : failure(std::move(failed_path), system_error) {}
  bool finished() const { return !failure.failed(); }
  // This, then `next`: what both left not put back, and `next`'s failure.
  UndoResult& Then(UndoResult next);

  Failure failure;
  std::vector<Failure> not_restored;
};

// The rules, over one plan, for one pass.
class UndoRules {
 public:
  UndoRules(const Plan& plan, Disk& disk, UnrecordedLinks& links, InstallReport& report)
      : plan_(plan), disk_(disk), links_(links), report_(report) {}

  // Moves a file or folder we placed away from `path`: back to its staging
  // spot when `may_go_back` and that spot is free, its folder still there
  // and on the same volume; else into the rollback folder, where it is
  // discarded with the rest.
  Failure MoveAway(size_t index, const std::string& path, bool may_go_back);
  Failure Discard(size_t index, const std::string& path, const std::string& why);
  // Puts a backup back in its place (making its folder again when something
  // deleted it); where that can't be, `before_discard` keeps what must not
  // go, and the backup is discarded.
  UndoResult Restore(size_t index, const std::string& backup, const std::string& target,
                     const std::function<UndoResult()>& before_discard = {});
  // What stands at `target` is not the update's and stays; the backup of
  // what the update replaced there is discarded, but where the two are not
  // both files (what stood there was of another kind than the entry), it is
  // kept beside it.
  Failure KeepForeign(size_t index, const std::string& backup, const std::string& target);
  // The way back to `target` passes `link`, which the plan did not record:
  // the backup is not put back there, but discarded.
  UndoResult NotRestored(size_t index, const std::string& backup, const std::string& target, const std::string& link);
  // Our entries below the folder entry `folder` leave one by one (discarded);
  // what else is there stays.
  Failure TakeOursOut(size_t folder);
  // Whether the folder entry `folder` holds nothing but what we placed.
  bool HoldsOnlyOurs(size_t folder);
  // Whether `facts`, at the place of entry `index` that a new or swapped
  // folder owns, are the update's file.
  bool IsOwnedOurs(size_t index, const platform::FileFacts& facts);

  // KeepAt moves `from` to `to`, or beside it where `to` is taken;
  // KeepBeside moves what is at `path` beside it (its new path in `kept`).
  // Neither keeps a file where one of the same bytes stands at its name:
  // KeepAt then leaves `from` where it is (in a rollback folder, which goes),
  // and MakeWayFor, which keeps what is at `place` beside it so that `from`
  // may take its name, says so in `same`.
  Failure KeepAt(const std::string& from, const std::string& to, const std::string& why);
  Failure KeepBeside(const std::string& path, const std::string& why, std::string* kept);
  Failure MakeWayFor(const std::string& from, const std::string& place, const std::string& why, bool* same);
  // Makes a new folder for what entry `index` keeps that way, beside its
  // place, or beside the nearest folder above it the way to which is clear.
  Failure KeptFolderFor(size_t index, std::string* folder);

 private:
  const Plan& plan_;
  Disk& disk_;
  UnrecordedLinks& links_;
  InstallReport& report_;
  std::unordered_map<std::string, size_t> by_path_;  // built for the undo of a new or swapped folder
};

}  // namespace update
