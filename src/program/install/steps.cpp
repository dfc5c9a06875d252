#include "program/install/steps.h"

#include "platform/fs.h"
#include "platform/text.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

Failure At(const std::string& path, DWORD error) {
  return error == ERROR_SUCCESS ? Failure() : Failure(path, error);
}

}  // namespace

Steps::Steps(const Plan& plan, Disk& disk, StepReport* report, InstallProgress* progress)
    : plan_(plan), disk_(disk), report_(*report), progress_(progress), ways_(plan) {}

Failure Steps::CopyIn(size_t index, std::uint64_t* placed_time) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  switch (entry.kind) {
    case EntryKind::kFile: {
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
      return At(target, error);
    }
    case EntryKind::kLinkedFolder:
      // Its entries are copied into its own rollback folder, on its volume.
      return At(target, disk_.MakeFoldersBelow(target + "\\",
                                               RollbackFolder(plan_, entry.path + "\\") + plan_.copies + "\\"));
    case EntryKind::kFolder:
    case EntryKind::kMergedFolder:
    case EntryKind::kSwappedFolder:
      return At(target, disk_.MakeFolder(SourcePath(plan_, entry)));
    case EntryKind::kManifest:
      break;  // reaches its place through the staged new manifest's copy
    case EntryKind::kExtra:
      break;  // not staged
  }
  return {};
}

bool Steps::MovedAlong(size_t index, bool from_disk, Failure* cant_tell) {
  const long owner = plan_.entries[index].owner;
  if (owner == kNoOwner) return false;
  const size_t folder = static_cast<size_t>(owner);
  if (plan_.entries[folder].kind == EntryKind::kFolder) return true;
  if (!from_disk) return landed_[folder];
  DWORD error = ERROR_SUCCESS;
  const Presence taken = SwapTaken(folder, &error);
  if (taken == Presence::kUnknown) *cant_tell = {SwappedPath(plan_, plan_.entries[folder]), error};
  return taken != Presence::kAbsent;
}

// ---- do ----

Failure Steps::Do(size_t index) {
  Failure none;
  if (MovedAlong(index, false, &none)) return {};
  switch (plan_.entries[index].kind) {
    case EntryKind::kFile:
    case EntryKind::kManifest:
    case EntryKind::kFolder:
      return Place(index);
    case EntryKind::kSwappedFolder:
      return DoSwap(index);
    case EntryKind::kMergedFolder:
    case EntryKind::kLinkedFolder:
      break;  // their entries are done one by one
    case EntryKind::kExtra:
      break;  // carried over by its swap, or left where it is
  }
  return {};
}

// A file, the manifest or a new folder: one rename into place, after the
// installed file it replaces has gone into the backup folder.
Failure Steps::Place(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string source = SourcePath(plan_, entry);
  const std::string target = TargetPath(plan_, entry);
  if (entry.replaces) {
    const std::string backup = BackupPath(plan_, entry);
    DWORD error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, entry), backup);
    if (error != ERROR_SUCCESS) return {backup, error};
    if ((error = disk_.Rename(target, backup)) != ERROR_SUCCESS) return {target, error};
    if (entry.kind != EntryKind::kManifest) ++report_.files_replaced;
  }
  // Name what the user would look for: the staged file, or where it was going.
  const DWORD error = disk_.Rename(source, target);
  if (error != ERROR_SUCCESS) return {plan_.CopiesAcrossVolumes() ? target : source, error};
  if (entry.kind == EntryKind::kManifest) {
    report_.manifest_swapped = true;
  } else {
    ++report_.entries_moved;
  }
  if (progress_) progress_->EntryPlaced();
  return {};
}

