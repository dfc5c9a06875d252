#include "program/install/steps.h"

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/rollback_folder.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

// How long the look at what other processes hold open may take: about 15 ms
// under Wine with a few processes, more on a busy desktop.
constexpr DWORD kOpenFilesLookMs = 2000;

// The one table: a kind to its step.
struct KindStep {
  EntryKind kind;
  std::unique_ptr<Step> (*make)(Steps& steps, size_t index);
};
constexpr KindStep kStepOfKind[] = {
    {EntryKind::kFile, MakeFileStep},
    {EntryKind::kManifest, MakeFileStep},
    {EntryKind::kFolder, MakeNewFolderStep},
    {EntryKind::kMergedFolder, MakeMergedFolderStep},
    {EntryKind::kLinkedFolder, MakeLinkedFolderStep},
    {EntryKind::kSwappedFolder, MakeSwapStep},
    {EntryKind::kExtra, MakeExtraStep},
};

std::unique_ptr<Step> MakeStep(Steps& steps, size_t index) {
  for (const KindStep& k : kStepOfKind)
    if (k.kind == steps.plan().entries[index].kind) return k.make(steps, index);
  return std::make_unique<Step>(steps, index);
}

Failure At(const std::string& path, DWORD error) {
  return error == ERROR_SUCCESS ? Failure() : Failure(path, error);
}

}  // namespace

const Plan& Step::plan() const { return steps_.plan(); }

const Entry& Step::entry() const { return steps_.plan().entries[index_]; }

Failure FolderStep::CopyIn(std::uint64_t*) {
  return At(TargetPath(plan(), entry()), steps_.disk().MakeFolder(SourcePath(plan(), entry())));
}

void FolderStep::TidyStaged() { steps_.RemoveEmptyFolder(StagedPath(plan(), entry())); }

Steps::Steps(const Plan& plan, Disk& disk, InstallReport* report, InstallProgress* progress)
    : plan_(plan), disk_(disk), report_(*report), progress_(progress), ways_(plan) {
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
  if (!open_) {
    open_ = platform::LookForOpenFiles(kOpenFilesLookMs);
    if (!open_->complete) runlog::Write("what is open could not be told in time: no folder is swapped whole");
  }
  return *open_;
}

Failure Steps::PutInPlace(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string source = SourcePath(plan_, entry);
  const std::string target = TargetPath(plan_, entry);
  // Name what the user would look for: the staged file, or where it was going.
  const DWORD error = disk_.Rename(source, target);
  if (error != ERROR_SUCCESS) return {plan_.CopiesAcrossVolumes() ? target : source, error};
  if (entry.kind == EntryKind::kManifest) {
    report_.manifest_replaced = true;
  } else {
    ++report_.entries_moved;
  }
  if (progress_) progress_->EntryPlaced();
  return {};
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
  return update::Discard(disk_, ways_, plan_, RootOf(plan_, plan_.entries[index]), path, index, why);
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
  report_.failures.push_back({target, ERROR_CANT_ACCESS_FILE, why + ", so what it replaced was not put back"});
  return At(backup, Discard(index, backup, "not put back in " + target + ": " + why));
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
    if (IsFileKind(owned.kind) && found == Presence::kFile && IsOurs(plan_, owned, facts)) {
      if ((error = MoveAway(i, path, false)) != ERROR_SUCCESS) return {path, error};
    } else if (IsFolderKind(owned.kind) && found == Presence::kFolder) {
      disk_.RemoveEmptyFolder(path + "\\");  // stays when something else is in it
    }
  }
  return {};
}

bool Steps::HoldsOnlyOurs(size_t folder) {
  if (by_path_.empty())
    for (size_t i = 0; i < plan_.entries.size(); ++i) by_path_[plan_.entries[i].path] = i;
  bool only_ours = true;
  const std::string base = plan_.entries[folder].path + "\\";
  platform::WalkTree(plan_.install + base, [&](const std::string& relative, const FileFacts& facts) {
    const auto found = by_path_.find(base + relative);
    const Entry* owned = found == by_path_.end() ? nullptr : &plan_.entries[found->second];
    const bool ours = owned && ((IsFolderKind(owned->kind) && facts.IsFolder()) ||
                                (IsFileKind(owned->kind) && IsOurs(plan_, *owned, facts)));
    only_ours = only_ours && ours;
    return ours && facts.IsFolder();
  });
  return only_ours;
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
