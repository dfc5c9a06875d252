// A folder new to the install folder: renamed into place with all it holds,
// which it owns and moves along. Its undo sends it back whole when it holds
// only what we placed; else what we placed leaves entry by entry, and the
// rest (a file Orbelin wrote into it meanwhile) stays, with its folder.
#include "platform/fs.h"
#include "program/install/rollback_folder.h"
#include "program/install/steps.h"

namespace update {
namespace {

using platform::Presence;

class NewFolderStep : public FolderStep {
 public:
  using FolderStep::FolderStep;

  Failure Do() override { return steps_.PutInPlace(index_); }

  Failure Undo() override {
    const std::string target = TargetPath(plan(), entry());
    Failure link;
    const Way way = steps_.ways().To(target, &link);
    if (way != Way::kClear) return way == Way::kCantTell ? link : Failure();  // behind a link: not in the install folder
    DWORD error = ERROR_SUCCESS;
    const Presence at_target = platform::Probe(target, nullptr, &error);
    if (at_target == Presence::kUnknown) return {target, error};
    if (at_target != Presence::kFolder) return {};  // not moved, or not ours
    if (steps_.HoldsOnlyOurs(index_)) {
      error = steps_.MoveAway(index_, target, true);
      return Failure::Of(target, error);
    }
    Failure failure = steps_.TakeOursOut(index_);
    if (!failure.failed()) steps_.disk().RemoveEmptyFolder(target + "\\");
    return failure;
  }

  // Renamed away from the staging folder, unless it was copied from there.
  void Tidy() override {
    if (plan().CopiesAcrossVolumes()) TidyStaged();
  }

  bool MovedWhatItOwns(Pass, Failure*) override { return true; }
};

}  // namespace

std::unique_ptr<Step> MakeNewFolderStep(Steps& steps, size_t index) {
  return std::make_unique<NewFolderStep>(steps, index);
}

}  // namespace update
