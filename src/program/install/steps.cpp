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

bool IsFileKind(EntryKind kind) { return kind == EntryKind::kFile || kind == EntryKind::kInnerFile; }

bool IsFolderKind(EntryKind kind) {
  return kind == EntryKind::kFolder || kind == EntryKind::kInnerFolder || kind == EntryKind::kMergedFolder ||
         kind == EntryKind::kLinkedFolder || kind == EntryKind::kSwappedFolder;
}

}  // namespace

Steps::Steps(const Plan& plan, Disk& disk, InstallReport& report, InstallProgress* progress)
    : plan_(plan), disk_(disk), report_(report), progress_(progress), swap_of_(plan.entries.size(), -1) {
  std::unordered_map<std::string, size_t> swaps;
  for (size_t i = 0; i < plan.entries.size(); ++i)
    if (plan.entries[i].kind == EntryKind::kSwappedFolder) swaps[plan.entries[i].path + "\\"] = i;
  if (swaps.empty()) return;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const std::string& path = plan.entries[i].path;
    for (size_t slash = path.find('\\'); slash != std::string::npos; slash = path.find('\\', slash + 1)) {
      const auto found = swaps.find(path.substr(0, slash + 1));
      if (found != swaps.end()) swap_of_[i] = static_cast<long>(found->second);
    }
  }
}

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
    case EntryKind::kSwappedFolder:
      return disk_.MakeFolder(SourcePath(plan_, entry));
    case EntryKind::kManifest:
      break;
  }
  return ERROR_SUCCESS;
}

