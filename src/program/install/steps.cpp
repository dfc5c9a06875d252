#include "program/install/steps.h"

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/holders.h"
#include "program/install/rollback_folder.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

// The one table: a kind, its traits (plan.h) and its step.
struct KindRow {
  EntryKind kind;
  KindTraits traits;
  std::unique_ptr<Step> (*make)(Steps& steps, size_t index);
};
constexpr KindRow kKinds[] = {
    {EntryKind::kFile,
     {"file", "inner-file", kIsFile | kIsStaged | kPlacesItself, PlannedPlace::kNothingOrReplaced},
     MakeFileStep},
    {EntryKind::kManifest,
     {"manifest", nullptr, kIsFile | kPlacesItself | kHasOwnNames, PlannedPlace::kNothingOrReplaced},
     MakeFileStep},
    {EntryKind::kFolder,
     {"folder", "inner-folder", kIsFolder | kIsStaged | kPlacesItself | kOwnsBelow | kMovesInWhole,
      PlannedPlace::kNothingOrAFile},
     MakeNewFolderStep},
    {EntryKind::kMergedFolder, {"merge", nullptr, kIsFolder | kIsStaged | kMergesInto, PlannedPlace::kFolder},
     MakeMergedFolderStep},
    {EntryKind::kLinkedFolder,
     {"linked", nullptr, kIsFolder | kIsStaged | kMergesInto | kIsLinkedRoot, PlannedPlace::kFolderLink},
     MakeLinkedFolderStep},
    {EntryKind::kSwappedFolder,
     {"swap", nullptr, kIsFolder | kIsStaged | kOwnsBelow | kGoesAsideWhole, PlannedPlace::kFolder},
     MakeSwapStep},
    {EntryKind::kExtra, {"extra", nullptr, kIsCarriedOver, PlannedPlace::kAnythingButALink}, MakeExtraStep},
};

const KindRow* RowOf(EntryKind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

std::unique_ptr<Step> MakeStep(Steps& steps, size_t index) {
  const KindRow* row = RowOf(steps.plan().entries[index].kind);
  return row ? row->make(steps, index) : std::make_unique<Step>(steps, index);
}

}  // namespace

const KindTraits& TraitsOf(EntryKind kind) {
  static constexpr KindTraits kNoKind = {"?", nullptr, 0, PlannedPlace::kNothingOrReplaced};
  const KindRow* row = RowOf(kind);
  return row ? row->traits : kNoKind;
}

bool KindOfJournalName(const std::string& name, EntryKind* kind, bool* owned_by_new_folder) {
  for (const KindRow& row : kKinds) {
    const bool owned = row.traits.owned_journal_name && name == row.traits.owned_journal_name;
    if (!owned && name != row.traits.journal_name) continue;
    *kind = row.kind;
    *owned_by_new_folder = owned;
    return true;
  }
  return false;
}

const Plan& Step::plan() const { return steps_.plan(); }

const Entry& Step::entry() const { return steps_.plan().entries[index_]; }

Failure FolderStep::CopyIn(std::uint64_t*) {
  return Failure::Of(TargetPath(plan(), entry()), steps_.disk().MakeFolder(SourcePath(plan(), entry())));
}

void FolderStep::TidyStaged() { steps_.RemoveEmptyFolder(StagedPath(plan(), entry())); }

Steps::Steps(const Plan& plan, Disk& disk, InstallReport* report, InstallProgress* progress, Replan replan)
    : plan_(plan), disk_(disk), report_(*report), progress_(progress), replan_(std::move(replan)), ways_(plan) {
  steps_.reserve(plan.entries.size());
  for (size_t i = 0; i < plan.entries.size(); ++i) steps_.push_back(MakeStep(*this, i));
  for (size_t i = 0; i < plan.entries.size(); ++i)
    if (plan.entries[i].owner != kNoOwner) steps_[static_cast<size_t>(plan.entries[i].owner)]->Own(i);
}

Steps::~Steps() = default;

bool Steps::MovedByOwner(size_t index, Pass pass, Failure* cant_tell) {
  const long owner = plan_.entries[index].owner;
  return owner != kNoOwner && steps_[static_cast<size_t>(owner)]->MovedWhatItOwns(pass, cant_tell);
}

Failure Steps::CopyIn(size_t index, std::uint64_t* placed_time) { return steps_[index]->CopyIn(placed_time); }

