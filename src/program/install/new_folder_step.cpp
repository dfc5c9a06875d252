// A folder new to the install folder: renamed into place with all it holds,
// which it owns and moves along (a file of that name there goes into its
// backup first). Its undo sends it back whole when it holds
// only what we placed; else what we placed leaves entry by entry, and the
// rest (a file Orbelin wrote into it meanwhile) stays, with its folder.
#include "platform/fs.h"
#include "program/install/entry_paths.h"
#include "program/install/steps.h"

namespace update {
namespace {

using platform::Presence;

class NewFolderStep : public FolderStep {
 public:
  using FolderStep::FolderStep;

  // A file where it goes (the installed version's, or Orbelin's) goes into
  // its backup first (steps.h: BackUp).
  Failure Do() override { return Place(); }

  UndoResult Undo() override {
    const std::string target = TargetPath(plan(), entry());
    const LinkOnTheWay link = pass_.links().OnTheWayTo(target);
    if (link.kind == LinkOnTheWay::kCantTell) return link.where;
    if (link.kind == LinkOnTheWay::kFound) return {};  // behind a link: not in the install folder
    DWORD error = ERROR_SUCCESS;
    const Presence at_target = platform::Probe(target, nullptr, &error);
    if (at_target == Presence::kUnknown) return {target, error};
    if (at_target == Presence::kFolder) {
      Failure failure = TakeItBack(target);
      if (failure.failed()) return failure;
    }
    if (!entry().replaces) return {};
    // What stood there comes back, or beside what stays there now.
    const std::string backup = BackupPath(plan(), entry());
    const Presence backed_up = platform::Probe(backup, nullptr, &error);
    if (backed_up == Presence::kUnknown) return {backup, error};
    if (backed_up == Presence::kAbsent) return {};
    if (platform::Probe(target) == Presence::kAbsent) return rules().Restore(index_, backup, target);
    return rules().KeepAt(backup, target, "it stood where the update put " + target);
  }

  // Renamed away from the staging folder, unless it was copied from there.
  void Tidy() override {
    if (entry().replaces) pass_.TidyBackup(index_);
    if (plan().CopiesAcrossVolumes()) TidyStaged();
  }

  Failure MovedWhatItOwns(PassKind, bool* moved) override {
    *moved = true;
    return {};
  }

 private:
  // The folder at `target`: sent back whole when it holds only what we
  // placed; else what we placed leaves entry by entry, and it stays.
  Failure TakeItBack(const std::string& target) {
    if (rules().HoldsOnlyOurs(index_)) return rules().MoveAway(index_, target, true);
    Failure failure = rules().TakeOursOut(index_);
    if (!failure.failed()) pass_.disk().RemoveEmptyFolder(target + "\\");
    return failure;
  }
};

}  // namespace

std::unique_ptr<Step> MakeNewFolderStep(Pass& pass, size_t index) {
  return std::make_unique<NewFolderStep>(pass, index);
}

}  // namespace update
