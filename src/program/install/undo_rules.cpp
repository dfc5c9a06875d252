#include "program/install/undo_rules.h"

#include "platform/text.h"
#include "program/install/rollback_folder.h"
#include "program/runlog.h"

namespace update {

using platform::FileFacts;
using platform::Presence;

Failure UndoRules::MoveAway(size_t index, const std::string& path, bool may_go_back) {
  const Entry& entry = plan_.entries[index];
  // Back where it came from: its staging spot, or across volumes its copy's
  // place (the staged file was never moved).
  const std::string back = SourcePath(plan_, entry);
  if (may_go_back && !plan_.from_backups && links_.NoneOnTheWayTo(back) &&
      platform::Probe(back) == Presence::kAbsent && platform::Probe(ParentOf(back)) == Presence::kFolder) {
    // Another volume (the install folder was moved), a spot taken meanwhile,
    // or a staging folder this account may not write to (access denied, never
    // waited out as busy): discarded below.
    DWORD error = disk_.RenameWithoutWaiting(path, back);
    if (error != ERROR_ACCESS_DENIED && IsBusyError(error)) error = disk_.Rename(path, back);
    if (error == ERROR_SUCCESS || (error != ERROR_ACCESS_DENIED && IsBusyError(error))) return Failure::Of(path, error);
  }
  // Our copy of a file still staged: nothing of the user's is lost.
  if (back != StagedPath(plan_, entry)) return Discard(index, path, "");
  return Discard(index, path,
                 plan_.from_backups ? "the previous version's file comes back in its place"
                                    : "its staging spot is taken, gone, out of reach or on another volume");
}

Failure UndoRules::Discard(size_t index, const std::string& path, const std::string& why) {
  return update::Discard(disk_, links_, plan_, RootOf(plan_, plan_.entries[index]), path, index, why);
}

UndoResult& UndoResult::Then(UndoResult next) {
  failure = std::move(next.failure);
  not_restored.insert(not_restored.end(), next.not_restored.begin(), next.not_restored.end());
  return *this;
}

UndoResult UndoRules::Restore(size_t index, const std::string& backup, const std::string& target,
                              const std::function<UndoResult()>& before_discard) {
  DWORD error = disk_.Rename(backup, target);
  if (error != ERROR_PATH_NOT_FOUND) return Failure::Of(target, error);
  // Its folder is gone: made again, only below the install folder or the
  // linked folder it lies in, and never through a link.
  error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, plan_.entries[index]), target);
  if (error == ERROR_SUCCESS) {
    runlog::Write("made again the folder of " + target + ", which was gone");
    return Failure::Of(target, disk_.Rename(backup, target));
  }
  if (IsBusyError(error)) return Failure(target, error);
  // Where a file or link stands in the way of that folder.
  UndoResult result = before_discard ? before_discard() : UndoResult();
  if (!result.finished()) return result;
  if (plan_.from_backups) {
    // Without a journal nothing tells a backup of the old version from what
    // stood where an entry of another kind went (BackUp): kept, not discarded.
    std::string folder;
    if (Failure failure = KeptFolderFor(index, &folder); failure.failed()) return result.Then(failure);
    return result.Then(KeepAt(backup, folder + "\\" + platform::ExtractFileName(target),
                              "its folder can't be made again: " + ParentOf(target)));
  }
  ++report_.foreign_kept;
  return result.Then(
      Failure::Of(target, Discard(index, backup, "its folder can't be made again: " + ParentOf(target)).error));
}

Failure UndoRules::KeepForeign(size_t index, const std::string& backup, const std::string& target) {
  // A backup of another kind than what stands there was what stood at the
  // entry's place (BackUp), not a file the update replaced.
  const bool of_a_file = platform::Probe(backup) == Presence::kFile && platform::Probe(target) == Presence::kFile;
  if (!of_a_file && !TraitsOf(plan_.entries[index].kind).Is(kGoesAsideWhole))
    return KeepAt(backup, target, "it stood where the update put " + target + ", which holds something else now");
  ++report_.foreign_kept;
  const std::string why = "its place holds something the update did not put there, which is kept: " + target;
  return Discard(index, backup, why);
}

UndoResult UndoRules::NotRestored(size_t index, const std::string& backup, const std::string& target,
                                  const std::string& link) {
  const std::string why = "it lies behind " + link + ", a link that was not there when the update began";
  UndoResult result;
  result.not_restored.push_back({target, ERROR_CANT_ACCESS_FILE, why + ", so what it replaced was not put back"});
  if (platform::Probe(backup) == Presence::kFolder) {
    // What stood there, of another kind than the update's entry: kept in the install folder.
    std::string folder;
    if (Failure failure = KeptFolderFor(index, &folder); failure.failed()) return result.Then(failure);
    return result.Then(KeepAt(backup, folder + "\\" + platform::ExtractFileName(target), why));
  }
  return result.Then(Discard(index, backup, "not put back in " + target + ": " + why));
}