Failure Steps::Do(size_t index) {
  Failure none;
  return MovedByOwner(index, Pass::kDo, &none) ? Failure() : steps_[index]->Do();
}

Failure Steps::Undo(size_t index) {
  Failure cant_tell;
  if (MovedByOwner(index, Pass::kUndo, &cant_tell) || cant_tell.failed()) return cant_tell;
  return steps_[index]->Undo();
}

void Steps::Tidy(size_t index) {
  Failure ignored;
  if (!MovedByOwner(index, Pass::kTidy, &ignored)) return steps_[index]->Tidy();
  // Came in with its owner: no backup of its own; across volumes still staged.
  if (plan_.CopiesAcrossVolumes()) steps_[index]->TidyStaged();
}

const platform::OpenFiles& Steps::OpenFiles() {
  if (!open_) UseOpenFiles(platform::LookForOpenFiles(kHoldersLookMs));
  return *open_;
}

void Steps::UseOpenFiles(platform::OpenFiles open) {
  open_ = std::move(open);
  if (!open_->complete) runlog::Write("what is open could not be told in time: no folder is swapped whole");
}

const platform::OpenFiles& Steps::LookAgain() {
  open_ = platform::LookForOpenFiles(kHoldersLookMs);
  return *open_;
}

Failure Steps::PutInPlace(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string source = SourcePath(plan_, entry);
  const std::string target = TargetPath(plan_, entry);
  // Name what the user would look for: the staged file, or where it was going.
  DWORD error = disk_.Rename(source, target);
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    // Something came there since the check at the close: kept beside.
    std::string kept;
    if (platform::Probe(target) == Presence::kLink) return {target, ERROR_CANT_ACCESS_FILE, kLinkReason};
    Failure failure = KeepBeside(target, "it came where " + source + " goes, after the update was planned", &kept);
    if (failure.failed()) return failure;
    error = disk_.Rename(source, target);
  }
  if (error != ERROR_SUCCESS) return {plan_.CopiesAcrossVolumes() ? target : source, error};
  if (TraitsOf(entry.kind).Is(kHasOwnNames)) {
    report_.manifest_replaced = true;
  } else {
    ++report_.entries_moved;
  }
  if (progress_) progress_->EntryPlaced();
  return {};
}

Failure Steps::BackUp(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(target, nullptr, &error)) {
    case Presence::kFile:
    case Presence::kFolder:
      break;
    case Presence::kUnknown:
      return {target, error};
    case Presence::kLink:
      return {target, ERROR_CANT_ACCESS_FILE, kLinkReason};
    case Presence::kAbsent: {
      Entry placed = entry;
      placed.replaces = false;
      return Replanned(index, placed);
    }
  }
  const std::string backup = BackupPath(plan_, entry);
  if ((error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, entry), backup)) != ERROR_SUCCESS)
    return {backup, error};
  if ((error = disk_.Rename(target, backup)) != ERROR_SUCCESS) return {target, error};
  if (IsStagedFile(entry.kind)) ++report_.files_replaced;
  return {};
}

void Steps::TidyBackup(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string backup = BackupPath(plan_, entry);
  const Presence found = platform::Probe(backup);
  if (found == Presence::kFile && IsFileKind(entry.kind)) return DeleteFile(backup);
  if (found == Presence::kAbsent) return;
  const std::string target = TargetPath(plan_, entry);
  if (found == Presence::kLink || !Reached(target) ||
      KeepAt(backup, target, "it stood where the update put " + target).failed())
    LeftForLater(backup, "what stood where the update put " + target + " could not be kept beside it yet");
}

Failure Steps::Replanned(size_t index, const Entry& now) {
  if (!replan_) return {TargetPath(plan_, now), ERROR_INVALID_FUNCTION};  // only an apply changes its plan
  return replan_(index, now);
}