Failure Steps::DoSwap(size_t index) {
  if (refused_[index]) return {};  // its entries take the file-by-file road
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string aside = SwappedPath(plan_, entry);
  DWORD error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, entry), aside);
  if (error != ERROR_SUCCESS) return {aside, error};
  error = disk_.RenameWithoutWaiting(target, aside);
  if (IsBusyError(error)) {
    runlog::Write("swap refused: " + target + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    refused_[index] = true;
    return {};
  }
  if (error != ERROR_SUCCESS) return {target, error};
  const std::string source = SourcePath(plan_, entry);
  error = disk_.RenameWithoutWaiting(source, target);
  if (IsBusyError(error)) {
    // The staged folder is in use (a scanner at the fresh download): the
    // installed one comes back, and the files go one by one.
    runlog::Write("swap refused: " + source + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    if ((error = disk_.Rename(aside, target)) != ERROR_SUCCESS) return {target, error};
    refused_[index] = true;
    return {};
  }
  if (error != ERROR_SUCCESS) return {plan_.CopiesAcrossVolumes() ? target : source, error};
  const SwapContents& contents = ContentsOf(index);
  for (size_t n = 0; n < contents.extras.size(); ++n) {
    const Entry& extra = plan_.entries[contents.extras[n]];
    error = disk_.RenameWithoutWaiting(SwappedPath(plan_, extra), TargetPath(plan_, extra));
    if (error == ERROR_SUCCESS) continue;
    runlog::Write("swap refused: " + TargetPath(plan_, extra) + " can't be carried over (" +
                  platform::SystemErrorMessage(error) + "); the files of " + target + " are installed one by one");
    return RefuseCarry(index, n);
  }
  landed_[index] = true;
  report_.entries_moved += contents.placed;
  report_.files_replaced += contents.replacing;
  if (contents.extras.empty()) {
    ++report_.folders_swapped;
  } else {
    ++report_.folders_carried;
    report_.extras_carried += contents.extras.size();
  }
  if (progress_) progress_->EntriesPlaced(contents.placed);
  return {};
}

Failure Steps::RefuseCarry(size_t index, size_t refused) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const SwapContents& contents = ContentsOf(index);
  for (size_t n = refused; n-- > 0;) {
    const Entry& extra = plan_.entries[contents.extras[n]];
    const DWORD error = disk_.Rename(TargetPath(plan_, extra), SwappedPath(plan_, extra));
    if (error != ERROR_SUCCESS) return {TargetPath(plan_, extra), error};
  }
  DWORD error = disk_.Rename(target, SourcePath(plan_, entry));
  if (error == ERROR_SUCCESS) error = disk_.Rename(SwappedPath(plan_, entry), target);
  if (error != ERROR_SUCCESS) return {target, error};
  refused_[index] = true;
  return {};
}

const Steps::SwapContents& Steps::ContentsOf(size_t swap) {
  if (!contents_read_) {
    contents_read_ = true;
    for (size_t i = 0; i < plan_.entries.size(); ++i) {
      const Entry& e = plan_.entries[i];
      if (e.owner == kNoOwner || plan_.entries[e.owner].kind != EntryKind::kSwappedFolder) continue;
      SwapContents& contents = contents_[static_cast<size_t>(e.owner)];
      if (e.kind == EntryKind::kExtra) contents.extras.push_back(i);
      if (!Places(plan_, i)) continue;
      ++contents.placed;
      if (e.replaces) ++contents.replacing;
    }
  }
  return contents_[swap];
}

// ---- undo ----

Failure Steps::Undo(size_t index) {
  Failure cant_tell;
  if (MovedAlong(index, true, &cant_tell) || !cant_tell.path.empty()) return cant_tell;
  switch (plan_.entries[index].kind) {
    case EntryKind::kFile:
    case EntryKind::kManifest:
      return UndoFile(index);
    case EntryKind::kFolder:
      return UndoNewFolder(index);
    case EntryKind::kSwappedFolder:
      return UndoSwap(index);
    case EntryKind::kMergedFolder:
    case EntryKind::kLinkedFolder:
    case EntryKind::kExtra:
      break;  // there before the update
  }
  return {};
}

Presence Steps::SwapTaken(size_t index, DWORD* error) {
  const auto known = taken_.find(index);
  if (known != taken_.end()) return known->second;
  const Presence taken = platform::Probe(SwappedPath(plan_, plan_.entries[index]), nullptr, error);
  if (taken != Presence::kUnknown) taken_[index] = taken;
  return taken;
}

