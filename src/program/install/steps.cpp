/*
 * Carries out a plan entry by entry, with one step object per entry chosen from a table by the
 * entry's kind. Pass sends each Do, Undo and Tidy first to the entry's owner, and runs the entry's
 * own step when no owner moved it along. Steps call back into Pass for the shared work: BackUp
 * clears the place, PutInPlace renames the entry into it, and TidyBackup deals with the backup
 * after the commit. They share the plan, the report, the link checks and one look at open files.
 */
#include "program/install/steps.h"

#include "platform/fs.h"
#include "program/install/holders.h"
#include "program/install/rollback_folder.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::Presence;

// The one table: a kind, its traits (plan.h) and its step.
struct KindRow {
  EntryKind kind;
  KindTraits traits;
  std::unique_ptr<Step> (*make)(Pass& pass, size_t index);
};
// The second name is the one a journal uses for an entry owned by a new folder, null for kinds
// without one. KindOfJournalName matches these strings exactly, so a journal already on disk with
// a name that is changed here would no longer be understood.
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

std::unique_ptr<Step> MakeStep(Pass& pass, size_t index) {
  const KindRow* row = RowOf(pass.plan().entries[index].kind);
  // A kind without a row gets the base Step, whose actions do nothing, so steps and entries keep
  // the same indexes.
  return row ? row->make(pass, index) : std::make_unique<Step>(pass, index);
}

}  // namespace

const KindTraits& TraitsOf(EntryKind kind) {
  // Static, because the caller gets a reference to it.
  static constexpr KindTraits kNoKind = {"?", nullptr, 0, PlannedPlace::kNothingOrReplaced};
  const KindRow* row = RowOf(kind);
  return row ? row->traits : kNoKind;
}

bool KindOfJournalName(const std::string& name, EntryKind* kind, bool* owned_by_new_folder) {
  for (const KindRow& row : kKinds) {
    // "inner-file" gives kFile with owned true, "file" gives kFile with owned false. The null
    // check comes first because a string can't be compared with a null pointer. When no row
    // matches, both outputs are left as they were.
    const bool owned = row.traits.owned_journal_name && name == row.traits.owned_journal_name;
    if (!owned && name != row.traits.journal_name) continue;
    *kind = row.kind;
    *owned_by_new_folder = owned;
    return true;
  }
  return false;
}

const Plan& Step::plan() const { return pass_.plan(); }

const Entry& Step::entry() const { return pass_.plan().entries[index_]; }

Failure Step::Place() {
  // BackUp also succeeds when the file to replace is gone and the journal has been told; the entry
  // then goes in as new. If it fails, nothing is put in place.
  if (entry().replaces) {
    if (Failure failure = pass_.BackUp(index_); failure.failed()) return failure;
  }
  return pass_.PutInPlace(index_);
}

UndoRules& Step::rules() { return pass_.rules(); }

// Makes the folder at SourcePath, from where PutInPlace later renames it, so this must come first.
// `placed_time` is left alone, and a failure names the target.
Failure FolderStep::CopyIn(std::uint64_t*) {
  return Failure::Of(TargetPath(plan(), entry()), pass_.disk().MakeFolder(SourcePath(plan(), entry())));
}

void FolderStep::TidyStaged() { pass_.RemoveEmptyFolder(StagedPath(plan(), entry())); }

// The plan, disk and report are kept by reference and must outlive the pass; `report` can't be
// null, `progress` can. `links_` has to stay declared before `rules_`, which is built with it.
Pass::Pass(const Plan& plan, Disk& disk, InstallReport* report, InstallProgress* progress, Replan replan)
    : plan_(plan), disk_(disk), report_(*report), progress_(progress), replan_(std::move(replan)), links_(plan),
      rules_(plan, disk, links_, *report) {
  steps_.reserve(plan.entries.size());
  for (size_t i = 0; i < plan.entries.size(); ++i) steps_.push_back(MakeStep(*this, i));
  // A loop of its own, because an owner's step must exist before it is told. If entry 5 has owner
  // 2, steps_[2] gets Own(5).
  for (size_t i = 0; i < plan.entries.size(); ++i)
    if (plan.entries[i].owner != kNoOwner) steps_[static_cast<size_t>(plan.entries[i].owner)]->Own(i);
}

Pass::~Pass() = default;

Failure Pass::MovedByOwner(size_t index, PassKind kind, bool* moved) {
  const long owner = plan_.entries[index].owner;
  *moved = false;
  return owner == kNoOwner ? Failure() : steps_[static_cast<size_t>(owner)]->MovedWhatItOwns(kind, moved);
}

Failure Pass::CopyIn(size_t index, std::uint64_t* placed_time) { return steps_[index]->CopyIn(placed_time); }

Failure Pass::Do(size_t index) {
  bool moved = false;
  MovedByOwner(index, PassKind::kDo, &moved);  // putting in place always tells
  return moved ? Failure() : steps_[index]->Do();
}

UndoResult Pass::Undo(size_t index) {
  bool moved = false;
  // Two outcomes leave here: a failure, with the entry untouched because nobody can tell who moved
  // it, and an entry its owner takes back, for which `cant_tell` holds no error.
  if (Failure cant_tell = MovedByOwner(index, PassKind::kUndo, &moved); cant_tell.failed() || moved) return cant_tell;
  return steps_[index]->Undo();
}