DWORD Steps::MoveAway(size_t index, const std::string& path, bool may_go_back) {
  const Entry& entry = plan_.entries[index];
  // Back where it came from: its staging spot, or across volumes its copy's
  // place (the staged file was never moved).
  const std::string back = SourcePath(plan_, entry);
  Failure link;
  if (may_go_back && !plan_.from_backups && ways_.To(back, &link) == Way::kClear &&
      platform::Probe(back) == Presence::kAbsent && platform::Probe(ParentOf(back)) == Presence::kFolder) {
    // Another volume (the install folder was moved), a spot taken meanwhile,
    // or a staging folder this account may not write to (access denied, never
    // waited out as busy): discarded below.
    DWORD error = disk_.RenameWithoutWaiting(path, back);
    if (error != ERROR_ACCESS_DENIED && IsBusyError(error)) error = disk_.Rename(path, back);
    if (error == ERROR_SUCCESS || (error != ERROR_ACCESS_DENIED && IsBusyError(error))) return error;
  }
  // Our copy of a file still staged: nothing of the user's is lost.
  if (back != StagedPath(plan_, entry)) return Discard(index, path, "");
  return Discard(index, path,
                 plan_.from_backups ? "the previous version's file comes back in its place"
                                    : "its staging spot is taken, gone, out of reach or on another volume");
}

DWORD Steps::Discard(size_t index, const std::string& path, const std::string& why) {
  return update::Discard(disk_, ways_, plan_, RootOf(plan_, plan_.entries[index]), path, index, why);
}

Failure Steps::Restore(size_t index, const std::string& backup, const std::string& target,
                       const std::function<Failure()>& before_discard) {
  DWORD error = disk_.Rename(backup, target);
  if (error != ERROR_PATH_NOT_FOUND) return Failure::Of(target, error);
  // Its folder is gone: made again, only below the install folder or the
  // linked folder it lies in, and never through a link.
  error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, plan_.entries[index]), target);
  if (error == ERROR_SUCCESS) {
    runlog::Write("made again the folder of " + target + ", which was gone");
    return Failure::Of(target, disk_.Rename(backup, target));
  }
  if (IsBusyError(error)) return {target, error};
  // Where a file or link stands in the way of that folder.
  if (before_discard) {
    Failure failure = before_discard();
    if (failure.failed()) return failure;
  }
  if (plan_.from_backups) {
    // Without a journal nothing tells a backup of the old version from what
    // stood where an entry of another kind went (BackUp): kept, not discarded.
    const std::string folder = KeptFolderFor(index, &error);
    if (folder.empty()) return {backup, error};
    return KeepAt(backup, folder + "\\" + platform::ExtractFileName(target),
                  "its folder can't be made again: " + ParentOf(target));
  }
  ++report_.foreign_kept;
  return Failure::Of(target, Discard(index, backup, "its folder can't be made again: " + ParentOf(target)));
}

Failure Steps::KeepForeign(size_t index, const std::string& backup, const std::string& target) {
  // A backup of another kind than what stands there was what stood at the
  // entry's place (BackUp), not a file the update replaced.
  const bool of_a_file = platform::Probe(backup) == Presence::kFile && platform::Probe(target) == Presence::kFile;
  if (!of_a_file && !TraitsOf(plan_.entries[index].kind).Is(kGoesAsideWhole))
    return KeepAt(backup, target, "it stood where the update put " + target + ", which holds something else now");
  ++report_.foreign_kept;
  const std::string why = "its place holds something the update did not put there, which is kept: " + target;
  return Failure::Of(backup, Discard(index, backup, why));
}

Failure Steps::NotRestored(size_t index, const std::string& backup, const std::string& target,
                           const std::string& link) {
  const std::string why = "it lies behind " + link + ", a link that was not there when the update began";
  report_.failures.push_back({target, ERROR_CANT_ACCESS_FILE, why + ", so what it replaced was not put back"});
  if (platform::Probe(backup) == Presence::kFolder) {
    // What stood there, of another kind than the update's entry: kept in the install folder.
    DWORD error = ERROR_SUCCESS;
    const std::string folder = KeptFolderFor(index, &error);
    if (folder.empty()) return {backup, error};
    return KeepAt(backup, folder + "\\" + platform::ExtractFileName(target), why);
  }
  return Failure::Of(backup, Discard(index, backup, "not put back in " + target + ": " + why));
}

