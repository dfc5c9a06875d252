#include "program/install/flush.h"

#include <set>

#include "platform/text.h"
#include "program/install/rollback_folder.h"

namespace update {

Failure FlushPlaced(Plan* plan, Disk& disk, const std::vector<size_t>& indexes) {
  std::vector<size_t> files;
  std::vector<std::string> paths;
  for (size_t i : indexes) {
    if (!IsFileKind(plan->entries[i].kind)) continue;
    files.push_back(i);
    paths.push_back(DataPath(*plan, plan->entries[i]));
  }
  size_t failed = 0;
  const DWORD error = disk.FlushAll(paths, &failed);
  if (error != ERROR_SUCCESS) return {paths[failed], error};
  for (size_t i : files) plan->entries[i].flushed = true;
  return {};
}

Failure FlushPlaced(Plan* plan, Disk& disk) {
  std::vector<size_t> every(plan->entries.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = i;
  return FlushPlaced(plan, disk, every);
}

Failure FlushChangedFolders(const Plan& plan, Disk& disk) {
  std::string system;  // one that can't be told is flushed as FAT would be
  if (disk.FileSystemNameOf(plan.install, &system) && system != "FAT" && system != "FAT32" && system != "exFAT")
    return {};
  std::set<std::string> folders;
  const auto with_parents = [&folders](std::string path) {
    while (!(path = ParentOf(path)).empty() && folders.insert(path).second) {
    }
  };
  with_parents(RollbackFolder(plan, "") + kCommitMarkName);
  for (const Entry& e : plan.entries) {
    with_parents(TargetPath(plan, e));
    with_parents(SourcePath(plan, e));
    if (e.replaces || TraitsOf(e.kind).Is(kGoesAsideWhole)) with_parents(BackupPath(plan, e));
  }
  for (const std::string& folder : folders) {
    const DWORD error = disk.Flush(folder);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      return {folder, error};
  }
  return {};
}

bool AllPlacedFlushed(const Plan& plan) {
  for (const Entry& e : plan.entries)
    if (IsFileKind(e.kind) && !e.flushed) return false;
  return true;
}

}  // namespace update
