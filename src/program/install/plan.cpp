/*
 * Works out from a plan's entries which entry moves which along and where each one's paths lie,
 * and tells the update's files from others by size and time. AssignOwners has to run once the
 * entries are complete: Places reads the owners, and the backup, copy and swap paths read
 * linked_roots through RootOf. Paths are joined and compared as plain text, so folders must end
 * with a backslash and letter case counts.
 */
#include "program/install/plan.h"

#include <algorithm>
#include <unordered_map>

#include "platform/fs.h"
#include "program/install/install.h"

namespace update {
namespace {

std::string Below(const std::string& root, const std::string& path) { return path.substr(root.size()); }

}  // namespace

bool IsFileKind(EntryKind kind) { return kind == EntryKind::kFile || kind == EntryKind::kManifest; }

bool IsFolderKind(EntryKind kind) { return !IsFileKind(kind) && kind != EntryKind::kExtra; }

bool IsStagedKind(EntryKind kind) { return kind != EntryKind::kManifest && kind != EntryKind::kExtra; }

// Needs each folder listed before what it holds, as the planner's walk does, since an entry finds
// only movers already seen. Owners are indexes into entries, so inserting or removing entries
// calls for another run.
void AssignOwners(Plan* plan) {
  std::unordered_map<std::string, long> movers;  // "path\" of the new and swapped folders
  plan->linked_roots.clear();
  for (size_t i = 0; i < plan->entries.size(); ++i) {
    Entry& e = plan->entries[i];
    e.owner = kNoOwner;
    // Goes upwards and stops at the first mover, so a file in a new folder inside a swapped one is
    // owned by the new folder.
    for (std::string up = ParentOf(e.path); !up.empty() && e.owner == kNoOwner; up = ParentOf(up)) {
      const auto found = movers.find(up);
      if (found != movers.end()) e.owner = found->second;
    }
    if (e.kind == EntryKind::kFolder || e.kind == EntryKind::kSwappedFolder)
      movers[e.path + "\\"] = static_cast<long>(i);
    if (e.kind == EntryKind::kLinkedFolder) plan->linked_roots.push_back(e.path + "\\");
  }
}

// A file directly owned by a swapped folder still counts, although the swap moves it along.
bool Places(const Plan& plan, size_t index) {
  const Entry& e = plan.entries[index];
  if (e.kind != EntryKind::kFile && e.kind != EntryKind::kManifest && e.kind != EntryKind::kFolder) return false;
  return e.owner == kNoOwner || plan.entries[e.owner].kind != EntryKind::kFolder;
}

std::uint64_t TimePrecision(std::uint64_t time) {
  constexpr std::uint64_t kSecond = 10000000;  // in 100 ns units
  // Coarsest first, because a multiple of 2 s also divides by the finer steps. 30000000 (3 s)
  // fails for 2 s and gives 1 s.
  for (const std::uint64_t precision : {2 * kSecond, kSecond, kSecond / 100})
    if (time % precision == 0) return precision;
  return 1;
}

bool IsSameFile(std::uint64_t size, std::uint64_t time, const platform::FileFacts& facts) {
  if (!facts.IsFile() || facts.size != size || time == 0) return false;
  // Subtracts the smaller from the larger, as an unsigned difference would wrap. Against a time of
  // 4 s, 5.3 s passes but 6 s does not, being a full 2 s apart.
  const std::uint64_t apart = time > facts.write_time ? time - facts.write_time : facts.write_time - time;
  return apart < std::max(TimePrecision(time), TimePrecision(facts.write_time));
}

bool IsOurs(const Plan& plan, const Entry& entry, const platform::FileFacts& facts) {
  if (plan.from_backups) return facts.IsFile();
  return IsSameFile(entry.size, entry.placed_time, facts);
}

std::string ParentOf(const std::string& path) {
  // Starting before the last character skips a trailing backslash: "data\sub\" and "data\sub" both
  // give "data\". For an empty path the subtraction wraps, the search finds nothing and the result
  // is "".
  const size_t slash = path.find_last_of('\\', path.size() - 2);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// The longest match wins, so an entry below a link inside a linked folder belongs to the inner
// one.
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
  // The root is cut from the entry's path so that it isn't repeated: with copies in "new",
  // "data\a.txt" below the linked "data\" comes from "data\obupdate_rollback\new\a.txt".
  return RollbackFolder(plan, root) + plan.copies + "\\" + Below(root, entry.path);
}

std::string TargetPath(const Plan& plan, const Entry& entry) {
  if (entry.kind == EntryKind::kManifest) return plan.install + kManifestName;
  return plan.install + entry.path;
}

std::string BackupPath(const Plan& plan, const Entry& entry) {
  // Beside the backup folder, not in it: a staged file may be called installed_upd.xml too.
  if (entry.kind == EntryKind::kManifest) return RollbackFolder(plan, "") + plan.backup + kManifestBackupSuffix;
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