Failure Steps::TakeOursOut(size_t folder) {
  const std::string base = plan_.entries[folder].path + "\\";
  for (size_t i = plan_.entries.size(); i-- > folder + 1;) {
    const Entry& owned = plan_.entries[i];
    if (!platform::IsBelow(owned.path, base)) continue;
    const std::string path = TargetPath(plan_, owned);
    Failure link;
    const Way way = ways_.To(path, &link);
    if (way == Way::kCantTell) return link;
    if (way == Way::kThroughLink) continue;  // not in the install folder any more
    FileFacts facts;
    DWORD error = ERROR_SUCCESS;
    const Presence found = platform::Probe(path, &facts, &error);
    if (found == Presence::kUnknown) return {path, error};
    if (IsFileKind(owned.kind) && found == Presence::kFile && IsOwnedOurs(i, facts)) {
      if ((error = MoveAway(i, path, false)) != ERROR_SUCCESS) return {path, error};
    } else if (IsFolderKind(owned.kind) && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  return {};
}

bool Steps::IsOwnedOurs(size_t index, const FileFacts& facts) {
  const Entry& entry = plan_.entries[index];
  if (!IsOurs(plan_, entry, facts)) return false;
  // A file that replaced one of a swapped folder: ours only while that one
  // lies aside; once back, it is what stands there (size and time alone may
  // not tell them apart on a volume that keeps times to the second).
  return !entry.replaces || platform::Probe(SwappedPath(plan_, entry)) != Presence::kAbsent;
}

bool Steps::HoldsOnlyOurs(size_t folder) {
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

// The first kept variant of `path` that nothing has; "" when none can be told free.
std::string FreeKeptName(const std::string& path, bool folder, DWORD* error) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = KeptVariant(path, folder, n);
    const Presence found = platform::Probe(name, nullptr, error);
    if (found == Presence::kAbsent) return name;
    if (found == Presence::kUnknown) return {};
  }
  *error = ERROR_ALREADY_EXISTS;
  return {};
}

}  // namespace

Failure Steps::KeepAt(const std::string& from, const std::string& to, const std::string& why) {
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
  if (there != Presence::kAbsent && (place = FreeKeptName(to, facts.IsFolder(), &error)).empty()) return {to, error};
  if ((error = disk_.Rename(from, place)) != ERROR_SUCCESS) return {from, error};
  runlog::Write("kept " + from + " as " + place + ": " + why);
  return {};
}

Failure Steps::KeepBeside(const std::string& path, const std::string& why, std::string* kept) {
  DWORD error = ERROR_SUCCESS;
  FileFacts facts;
  if (platform::Probe(path, &facts, &error) == Presence::kUnknown) return {path, error};
  *kept = FreeKeptName(path, facts.IsFolder(), &error);
  if (kept->empty()) return {path, error};
  if ((error = disk_.Rename(path, *kept)) != ERROR_SUCCESS) return {path, error};
  runlog::Write("kept " + path + " as " + *kept + ": " + why);
  return {};
}

std::string Steps::KeptFolderFor(size_t index, DWORD* error) {
  const Entry& entry = plan_.entries[index];
  const std::string root = RootOf(plan_, entry);
  std::string path = entry.path;
  // Up to the nearest folder that is a folder, reached without a link the plan did not record.
  while (path.size() > root.size() && path.find('\\', root.size()) != std::string::npos) {
    const std::string parent = plan_.install + ParentOf(path);
    if (Reached(parent + "x") && platform::Probe(parent) == Presence::kFolder) break;
    path = ParentOf(path).substr(0, ParentOf(path).size() - 1);
  }
  const std::string folder = FreeKeptName(plan_.install + path, true, error);
  if (folder.empty()) return {};
  *error = disk_.MakeFolder(folder);
  return *error == ERROR_SUCCESS ? folder : std::string();
}

Failure Steps::MakeWayFor(const std::string& from, const std::string& place, const std::string& why, bool* same) {
  *same = platform::SameContent(from, place);
  if (*same) {
    runlog::Write("not kept beside " + place + ": it holds the same bytes as " + from);
    return {};
  }
  std::string kept;
  return KeepBeside(place, why, &kept);
}

void Steps::LeftForLater(const std::string& path, const std::string& why) {
  runlog::Write("the tidy leaves " + path + " for a later run: " + why);
  tidied_ = false;
}

bool Steps::Reached(const std::string& path) {
  Failure link;
  return ways_.To(path, &link) == Way::kClear;
}

void Steps::DeleteFile(const std::string& path) {
  if (Reached(path)) disk_.Delete(path);
}

void Steps::RemoveEmptyFolder(const std::string& path) {
  if (Reached(path)) disk_.RemoveEmptyFolder(path + "\\");  // only an empty one goes
}

}  // namespace update
