#include "program/install/plan.h"

#include <algorithm>

#include "platform/fs.h"
#include "program/install/install.h"

namespace update {
namespace {

std::string Below(const std::string& root, const std::string& path) { return path.substr(root.size()); }

}  // namespace

std::uint64_t TimePrecision(std::uint64_t time) {
  constexpr std::uint64_t kSecond = 10000000;  // in 100 ns units
  for (const std::uint64_t precision : {2 * kSecond, kSecond, kSecond / 100})
    if (time % precision == 0) return precision;
  return 1;
}

bool IsSameFile(std::uint64_t size, std::uint64_t time, const platform::FileFacts& facts) {
  if (!facts.IsFile() || facts.size != size || time == 0) return false;
  const std::uint64_t apart = time > facts.write_time ? time - facts.write_time : facts.write_time - time;
  return apart < std::max(TimePrecision(time), TimePrecision(facts.write_time));
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\', path.size() - 2);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

std::string RootOf(const Plan& plan, const Entry& entry) {
  std::string root;
  for (const std::string& linked : plan.linked_roots)
    if (IsBelow(entry.path, linked) && linked.size() > root.size()) root = linked;
  return root;
}

std::string RollbackFolder(const Plan& plan, const std::string& root) {
  return plan.install + root + kRollbackFolderName + "\\";
}

std::string SourcePath(const Plan& plan, const Entry& entry) {
  if (entry.kind == EntryKind::kManifest) return plan.install + kNewManifestName;
  if (!plan.CopiesAcrossVolumes()) return plan.staging + entry.path;
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.copies + "\\" + Below(root, entry.path);
}

std::string TargetPath(const Plan& plan, const Entry& entry) {
  if (entry.kind == EntryKind::kManifest) return plan.install + kManifestName;
  return plan.install + entry.path;
}

std::string BackupPath(const Plan& plan, const Entry& entry) {
  // Beside the backup folder, not in it: a staged file may be called installed_upd.xml too.
  if (entry.kind == EntryKind::kManifest) return RollbackFolder(plan, "") + plan.backup + ".manifest";
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.backup + "\\" + Below(root, entry.path);
}

std::string SwappedPath(const Plan& plan, const Entry& entry) {
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.backup + kSwappedSuffix + "\\" + Below(root, entry.path);
}

std::string StagedPath(const Plan& plan, const Entry& entry) {
  if (entry.kind == EntryKind::kManifest) return plan.install + kNewManifestName;
  return plan.staging + entry.path;
}

std::string LockFilePath(const std::string& install_folder) {
  return platform::FullPath(install_folder) + kLockFileName;
}

}  // namespace update
