#include "program/install/steps.h"

#include "platform/fs.h"
#include "platform/text.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

bool Failed(MoveFailure* failure, const std::string& path, DWORD error) {
  *failure = {path, error};
  return false;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\', path.size() - 2);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}

}  // namespace

bool Steps::Places(EntryKind kind) {
  return kind == EntryKind::kFile || kind == EntryKind::kFolder || kind == EntryKind::kManifest;
}

DWORD Steps::CopyIn(const Entry& entry, std::string* culprit, std::uint64_t* placed_time) {
  *culprit = TargetPath(plan_, entry);
  switch (entry.kind) {
    case EntryKind::kFile:
    case EntryKind::kInnerFile: {
      const std::string copy = SourcePath(plan_, entry);
      DWORD error = disk_.Copy(StagedPath(plan_, entry), copy, [&](std::uint64_t bytes) {
        report_.bytes_copied += bytes;
        if (progress_) progress_->BytesCopied(bytes);
      });
      // What the target's volume kept of the copy's time (to the second on
      // FAT and many shares; some ignore the time set altogether).
      FileFacts facts;
      if (error == ERROR_SUCCESS && platform::Probe(copy, &facts, &error) == Presence::kFile) {
        *placed_time = facts.write_time;
      } else if (error == ERROR_SUCCESS) {
        error = ERROR_FILE_NOT_FOUND;
      }
      return error;
    }
    case EntryKind::kLinkedFolder:
      // Its entries are copied into its own rollback folder, on its volume.
      return disk_.MakeFolders(RollbackFolder(plan_, entry.path + "\\"), plan_.copies + "\\");
    case EntryKind::kFolder:
    case EntryKind::kInnerFolder:
    case EntryKind::kMergedFolder:
      return disk_.MakeFolder(SourcePath(plan_, entry));
    case EntryKind::kManifest:
      break;
  }
  return ERROR_SUCCESS;
}

DWORD Steps::Do(const Entry& entry, std::string* culprit) {
  if (!Places(entry.kind)) return ERROR_SUCCESS;
  const std::string source = SourcePath(plan_, entry);
  const std::string target = TargetPath(plan_, entry);
  if (entry.replaces) {
    const std::string backup = BackupPath(plan_, entry);
    const std::string rollback = RollbackFolder(plan_, RootOf(plan_, entry));
    *culprit = backup;
    DWORD error = disk_.MakeFolders(rollback, backup.substr(rollback.size()));
    if (error != ERROR_SUCCESS) return error;
    *culprit = target;
    error = disk_.Rename(target, backup);
    if (error != ERROR_SUCCESS) return error;
    if (entry.kind != EntryKind::kManifest) ++report_.files_replaced;
  }
  // Name what the user would look for: the staged file, or where it was going.
  *culprit = plan_.CopiesAcrossVolumes() ? target : source;
  const DWORD error = disk_.Rename(source, target);
  if (error != ERROR_SUCCESS) return error;
  if (entry.kind == EntryKind::kManifest) {
    report_.manifest_swapped = true;
  } else {
    ++report_.entries_moved;
  }
  if (progress_) progress_->EntryPlaced();
  return ERROR_SUCCESS;
}

bool Steps::Undo(size_t index, MoveFailure* failure) {
  switch (plan_.entries[index].kind) {
    case EntryKind::kFile:
    case EntryKind::kManifest:
      return UndoFile(index, failure);
    case EntryKind::kFolder:
      return UndoNewFolder(index, failure);
    default:
      return true;  // inner entries go with their folder; merged folders were there before
  }
}

