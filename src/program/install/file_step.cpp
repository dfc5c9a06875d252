// A file: an installed file of that name (or a folder there: steps.h,
// BackUp) is renamed into the backup folder first, then the staged one into
// place. The manifest is a file with names of its own (entry_paths.h), the
// last entry of a plan.
#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/entry_paths.h"
#include "program/install/steps.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

class FileStep : public Step {
 public:
  using Step::Step;

  Failure CopyIn(std::uint64_t* placed_time) override {
    if (IsManifest()) {
      // It reaches its place through the staged new manifest's copy, copied before it.
      const Entry* new_manifest = StagedNewManifest(plan());
      if (new_manifest) *placed_time = new_manifest->placed_time;
      return {};
    }
    const std::string copy = SourcePath(plan(), entry());
    InstallReport& report = pass_.report();
    InstallProgress* progress = pass_.progress();
    DWORD error = pass_.disk().Copy(StagedPath(plan(), entry()), copy, [&](std::uint64_t bytes) {
      report.bytes_copied += bytes;
      if (progress) progress->BytesCopied(bytes);
    });
    // What the target's volume kept of the copy's time (to the second on
    // FAT and many shares; some ignore the time set altogether).
    FileFacts facts;
    if (error == ERROR_SUCCESS && platform::Probe(copy, &facts, &error) == Presence::kFile) {
      *placed_time = facts.write_time;
    } else if (error == ERROR_SUCCESS) {
      error = ERROR_FILE_NOT_FOUND;
    }
    return Failure::Of(TargetPath(plan(), entry()), error);
  }

  Failure Do() override { return Place(); }

  // What it does with what it finds at its place: undo_rules.h.
  UndoResult Undo() override {
    const Entry& e = entry();
    const std::string target = TargetPath(plan(), e);
    const std::string backup = BackupPath(plan(), e);
    DWORD error = ERROR_SUCCESS;
    if (e.replaces) {
      // The backup tells whether the installed file was moved at all.
      const Presence backed_up = platform::Probe(backup, nullptr, &error);
      if (backed_up == Presence::kUnknown) return {backup, error};
      if (backed_up == Presence::kAbsent) return {};
    }
    const LinkOnTheWay link = pass_.links().OnTheWayTo(target);
    switch (link.kind) {
      case LinkOnTheWay::kCantTell:
        return link.where;
      case LinkOnTheWay::kFound:  // what stands there is not in the install folder
        return e.replaces ? rules().NotRestored(index_, backup, target, link.where.path) : Failure();
      case LinkOnTheWay::kNone:
        break;
    }
    FileFacts facts;
    const Presence at_target = platform::Probe(target, &facts, &error);
    if (at_target == Presence::kUnknown) return {target, error};
    if (at_target == Presence::kFile && IsOurs(plan(), e, facts)) {
      if (Failure failure = rules().MoveAway(index_, target, true); failure.failed()) return failure;
    } else if (at_target != Presence::kAbsent) {
      if (!e.replaces) return {};  // not ours: it stays
      if (!plan().from_swapped_backups) return rules().KeepForeign(index_, backup, target);
      // Written since the swap, it is not the update's, and whether the
      // backup is the old version's file or the user's can't be told: both
      // are kept, the old folder's under its name.
      bool same = false;
      const Failure failure =
          rules().MakeWayFor(backup, target, "the old folder's " + backup + " takes its name back", &same);
      if (failure.failed() || same) return failure;  // the same bytes stand there: nothing to put back
    }
    return e.replaces ? rules().Restore(index_, backup, target) : Failure();
  }

  void Tidy() override {
    if (entry().replaces) pass_.TidyBackup(index_);
    TidyStaged();
  }

  // Copied, so still staged; unless another update was staged since under the same name.
  void TidyStaged() override {
    if (!IsManifest() && plan().CopiesAcrossVolumes() && IsStaged(plan(), entry()))
      pass_.DeleteFile(StagedPath(plan(), entry()));
  }

 private:
  bool IsManifest() const { return TraitsOf(entry().kind).Is(kHasOwnNames); }
};

}  // namespace

std::unique_ptr<Step> MakeFileStep(Pass& pass, size_t index) { return std::make_unique<FileStep>(pass, index); }

}  // namespace update
