// A folder whose installed namesake is a folder, and which is not swapped
// (swap_step.cpp says when one is): its entries are done one by one, into
// the installed folder; it has nothing of its own to do or undo. Its emptied
// staged folder goes after the commit.
#include "program/install/steps.h"

namespace update {

std::unique_ptr<Step> MakeMergedFolderStep(Pass& pass, size_t index) {
  return std::make_unique<FolderStep>(pass, index);
}

}  // namespace update