void Pass::Tidy(size_t index) {
  bool moved = false;
  MovedByOwner(index, PassKind::kTidy, &moved);  // what can't be told was not moved
  if (!moved) return steps_[index]->Tidy();
  // Came in with its owner: no backup of its own; across volumes still staged.
  if (plan_.CopiesAcrossVolumes()) steps_[index]->TidyStaged();
}

const platform::OpenFiles& Pass::OpenFiles() {
  // The look is made at the first call and kept for the rest of the pass, unless LookAgain or
  // UseOpenFiles replaces it.
  if (!open_) UseOpenFiles(platform::LookForOpenFiles(kHoldersLookMs));
  return *open_;
}

void Pass::UseOpenFiles(platform::OpenFiles open) {
  open_ = std::move(open);
  if (!open_->complete) runlog::Write("what is open could not be told in time: no folder is swapped whole");
}

// Overwrites the stored look, so a reference taken earlier from OpenFiles shows the new one too.
const platform::OpenFiles& Pass::LookAgain() {
  open_ = platform::LookForOpenFiles(kHoldersLookMs);
  return *open_;
}

Failure Pass::PutInPlace(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string source = SourcePath(plan_, entry);
  const std::string target = TargetPath(plan_, entry);
  // Name what the user would look for: the staged file, or where it was going.
  DWORD error = disk_.Rename(source, target);
  // The rename is tried before the place is looked at, so a program that puts something there at
  // the last moment is still noticed.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    // Something came there since the check at the close: kept beside.
    std::string kept;
    if (platform::Probe(target) == Presence::kLink) return {target, ERROR_CANT_ACCESS_FILE, kLinkReason};
    const std::string why = "it came where " + source + " goes, after the update was planned";
    Failure failure = rules_.KeepBeside(target, why, &kept);
    if (failure.failed()) return failure;
    // Tried once more only: if the place is taken again, that error is returned.
    error = disk_.Rename(source, target);
  }
  if (error != ERROR_SUCCESS) return {plan_.CopiesAcrossVolumes() ? target : source, error};
  // The manifest is the kind in the table with this trait, so it is reported by its own flag and
  // left out of the count of entries moved.
  if (TraitsOf(entry.kind).Is(kHasOwnNames)) {
    report_.manifest_replaced = true;
  } else {
    ++report_.entries_moved;
  }
  if (progress_) progress_->EntryPlaced();
  return {};
}

Failure Pass::BackUp(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string target = TargetPath(plan_, entry);
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(target, nullptr, &error)) {
    case Presence::kFile:
    case Presence::kFolder:
      break;
    // What can't be told is not taken for absent: the step fails before anything is moved.
    case Presence::kUnknown:
      return {target, error};
    case Presence::kLink:
      return {target, ERROR_CANT_ACCESS_FILE, kLinkReason};
    case Presence::kAbsent: {
      // The plan is const here, so a changed copy is handed on. An entry that was to replace a
      // file deleted meanwhile goes on with `replaces` false, as no backup of it will exist.
      Entry placed = entry;
      placed.replaces = false;
      return Replanned(index, placed);
    }
  }
  const std::string backup = BackupPath(plan_, entry);
  // A rename does not create the folders above its new path, so they are made first.
  if ((error = disk_.MakeFoldersBelow(plan_.install + RootOf(plan_, entry), backup)) != ERROR_SUCCESS)
    return {backup, error};
  if ((error = disk_.Rename(target, backup)) != ERROR_SUCCESS) return {target, error};
  if (IsStagedFile(entry.kind)) ++report_.files_replaced;
  return {};
}

void Pass::TidyBackup(size_t index) {
  const Entry& entry = plan_.entries[index];
  const std::string backup = BackupPath(plan_, entry);
  const Presence found = platform::Probe(backup);
  // Both sides must be files for a delete. A folder that stood where a file went goes on to KeepAt
  // below.
  if (found == Presence::kFile && IsFileKind(entry.kind)) return DeleteFile(backup);
  if (found == Presence::kAbsent) return;
  const std::string target = TargetPath(plan_, entry);
  // The order matters: KeepAt moves the backup, so it is reached only when the backup is no link
  // and no unrecorded link lies on the way to the target. Whichever check fails, the backup stays
  // where it is.
  if (found == Presence::kLink || !links_.NoneOnTheWayTo(target) ||
      rules_.KeepAt(backup, target, "it stood where the update put " + target).failed())
    LeftForLater(backup, "what stood where the update put " + target + " could not be kept beside it yet");
}

Failure Pass::Replanned(size_t index, const Entry& now) {
  if (!replan_) return {TargetPath(plan_, now), ERROR_INVALID_FUNCTION};  // only an apply changes its plan
  return replan_(index, now);
}

void Pass::LeftForLater(const std::string& path, const std::string& why) {
  runlog::Write("the tidy leaves " + path + " for a later run: " + why);
  // Nothing in the pass sets this back to true, so one path left behind is enough to make
  // AllTidied false.
  tidied_ = false;
}

void Pass::DeleteFile(const std::string& path) {
  // The result is not looked at: a delete that fails, or is skipped for a link, does not change
  // AllTidied.
  if (links_.NoneOnTheWayTo(path)) disk_.Delete(path);
}

void Pass::RemoveEmptyFolder(const std::string& path) {
  // `path` comes without its trailing backslash, which is added for the disk call.
  if (links_.NoneOnTheWayTo(path)) disk_.RemoveEmptyFolder(path + "\\");  // only an empty one goes
}

}  // namespace update