DWORD Steps::Do(size_t index, std::string* culprit) {
  const Entry& entry = plan_.entries[index];
  const long swap = swap_of_[index];
  if (swap >= 0 && landed_[static_cast<size_t>(swap)]) return ERROR_SUCCESS;  // came in with its folder
  if (entry.kind == EntryKind::kSwappedFolder) return DoSwap(index, culprit);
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

DWORD Steps::DoSwap(size_t index, std::string* culprit) {
  if (refused_[index]) return ERROR_SUCCESS;  // its entries take the file-by-file road
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string aside = SwappedPath(plan_, entry);
  const std::string rollback = RollbackFolder(plan_, RootOf(plan_, entry));
  *culprit = aside;
  DWORD error = disk_.MakeFolders(rollback, aside.substr(rollback.size()));
  if (error != ERROR_SUCCESS) return error;
  *culprit = target;
  error = disk_.RenameWithoutWaiting(target, aside);
  if (IsBusyError(error)) {
    runlog::Write("swap refused: " + target + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    refused_[index] = true;
    return ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) return error;
  const std::string source = SourcePath(plan_, entry);
  *culprit = plan_.CopiesAcrossVolumes() ? target : source;
  error = disk_.RenameWithoutWaiting(source, target);
  if (IsBusyError(error)) {
    // The staged folder is in use (a scanner at the fresh download): the
    // installed one comes back, and the files go one by one.
    runlog::Write("swap refused: " + source + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    *culprit = target;
    error = disk_.Rename(aside, target);
    if (error != ERROR_SUCCESS) return error;
    refused_[index] = true;
    return ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) return error;
  landed_[index] = true;
  std::uint64_t placed = 0;
  for (size_t i = index + 1; i < plan_.entries.size(); ++i) {
    if (swap_of_[i] != static_cast<long>(index)) continue;
    const Entry& inner = plan_.entries[i];
    if (!Places(inner.kind)) continue;
    ++placed;
    if (inner.replaces) ++report_.files_replaced;
  }
  report_.entries_moved += placed;
  ++report_.folders_swapped;
  if (progress_) progress_->EntriesPlaced(placed);
  return ERROR_SUCCESS;
}

bool Steps::Undo(size_t index, MoveFailure* failure) {
  const long swap = swap_of_[index];
  if (swap >= 0) {
    // Landed whole: the swap's own undo puts its folder back whole.
    DWORD error = ERROR_SUCCESS;
    const Presence taken = SwapTaken(static_cast<size_t>(swap), &error);
    if (taken == Presence::kUnknown) return Failed(failure, SwappedPath(plan_, plan_.entries[swap]), error);
    if (taken != Presence::kAbsent) return true;
  }
  switch (plan_.entries[index].kind) {
    case EntryKind::kFile:
    case EntryKind::kManifest:
      return UndoFile(index, failure);
    case EntryKind::kFolder:
      return UndoNewFolder(index, failure);
    case EntryKind::kSwappedFolder:
      return UndoSwap(index, failure);
    default:
      return true;  // inner entries go with their folder; merged folders were there before
  }
}

Presence Steps::SwapTaken(size_t index, DWORD* error) {
  const auto known = taken_.find(index);
  if (known != taken_.end()) return known->second;
  const Presence taken = platform::Probe(SwappedPath(plan_, plan_.entries[index]), nullptr, error);
  if (taken != Presence::kUnknown) taken_[index] = taken;
  return taken;
}

// The installed folder a swap put aside comes back whole. In its place the
// undo finds the staged folder we put there, holding only what we placed
// (it goes back to its staging spot, or is discarded), or nothing, or that
// folder with something else in it too (ours leaves entry by entry and the
// installed folder's entries come back beside what stays), or something
// else altogether, which stays.
bool Steps::UndoSwap(size_t index, MoveFailure* failure) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string aside = SwappedPath(plan_, entry);
  taken_.erase(index);
  DWORD error = ERROR_SUCCESS;
  const Presence taken = platform::Probe(aside, nullptr, &error);
  if (taken == Presence::kUnknown) return Failed(failure, aside, error);
  if (taken == Presence::kAbsent) return true;  // not taken, or undone
  switch (platform::Probe(target, nullptr, &error)) {
    case Presence::kUnknown:
      return Failed(failure, target, error);
    case Presence::kAbsent:
      break;
    case Presence::kFolder:
      if (HoldsOnlyOurs(index)) {
        error = MoveAway(index, target, true);
        if (error != ERROR_SUCCESS) return Failed(failure, target, error);
        break;
      }
      return TakeOursOut(index, failure) && MergeBack(aside, target, failure);
    default:
      ++report_.foreign_kept;
      error = Discard(index, aside, ("a file or link stands in its place, which is kept: " + target).c_str());
      return error == ERROR_SUCCESS || Failed(failure, aside, error);
  }
  return RestoreBackup(index, aside, target, failure);
}

bool Steps::TakeOursOut(size_t index, MoveFailure* failure) {
  const std::string folder = plan_.entries[index].path + "\\";
  for (size_t i = plan_.entries.size(); i-- > index + 1;) {
    const Entry& inner = plan_.entries[i];
    if (!IsBelow(inner.path, folder)) continue;
    const std::string path = TargetPath(plan_, inner);
    FileFacts facts;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(path, &facts, &error);
    if (found == Presence::kUnknown) return Failed(failure, path, error);
    if (IsFileKind(inner.kind) && found == Presence::kFile && IsOurs(inner, facts)) {
      error = MoveAway(i, path, false);
      if (error != ERROR_SUCCESS) return Failed(failure, path, error);
    } else if (IsFolderKind(inner.kind) && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  return true;
}

bool Steps::MergeBack(const std::string& backup, const std::string& target, MoveFailure* failure) {
  MoveFailure first;
  platform::WalkTree(backup + "\\", [&](const std::string& relative, const FileFacts& facts) {
    if (!first.path.empty()) return false;
    const std::string place = target + "\\" + relative;
    DWORD error = ERROR_SUCCESS;
    const Presence there = platform::Probe(place, nullptr, &error);
    if (there == Presence::kAbsent) {
      error = disk_.Rename(backup + "\\" + relative, place);
      if (error != ERROR_SUCCESS) first = {place, error};
      return false;  // moved with all it holds
    }
    if (there == Presence::kUnknown) {
      first = {place, error};
      return false;
    }
    if (facts.IsFolder() && there == Presence::kFolder) return true;
    ++report_.foreign_kept;  // what stands there stays; this backup goes with the rollback folder
    runlog::Write("kept " + place + ", which the update did not put there; its backup is discarded");
    return false;
  });
  if (!first.path.empty()) {
    *failure = first;
    return false;
  }
  return true;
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
  if (HoldsOnlyOurs(index)) {
    error = MoveAway(index, target, true);
    return error == ERROR_SUCCESS || Failed(failure, target, error);
  }
  if (!TakeOursOut(index, failure)) return false;
  disk_.RemoveEmptyFolder(target + "\\");
  return true;
}

bool Steps::IsOurs(const Entry& entry, const FileFacts& facts) const {
  return IsSameFile(entry.size, entry.placed_time, facts);
}

bool Steps::HoldsOnlyOurs(size_t folder) const {
  if (by_path_.empty())
    for (size_t i = 0; i < plan_.entries.size(); ++i) by_path_[plan_.entries[i].path] = i;
  bool only_ours = true;
  const std::string base = plan_.entries[folder].path + "\\";
  platform::WalkTree(plan_.install + base, [&](const std::string& relative, const FileFacts& facts) {
    const auto found = by_path_.find(base + relative);
    const Entry* inner = found == by_path_.end() ? nullptr : &plan_.entries[found->second];
    const bool ours = inner && ((IsFolderKind(inner->kind) && facts.IsFolder()) ||
                                (IsFileKind(inner->kind) && IsOurs(*inner, facts)));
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
  const long swap = swap_of_[index];
  DWORD error = ERROR_SUCCESS;
  if (swap >= 0 && SwapTaken(static_cast<size_t>(swap), &error) == Presence::kFolder) {
    // Came in with its folder: no backup of its own; across volumes still staged.
    if (copied && IsFileKind(entry.kind) && IsStaged(entry)) disk_.Delete(staged);
    if (copied && IsFolderKind(entry.kind)) disk_.RemoveEmptyFolder(staged + "\\");
    return;
  }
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
    case EntryKind::kSwappedFolder:
      // The installed folder it put aside; a tree walk never enters a link.
      if (SwapTaken(index, &error) == Presence::kFolder) disk_.DeleteTree(SwappedPath(plan_, entry));
      taken_.erase(index);
      disk_.RemoveEmptyFolder(staged + "\\");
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
      return !IsFolderKind(entry.kind) && IsSameFile(entry.size, entry.write_time, facts);
    case Presence::kFolder:
      return IsFolderKind(entry.kind);
    default:
      return false;
  }
}

}  // namespace update
