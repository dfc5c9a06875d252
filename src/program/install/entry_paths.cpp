#include "program/install/entry_paths.h"

#include "platform/fs.h"
#include "platform/text.h"

namespace update {
namespace {

bool HasOwnNames(const Entry& entry) { return TraitsOf(entry.kind).Is(kHasOwnNames); }

std::string Below(const std::string& root, const std::string& path) { return path.substr(root.size()); }

}  // namespace

Entry ManifestEntry() {
  Entry manifest;
  manifest.kind = EntryKind::kManifest;
  return manifest;
}

Entry FileEntry(const std::string& path) {
  Entry file;
  file.kind = EntryKind::kFile;
  file.path = path;
  return file;
}

std::string RootOf(const Plan& plan, const Entry& entry) {
  std::string root;
  for (const std::string& linked : plan.linked_roots)
    if (platform::IsBelow(entry.path, linked) && linked.size() > root.size()) root = linked;
  return root;
}

std::string RollbackFolder(const Plan& plan, const std::string& root) {
  return plan.install + root + kRollbackFolderName + "\\";
}

std::string TargetRelative(const Entry& entry) { return HasOwnNames(entry) ? kManifestName : entry.path; }

std::string TargetPath(const Plan& plan, const Entry& entry) { return plan.install + TargetRelative(entry); }

std::string StagedPath(const Plan& plan, const Entry& entry) {
  if (HasOwnNames(entry)) return plan.install + kNewManifestName;
  return plan.staging + entry.path;
}

bool IsStaged(const Plan& plan, const Entry& entry) {
  platform::FileFacts facts;
  switch (platform::Probe(StagedPath(plan, entry), &facts)) {
    case platform::Presence::kFile:
      return IsFileKind(entry.kind) && IsSameFile(entry.size, entry.write_time, facts);
    case platform::Presence::kFolder:
      return IsFolderKind(entry.kind);
    default:
      return false;
  }
}

std::string SourcePath(const Plan& plan, const Entry& entry) {
  if (HasOwnNames(entry) || !plan.CopiesAcrossVolumes()) return StagedPath(plan, entry);
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.copies + "\\" + Below(root, entry.path);
}

std::string BackupPath(const Plan& plan, const Entry& entry) {
  if (HasOwnNames(entry)) return RollbackFolder(plan, "") + plan.backup + kManifestBackupSuffix;
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.backup + "\\" + Below(root, entry.path);
}

std::string SwappedPath(const Plan& plan, const Entry& entry) {
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.backup + kSwappedSuffix + "\\" + Below(root, entry.path);
}

std::string SecondNamePath(const Plan& plan, const Entry& entry) {
  const std::string root = RootOf(plan, entry);
  return RollbackFolder(plan, root) + plan.backup + kSecondNamesSuffix + "\\" + Below(root, entry.path);
}

std::string DataPath(const Plan& plan, const Entry& entry) {
  const Entry* new_manifest = HasOwnNames(entry) ? StagedNewManifest(plan) : nullptr;
  return StagedPath(plan, new_manifest ? *new_manifest : entry);
}

const Entry* StagedFileAtTop(const Plan& plan, const char* name) {
  for (const Entry& e : plan.entries)
    if (IsStagedFile(e.kind) && platform::SameName(e.path, name)) return &e;
  return nullptr;
}

const Entry* StagedNewManifest(const Plan& plan) { return StagedFileAtTop(plan, kNewManifestName); }

std::string BackupOfManifestBackup(const std::string& name) {
  const std::string suffix = kManifestBackupSuffix;
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
  return name.substr(0, name.size() - suffix.size());
}

}  // namespace update
