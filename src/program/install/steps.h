// One step per entry of a plan, by the entry's kind: how it is copied in
// across volumes, put in place, taken back from what is on disk alone
// (undo) and cleaned up after the commit (tidy), side by side in one file
// per kind, each kind keeping its own state:
//   file_step.cpp           a file, or the manifest (a file with names of its own)
//   new_folder_step.cpp     a folder new to the install folder, moved in whole
//   merged_folder_step.cpp  a folder whose entries go into the installed one
//   linked_folder_step.cpp  a merged folder whose installed namesake is a link
//   swap_step.cpp           a folder replaced whole, with the extras it carries
//                           over; when a swap is chosen is told there too
// One table (steps.cpp) takes a kind to its step. An entry's owner (plan.h)
// is the new or swapped folder that moves it along: when it did, the entry's
// own putting in place and undo do nothing, and its tidy only empties the
// staging folder.
//
// What the undo finds in the place of an entry decides what it does, and
// what the install keeps that is not its own: undo_rules.h.
//
// Putting an entry in place meets the disk as it is too. The plan was
// checked against the disk once the application was closed (close_check.h);
// what a program that is not closed changes after that is met at each
// rename, as a normal outcome: what stands where an entry goes (a file, a
// folder) is kept beside it under a clear name (undo_rules.h: KeepBeside), a
// file the update replaces that is gone is simply placed, and the entry goes
// into the journal as it is now before anything depends on it (Replanned).
// Only a link met there fails the step: nothing is renamed onto, into or out
// of a link the plan did not record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_files.h"
#include "program/install/disk.h"
#include "program/install/links.h"
#include "program/install/plan.h"
#include "program/install/progress.h"
#include "program/install/report.h"
#include "program/install/undo_rules.h"

namespace update {

class Pass;

// Which kind of pass asks whether a folder moved what it owns along.
enum class PassKind { kDo, kUndo, kTidy };

// What one entry of the plan does. The defaults do nothing.
class Step {
 public:
  Step(Pass& pass, size_t index) : pass_(pass), index_(index) {}
  virtual ~Step() = default;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Across volumes: copies what the entry brings onto its target's volume;
  // a file's copy's time, as that volume keeps it, in `placed_time` (left 0
  // when the entry has none of its own).
  virtual Failure CopyIn(std::uint64_t* /*placed_time*/) { return {}; }
  // Puts the entry in place.
  virtual Failure Do() { return {}; }
  // Takes back whatever of it the disk shows done; repeatable.
  virtual UndoResult Undo() { return {}; }
  // After the commit: deletes what it left behind.
  virtual void Tidy() { TidyStaged(); }
  // After the commit: empties what is left of it in the staging folder.
  virtual void TidyStaged() {}

  // A new or swapped folder: told of each entry it owns, once, as the pass begins.
  virtual void Own(size_t /*index*/) {}
  // Whether this folder moved the entries it owns along, as `pass` sees it,
  // into `moved`; fails where that can't be told.
  virtual Failure MovedWhatItOwns(PassKind /*kind*/, bool* moved) {
    *moved = false;
    return {};
  }

 protected:
  const Plan& plan() const;
  const Entry& entry() const;
  UndoRules& rules();
  // Puts the entry in place, what stands there going into its backup first
  // where the entry replaces something (Pass: BackUp, PutInPlace).
  Failure Place();

  Pass& pass_;
  const size_t index_;
};

// A staged folder of any kind: across volumes its copies' folder is made on
// the target's volume, and after the commit its emptied staged folder goes.
class FolderStep : public Step {
 public:
  using Step::Step;
  Failure CopyIn(std::uint64_t* placed_time) override;
  void TidyStaged() override;
};

// One pass over a plan (an apply, an undo or a tidy): a step per entry, and
// what the kinds share.
class Pass {
 public:
  // Writes the journal with entry `index` as it is now (`now`), before a
  // step that met its place changed goes on.
  using Replan = std::function<Failure(size_t index, const Entry& now)>;
  Pass(const Plan& plan, Disk& disk, InstallReport* report, InstallProgress* progress = nullptr, Replan replan = {});
  ~Pass();

  Failure CopyIn(size_t index, std::uint64_t* placed_time);
  // Puts entry `index` in place, unless its owner moved it along.
  Failure Do(size_t index);
  // Undoes whatever of entry `index` the disk shows done; repeatable.
  UndoResult Undo(size_t index);
  // After the commit: what entry `index` left behind.
  void Tidy(size_t index);

  // ---- what the kinds share ----
  const Plan& plan() const { return plan_; }
  Disk& disk() { return disk_; }
  InstallReport& report() { return report_; }
  InstallProgress* progress() { return progress_; }
  UnrecordedLinks& links() { return links_; }
  UndoRules& rules() { return rules_; }
  // What other processes hold open: looked at once when first asked, or afresh.
  const platform::OpenFiles& OpenFiles();
  const platform::OpenFiles& LookAgain();
  // A look made ahead, once the application was closed, taken as the first.
  void UseOpenFiles(platform::OpenFiles open);

  // What stands where entry `index` goes, into its backup: an installed file
  // it replaces, or what is of another kind there (a folder where a file
  // goes, a file where a folder goes), once it is seen to be there still.
  // One gone since is nothing to back up: the entry is placed as new, and
  // the journal says so first. A link there fails the step.
  Failure BackUp(size_t index);
  // After the commit: a backup of a file the update replaced by a file is
  // deleted; one of another kind was not a file the update replaced but
  // what stood at its place, and is kept beside that place, never deleted.
  void TidyBackup(size_t index);
  // Renames entry `index` from its source into its place, and counts it;
  // what stands there now is kept beside first (but a link).
  Failure PutInPlace(size_t index);
  // Entry `index` as its step found it (above), into the journal.
  Failure Replanned(size_t index, const Entry& now);
  // The tidy's deletes: a file, or a folder only when empty; never through
  // a link the plan did not record.
  void DeleteFile(const std::string& path);
  void RemoveEmptyFolder(const std::string& path);
  // A tidy that could not finish (what it must keep can't be moved, or a
  // folder it must look through can't be listed): the journal and the
  // rollback folders stay for a later run, as nothing in them may go yet.
  void LeftForLater(const std::string& path, const std::string& why);
  bool AllTidied() const { return tidied_; }

 private:
  Failure MovedByOwner(size_t index, PassKind kind, bool* moved);

  const Plan& plan_;
  Disk& disk_;
  InstallReport& report_;
  InstallProgress* progress_;
  Replan replan_;
  UnrecordedLinks links_;
  UndoRules rules_;
  std::vector<std::unique_ptr<Step>> steps_;
  std::optional<platform::OpenFiles> open_;
  bool tidied_ = true;
};

// The steps of each kind (one file each), for the table in steps.cpp.
std::unique_ptr<Step> MakeFileStep(Pass& pass, size_t index);
std::unique_ptr<Step> MakeNewFolderStep(Pass& pass, size_t index);
std::unique_ptr<Step> MakeMergedFolderStep(Pass& pass, size_t index);
std::unique_ptr<Step> MakeLinkedFolderStep(Pass& pass, size_t index);
std::unique_ptr<Step> MakeSwapStep(Pass& pass, size_t index);
std::unique_ptr<Step> MakeExtraStep(Pass& pass, size_t index);

}  // namespace update