// A file, or the manifest. At its place the undo finds the update's own
// file, which leaves, and the backup comes back; or nothing, and the backup
// comes back; or something else, which stays, and the backup is discarded.
Failure Steps::UndoFile(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string backup = BackupPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  if (entry.replaces) {
    // The backup tells whether the installed file was moved at all.
    const Presence backed_up = platform::Probe(backup, nullptr, &error);
    if (backed_up == Presence::kUnknown) return {backup, error};
    if (backed_up == Presence::kAbsent) return {};
  }
  Failure link;
  switch (ways_.To(target, &link)) {
    case Way::kCantTell:
      return link;
    case Way::kThroughLink:  // what stands there is not in the install folder
      return entry.replaces ? NotRestored(index, backup, target, link.path) : Failure();
    case Way::kClear:
      break;
  }
  FileFacts facts;
  const Presence at_target = platform::Probe(target, &facts, &error);
  if (at_target == Presence::kUnknown) return {target, error};
  if (at_target == Presence::kFile && IsOurs(plan_, entry, facts)) {
    if ((error = MoveAway(index, target, true)) != ERROR_SUCCESS) return {target, error};
  } else if (at_target != Presence::kAbsent) {
    return entry.replaces ? KeepForeign(index, backup, target) : Failure();  // not ours: it stays
  }
  return entry.replaces ? Restore(index, backup, target) : Failure();
}

// A folder new to the install folder goes back whole when it holds only what
// we placed; else what we placed goes entry by entry, and the rest stays
// with its folder.
Failure Steps::UndoNewFolder(size_t index) {
  const std::string target = TargetPath(plan_, plan_.entries[index]);
  Failure link;
  const Way way = ways_.To(target, &link);
  if (way != Way::kClear) return way == Way::kCantTell ? link : Failure();  // behind a link: not in the install folder
  DWORD error = ERROR_SUCCESS;
  const Presence at_target = platform::Probe(target, nullptr, &error);
  if (at_target == Presence::kUnknown) return {target, error};
  if (at_target != Presence::kFolder) return {};  // not moved, or not ours
  if (HoldsOnlyOurs(index)) return At(target, MoveAway(index, target, true));
  Failure failure = TakeOursOut(index);
  if (failure.path.empty()) disk_.RemoveEmptyFolder(target + "\\");
  return failure;
}

// The installed folder a swap put aside comes back whole. In its place the
// undo finds the staged folder we put there, holding only what we placed
// (it goes back to its staging spot, or is discarded), or nothing, or that
// folder with something else in it too (ours leaves entry by entry and the
// installed folder's entries come back beside what stays), or something
// else altogether, which stays.
Failure Steps::UndoSwap(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  const std::string aside = SwappedPath(plan_, entry);
  taken_.erase(index);
  DWORD error = ERROR_SUCCESS;
  const Presence taken = platform::Probe(aside, nullptr, &error);
  if (taken == Presence::kUnknown) return {aside, error};
  if (taken == Presence::kAbsent) return {};  // not taken, or undone
  Failure link;
  switch (ways_.To(target, &link)) {
    case Way::kCantTell:
      return link;
    case Way::kThroughLink:
      return NotRestored(index, aside, target, link.path);
    case Way::kClear:
      break;
  }
  switch (platform::Probe(target, nullptr, &error)) {
    case Presence::kUnknown:
      return {target, error};
    case Presence::kAbsent:
      break;
    case Presence::kFolder: {
      Failure failure = CarryBack(index);
      if (failure.failed()) return failure;
      if (HoldsOnlyOurs(index)) {
        if ((error = MoveAway(index, target, true)) != ERROR_SUCCESS) return {target, error};
        break;
      }
      failure = TakeOursOut(index);
      return failure.failed() ? failure : RestoreInto(aside, target);
    }
    default:
      return KeepForeign(index, aside, target);
  }
  return Restore(index, aside, target);
}

Failure Steps::CarryBack(size_t index) {
  const std::vector<size_t>& extras = ContentsOf(index).extras;
  for (size_t n = extras.size(); n-- > 0;) {
    const Entry& extra = plan_.entries[extras[n]];
    const std::string carried = TargetPath(plan_, extra), back = SwappedPath(plan_, extra);
    Failure link;
    const Way way = ways_.To(carried, &link);
    if (way == Way::kCantTell) return link;
    DWORD error = ERROR_SUCCESS;
    const Presence there = way == Way::kClear ? platform::Probe(carried, nullptr, &error) : Presence::kAbsent;
    if (there == Presence::kUnknown) return {carried, error};
    if (there == Presence::kAbsent) continue;  // not carried yet, or gone
    const Presence left = platform::Probe(back, nullptr, &error);
    if (left == Presence::kUnknown) return {back, error};
    if (left != Presence::kAbsent) continue;  // not the one carried over: it stays where it is
    error = disk_.Rename(carried, back);
    // Where its old folder went, the extra stays with the new one.
    if (error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) return {carried, error};
  }
  return {};
}