// A file, or the manifest. At its place the undo finds the update's own
// file, which leaves, and the backup comes back; or nothing, and the backup
// comes back; or something else (a repair install wrote it, or the user),
// which stays, and the backup is discarded.
bool Steps::UndoFile(size_t index, MoveFailure* failure) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string backup = BackupPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  if (entry.replaces) {
    // The backup tells whether the installed file was moved at all.
    const Presence backed_up = platform::Probe(backup, nullptr, &error);
    if (backed_up == Presence::kUnknown) return Failed(failure, backup, error);
    if (backed_up == Presence::kAbsent) return true;
  }
  FileFacts facts;
  const Presence at_target = platform::Probe(target, &facts, &error);
  if (at_target == Presence::kUnknown) return Failed(failure, target, error);
  if (at_target == Presence::kFile && IsOurs(entry, facts)) {
    error = MoveAway(index, target, true);
    if (error != ERROR_SUCCESS) return Failed(failure, target, error);
  } else if (at_target != Presence::kAbsent) {
    if (!entry.replaces) return true;  // not ours: it stays
    ++report_.foreign_kept;
    error = Discard(index, backup, ("its place holds a file the update did not put there, which is kept: " + target).c_str());
    return error == ERROR_SUCCESS || Failed(failure, backup, error);
  }
  if (!entry.replaces) return true;
  return RestoreBackup(index, backup, target, failure);
}

bool Steps::PutBackupBack(size_t index, MoveFailure* failure) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string backup = BackupPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(target, nullptr, &error)) {
    case Presence::kUnknown:
      return Failed(failure, target, error);
    case Presence::kFile:
      error = Discard(index, target, "the previous version's file comes back in its place");
      if (error != ERROR_SUCCESS) return Failed(failure, target, error);
      break;
    case Presence::kAbsent:
      break;
    default:  // a folder or a link where the file was: it stays
      ++report_.foreign_kept;
      error = Discard(index, backup, ("a folder or link stands in its place: " + target).c_str());
      return error == ERROR_SUCCESS || Failed(failure, backup, error);
  }
  return RestoreBackup(index, backup, target, failure);
}

// Puts a backup back in its place, making its folder again when something
// deleted it: only below the install folder, or the linked folder it lies
// in, and never through a link. Where a file or link stands in the way of
// that folder, the backup is discarded instead.
bool Steps::RestoreBackup(size_t index, const std::string& backup, const std::string& target, MoveFailure* failure) {
  DWORD error = disk_.Rename(backup, target);
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::string base = plan_.install + RootOf(plan_, plan_.entries[index]);
    const std::string folder = ParentOf(target);
    error = ERROR_SUCCESS;
    for (size_t slash = folder.find('\\', base.size()); slash != std::string::npos && error == ERROR_SUCCESS;
         slash = folder.find('\\', slash + 1))
      error = disk_.MakeFolder(folder.substr(0, slash + 1));
    if (error == ERROR_SUCCESS) {
      runlog::Write("made again the folder of " + target + ", which was gone");
      error = disk_.Rename(backup, target);
    } else if (!IsBusyError(error)) {
      ++report_.foreign_kept;
      error = Discard(index, backup, ("its folder can't be made again: " + folder).c_str());
    }
  }
  return error == ERROR_SUCCESS || Failed(failure, target, error);
}

