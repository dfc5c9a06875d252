// A merged folder whose installed namesake is a link (a data folder moved to
// another drive), recorded in the plan: its entries are done one by one,
// with a rollback folder of its own inside it, so that their backups and
// copies stay on its volume (rollback_folder.h: RootOf). Nothing of its own
// to do or undo; its emptied staged folder goes after the commit.
#include "program/install/entry_paths.h"
#include "program/install/steps.h"

namespace update {
namespace {

class LinkedFolderStep : public FolderStep {
 public:
  using FolderStep::FolderStep;

  // Its entries are copied into its own rollback folder, on its volume.
  Failure CopyIn(std::uint64_t*) override {
    const std::string target = TargetPath(plan(), entry());
    const DWORD error = pass_.disk().MakeFoldersBelow(
        target + "\\", RollbackFolder(plan(), entry().path + "\\") + plan().copies + "\\");
    return Failure::Of(target, error);
  }
};

}  // namespace

std::unique_ptr<Step> MakeLinkedFolderStep(Pass& pass, size_t index) {
  return std::make_unique<LinkedFolderStep>(pass, index);
}

}  // namespace update