Failure Steps::Restore(size_t index, const std::string& backup, const std::string& target) {
  DWORD error = disk_.Rename(backup, target);
  if (error != ERROR_PATH_NOT_FOUND) return At(target, error);
  // Its folder is gone: made again, only below the install folder or the
  // linked folder it lies in, and never through a link.
  error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, plan_.entries[index]), target);
  if (error == ERROR_SUCCESS) {
    runlog::Write("made again the folder of " + target + ", which was gone");
    return At(target, disk_.Rename(backup, target));
  }
  if (IsBusyError(error)) return {target, error};
  // Where a file or link stands in the way of that folder.
  ++report_.foreign_kept;
  return At(target, Discard(index, backup, "its folder can't be made again: " + ParentOf(target)));
}

Failure Steps::KeepForeign(size_t index, const std::string& backup, const std::string& target) {
  ++report_.foreign_kept;
  return At(backup, Discard(index, backup, "its place holds something the update did not put there, which is kept: " +
                                               target));
}

Failure Steps::NotRestored(size_t index, const std::string& backup, const std::string& target,
                             const std::string& link) {
  const std::string why = "it lies behind " + link + ", a link that was not there when the update began";
  report_.not_restored.push_back({target, ERROR_CANT_ACCESS_FILE, why + ", so what it replaced was not put back"});
  return At(backup, Discard(index, backup, "not put back in " + target + ": " + why));
}