// A folder new to the install folder goes back whole when it holds only what
// we placed; else what we placed goes entry by entry, and the rest stays
// with its folder.
bool Steps::UndoNewFolder(size_t index, MoveFailure* failure) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  const Presence at_target = platform::Probe(target, nullptr, &error);
  if (at_target == Presence::kUnknown) return Failed(failure, target, error);
  if (at_target != Presence::kFolder) return true;  // not moved, or not ours
  if (HoldsOnlyOurs(entry)) {
    error = MoveAway(index, target, true);
    return error == ERROR_SUCCESS || Failed(failure, target, error);
  }
  for (size_t i = plan_.entries.size(); i-- > index + 1;) {
    const Entry& inner = plan_.entries[i];
    if (!IsInside(inner.path, entry.path)) continue;
    const std::string path = TargetPath(plan_, inner);
    FileFacts facts;
    const Presence found = platform::Probe(path, &facts, &error);
    if (found == Presence::kUnknown) return Failed(failure, path, error);
    if (inner.kind == EntryKind::kInnerFile && found == Presence::kFile && IsOurs(inner, facts)) {
      error = MoveAway(i, path, false);
      if (error != ERROR_SUCCESS) return Failed(failure, path, error);
    } else if (inner.kind == EntryKind::kInnerFolder && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  disk_.RemoveEmptyFolder(target + "\\");
  return true;
}

bool Steps::IsOurs(const Entry& entry, const FileFacts& facts) const {
  return IsSameFile(entry.size, entry.placed_time, facts);
}

bool Steps::HoldsOnlyOurs(const Entry& folder) const {
  if (by_path_.empty())
    for (const Entry& e : plan_.entries) by_path_[e.path] = &e;
  bool only_ours = true;
  const std::string base = folder.path + "\\";
  platform::WalkTree(plan_.install + base, [&](const std::string& relative, const FileFacts& facts) {
    const auto found = by_path_.find(base + relative);
    const Entry* inner = found == by_path_.end() ? nullptr : found->second;
    const bool ours = inner && ((inner->kind == EntryKind::kInnerFolder && facts.IsFolder()) ||
                                (inner->kind == EntryKind::kInnerFile && IsOurs(*inner, facts)));
    only_ours = only_ours && ours;
    return ours && facts.IsFolder();
  });
  return only_ours;
}

DWORD Steps::MoveAway(size_t index, const std::string& path, bool may_go_back) {
  const Entry& entry = plan_.entries[index];
  if (may_go_back) {
    // Across volumes the staged files were never moved: ours go back to their copies' place.
    const std::string back = plan_.CopiesAcrossVolumes() && entry.kind != EntryKind::kManifest
                                 ? SourcePath(plan_, entry)
                                 : StagedPath(plan_, entry);
    if (platform::Probe(back) == Presence::kAbsent && platform::Probe(ParentOf(back)) == Presence::kFolder) {
      // Another volume (the install folder was moved), or a spot taken meanwhile: discarded below.
      const DWORD error = disk_.Rename(path, back);
      if (error == ERROR_SUCCESS || IsBusyError(error)) return error;
    }
  }
  // Our copy of a file still staged: nothing of the user's is lost.
  if (plan_.CopiesAcrossVolumes() && entry.kind != EntryKind::kManifest) return disk_.Rename(path, DiscardPath(index));
  return Discard(index, path, "its staging spot is taken, gone or on another volume");
}

DWORD Steps::Discard(size_t index, const std::string& path, const char* why) {
  runlog::Write("discarded " + path + ": " + why);
  return disk_.Rename(path, DiscardPath(index));
}

std::string Steps::DiscardPath(size_t index) {
  const std::string folder =
      RollbackFolder(plan_, RootOf(plan_, plan_.entries[index])) + kDiscardFolderName + "\\";
  disk_.MakeFolders(folder, "");
  // A name nothing has: an undo interrupted before may have left one.
  std::string path = folder + std::to_string(index);
  for (int n = 2; platform::Probe(path) != Presence::kAbsent; ++n) path = folder + std::to_string(index) + "." + std::to_string(n);
  return path;
}

void Steps::Tidy(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string staged = StagedPath(plan_, entry);
  const bool copied = plan_.CopiesAcrossVolumes();
  switch (entry.kind) {
    case EntryKind::kFile:
    case EntryKind::kInnerFile:
      if (entry.replaces) disk_.Delete(BackupPath(plan_, entry));
      // Copied, so still staged; unless another update was staged since under the same name.
      if (copied && IsStaged(entry)) disk_.Delete(staged);
      break;
    case EntryKind::kManifest:
      if (entry.replaces) disk_.Delete(BackupPath(plan_, entry));
      break;
    case EntryKind::kFolder:
    case EntryKind::kInnerFolder:
      if (copied) disk_.RemoveEmptyFolder(staged + "\\");
      break;
    case EntryKind::kMergedFolder:
    case EntryKind::kLinkedFolder:
      disk_.RemoveEmptyFolder(staged + "\\");  // only an empty one goes
      break;
  }
}

bool Steps::IsStaged(const Entry& entry) const {
  FileFacts facts;
  switch (platform::Probe(StagedPath(plan_, entry), &facts)) {
    case Presence::kFile:
      return entry.kind != EntryKind::kFolder && entry.kind != EntryKind::kInnerFolder &&
             entry.kind != EntryKind::kMergedFolder && entry.kind != EntryKind::kLinkedFolder &&
             IsSameFile(entry.size, entry.write_time, facts);
    case Presence::kFolder:
      return entry.kind == EntryKind::kFolder || entry.kind == EntryKind::kInnerFolder ||
             entry.kind == EntryKind::kMergedFolder || entry.kind == EntryKind::kLinkedFolder;
    default:
      return false;
  }
}

}  // namespace update