Failure UndoRules::TakeOursOut(size_t folder) {
  const std::string base = plan_.entries[folder].path + "\\";
  for (size_t i = plan_.entries.size(); i-- > folder + 1;) {
    const Entry& owned = plan_.entries[i];
    if (!platform::IsBelow(owned.path, base)) continue;
    const std::string path = TargetPath(plan_, owned);
    const LinkOnTheWay link = links_.OnTheWayTo(path);
    if (link.kind == LinkOnTheWay::kCantTell) return link.where;
    if (link.kind == LinkOnTheWay::kFound) continue;  // not in the install folder any more
    FileFacts facts;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(path, &facts, &error);
    if (found == Presence::kUnknown) return {path, error};
    if (IsFileKind(owned.kind) && found == Presence::kFile && IsOwnedOurs(i, facts)) {
      if (Failure failure = MoveAway(i, path, false); failure.failed()) return failure;
    } else if (IsFolderKind(owned.kind) && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  return {};
}

bool UndoRules::IsOwnedOurs(size_t index, const FileFacts& facts) {
  const Entry& entry = plan_.entries[index];
  if (!IsOurs(plan_, entry, facts)) return false;
  // A file that replaced one of a swapped folder: ours only while that one
  // lies aside; once back, it is what stands there (size and time alone may
  // not tell them apart on a volume that keeps times to the second).
  return !entry.replaces || platform::Probe(SwappedPath(plan_, entry)) != Presence::kAbsent;
}

bool UndoRules::HoldsOnlyOurs(size_t folder) {
  if (by_path_.empty())
    for (size_t i = 0; i < plan_.entries.size(); ++i) by_path_[plan_.entries[i].path] = i;
  bool only_ours = true;
  const std::string base = plan_.entries[folder].path + "\\";
  const auto visit = [&](const std::string& relative, const FileFacts& facts) {
    const auto found = by_path_.find(base + relative);
    const Entry* owned = found == by_path_.end() ? nullptr : &plan_.entries[found->second];
    const bool ours = owned && ((IsFolderKind(owned->kind) && facts.IsFolder()) ||
                                (IsFileKind(owned->kind) && IsOwnedOurs(found->second, facts)));
    only_ours = only_ours && ours;
    return ours && facts.IsFolder();
  };
  const DWORD error = platform::WalkTree(plan_.install + base, visit);
  return only_ours && error == ERROR_SUCCESS;  // what can't be listed may hold anything
}

namespace {

constexpr char kKeptMark[] = " (kept by the update";

// `path` with the kept mark before its extension (a folder's: at the end),
// and a number from the second on: "notes (kept by the update 2).txt".
std::string KeptVariant(const std::string& path, bool folder, int n) {
  const size_t name = path.find_last_of('\\') + 1;
  size_t dot = folder ? std::string::npos : path.find_last_of('.');
  if (dot != std::string::npos && dot <= name) dot = std::string::npos;  // ".profile" has no extension
  const size_t cut = dot == std::string::npos ? path.size() : dot;
  return path.substr(0, cut) + kKeptMark + (n > 1 ? " " + std::to_string(n) : std::string()) + ")" + path.substr(cut);
}

// The first kept variant of `path` that nothing has; fails, naming `path`,
// when none can be told free.
Failure FreeKeptName(const std::string& path, bool folder, std::string* free_name) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = KeptVariant(path, folder, n);
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(name, nullptr, &error);
    if (found == Presence::kUnknown) return {path, error};
    if (found != Presence::kAbsent) continue;
    *free_name = name;
    return {};
  }
  return {path, ERROR_ALREADY_EXISTS};
}

}  // namespace

Failure UndoRules::KeepAt(const std::string& from, const std::string& to, const std::string& why) {
  DWORD error = ERROR_SUCCESS;
  FileFacts facts;
  platform::Probe(from, &facts);
  std::string place = to;
  const Presence there = platform::Probe(to, nullptr, &error);
  if (there == Presence::kUnknown) return {to, error};
  if (there == Presence::kFile && facts.IsFile() && platform::SameContent(from, to)) {
    runlog::Write("not kept " + from + ": " + to + " holds the same bytes");
    return {};  // nothing would be saved by a copy beside it; it goes with the rollback folder
  }
  if (there != Presence::kAbsent) {
    Failure failure = FreeKeptName(to, facts.IsFolder(), &place);
    if (failure.failed()) return failure;
  }
  if ((error = disk_.Rename(from, place)) != ERROR_SUCCESS) return {from, error};
  runlog::Write("kept " + from + " as " + place + ": " + why);
  return {};
}

Failure UndoRules::KeepBeside(const std::string& path, const std::string& why, std::string* kept) {
  DWORD error = ERROR_SUCCESS;
  FileFacts facts;
  if (platform::Probe(path, &facts, &error) == Presence::kUnknown) return {path, error};
  if (Failure failure = FreeKeptName(path, facts.IsFolder(), kept); failure.failed()) return failure;
  if ((error = disk_.Rename(path, *kept)) != ERROR_SUCCESS) return {path, error};
  runlog::Write("kept " + path + " as " + *kept + ": " + why);
  return {};
}

Failure UndoRules::KeptFolderFor(size_t index, std::string* folder) {
  const Entry& entry = plan_.entries[index];
  const std::string root = RootOf(plan_, entry);
  std::string path = entry.path;
  // Up to the nearest folder that is a folder, reached without a link the plan did not record.
  while (path.size() > root.size() && path.find('\\', root.size()) != std::string::npos) {
    const std::string parent = plan_.install + ParentOf(path);
    if (links_.NoneOnTheWayTo(parent + "x") && platform::Probe(parent) == Presence::kFolder) break;
    path = ParentOf(path).substr(0, ParentOf(path).size() - 1);
  }
  if (Failure failure = FreeKeptName(plan_.install + path, true, folder); failure.failed()) return failure;
  const Failure made = Failure::Of(*folder, disk_.MakeFolder(*folder));
  if (made.failed()) folder->clear();
  return made;
}

Failure UndoRules::MakeWayFor(const std::string& from, const std::string& place, const std::string& why, bool* same) {
  *same = platform::SameContent(from, place);
  if (*same) {
    runlog::Write("not kept beside " + place + ": it holds the same bytes as " + from);
    return {};
  }
  std::string kept;
  return KeepBeside(place, why, &kept);
}

}  // namespace update