Failure Steps::TakeOursOut(size_t index) {
  const std::string folder = plan_.entries[index].path + "\\";
  for (size_t i = plan_.entries.size(); i-- > index + 1;) {
    const Entry& inner = plan_.entries[i];
    if (!IsBelow(inner.path, folder)) continue;
    const std::string path = TargetPath(plan_, inner);
    Failure link;
    const Way way = ways_.To(path, &link);
    if (way == Way::kCantTell) return link;
    if (way == Way::kThroughLink) continue;  // not in the install folder any more
    FileFacts facts;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(path, &facts, &error);
    if (found == Presence::kUnknown) return {path, error};
    if (IsFileKind(inner.kind) && found == Presence::kFile && IsOurs(plan_, inner, facts)) {
      if ((error = MoveAway(i, path, false)) != ERROR_SUCCESS) return {path, error};
    } else if (IsFolderKind(inner.kind) && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  return {};
}

Failure Steps::RestoreInto(const std::string& backup, const std::string& target) {
  Failure first;
  platform::WalkTree(backup + "\\", [&](const std::string& relative, const FileFacts& facts) {
    if (!first.path.empty()) return false;
    const std::string place = target + "\\" + relative;
    DWORD error = ERROR_SUCCESS;
    const Presence there = platform::Probe(place, nullptr, &error);
    if (there == Presence::kAbsent) {
      first = At(place, disk_.Rename(backup + "\\" + relative, place));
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
  return first;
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
                                (IsFileKind(inner->kind) && IsOurs(plan_, *inner, facts)));
    only_ours = only_ours && ours;
    return ours && facts.IsFolder();
  });
  return only_ours;
}

DWORD Steps::MoveAway(size_t index, const std::string& path, bool may_go_back) {
  const Entry& entry = plan_.entries[index];
  // Back where it came from: its staging spot, or across volumes its copy's
  // place (the staged file was never moved).
  const std::string back = SourcePath(plan_, entry);
  Failure link;
  if (may_go_back && !plan_.from_backups && ways_.To(back, &link) == Way::kClear &&
      platform::Probe(back) == Presence::kAbsent && platform::Probe(ParentOf(back)) == Presence::kFolder) {
    // Another volume (the install folder was moved), or a spot taken meanwhile: discarded below.
    const DWORD error = disk_.Rename(path, back);
    if (error == ERROR_SUCCESS || IsBusyError(error)) return error;
  }
  // Our copy of a file still staged: nothing of the user's is lost.
  if (back != StagedPath(plan_, entry)) return Discard(index, path, "");
  return Discard(index, path,
                 plan_.from_backups ? "the previous version's file comes back in its place"
                                    : "its staging spot is taken, gone or on another volume");
}

DWORD Steps::Discard(size_t index, const std::string& path, const std::string& why) {
  const std::string root = RootOf(plan_, plan_.entries[index]);
  Failure link;
  if (ways_.To(RollbackFolder(plan_, root) + kDiscardFolderName + "\\", &link) != Way::kClear)
    return link.error ? link.error : DWORD{ERROR_CANT_ACCESS_FILE};
  return update::Discard(disk_, plan_, root, path, index, why);
}

// ---- tidy ----

void Steps::Tidy(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string staged = StagedPath(plan_, entry);
  const bool copied = plan_.CopiesAcrossVolumes();
  // Nothing is deleted through a link the plan did not record.
  const auto reached = [this](const std::string& path) {
    Failure link;
    return ways_.To(path, &link) == Way::kClear;
  };
  const auto delete_file = [&](const std::string& path) {
    if (reached(path)) disk_.Delete(path);
  };
  const auto remove_folder = [&](const std::string& path) {
    if (reached(path)) disk_.RemoveEmptyFolder(path + "\\");  // only an empty one goes
  };
  DWORD error = ERROR_SUCCESS;
  const long owner = entry.owner;
  if (owner != kNoOwner && (plan_.entries[owner].kind == EntryKind::kFolder ||
                            SwapTaken(static_cast<size_t>(owner), &error) == Presence::kFolder)) {
    // Came in with its owner: no backup of its own; across volumes still staged.
    if (copied && IsFileKind(entry.kind) && IsStaged(plan_, entry)) delete_file(staged);
    if (copied && IsFolderKind(entry.kind)) remove_folder(staged);
    return;
  }
  switch (entry.kind) {
    case EntryKind::kFile:
      if (entry.replaces) delete_file(BackupPath(plan_, entry));
      // Copied, so still staged; unless another update was staged since under the same name.
      if (copied && IsStaged(plan_, entry)) delete_file(staged);
      break;
    case EntryKind::kManifest:
      if (entry.replaces) delete_file(BackupPath(plan_, entry));
      break;
    case EntryKind::kFolder:
      if (copied) remove_folder(staged);
      break;
    case EntryKind::kSwappedFolder:
      // The installed folder it put aside; a tree delete never enters a link.
      if (SwapTaken(index, &error) == Presence::kFolder && reached(SwappedPath(plan_, entry)))
        disk_.DeleteTree(SwappedPath(plan_, entry));
      taken_.erase(index);
      remove_folder(staged);
      break;
    case EntryKind::kMergedFolder:
    case EntryKind::kLinkedFolder:
      remove_folder(staged);
      break;
    case EntryKind::kExtra:
      break;
  }
}

bool IsStaged(const Plan& plan, const Entry& entry) {
  FileFacts facts;
  switch (platform::Probe(StagedPath(plan, entry), &facts)) {
    case Presence::kFile:
      return IsFileKind(entry.kind) && IsSameFile(entry.size, entry.write_time, facts);
    case Presence::kFolder:
      return IsFolderKind(entry.kind);
    default:
      return false;
  }
}

DWORD Discard(Disk& disk, const Plan& plan, const std::string& root, const std::string& path, size_t hint,
              const std::string& why) {
  const std::string folder = RollbackFolder(plan, root) + kDiscardFolderName + "\\";
  DWORD error = disk.MakeFoldersBelow(plan.install + root, folder);
  if (error != ERROR_SUCCESS) return error;
  // A name nothing has: an undo interrupted before may have left some. What
  // can't be told is never taken for free.
  std::string name = folder + std::to_string(hint);
  for (int n = 2;; ++n) {
    const Presence found = platform::Probe(name, nullptr, &error);
    if (found == Presence::kAbsent) break;
    if (found == Presence::kUnknown) return error;
    name = folder + std::to_string(hint) + "." + std::to_string(n);
  }
  if (!why.empty()) runlog::Write("discarded " + path + ": " + why);
  return disk.Rename(path, name);
}

}  // namespace update
