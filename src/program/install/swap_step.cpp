// A swap, its whole story (swap_step.h):
//   - Chosen by the planner (SwapChoice), for the topmost installed folders
//     the update replaces but for a few extras, where that is fewer renames.
//     The swap owns every entry below it; they keep their own steps, the
//     file-by-file road should the swap be refused.
//   - Refused before it is tried where anything in the folder is open in any
//     process: Windows refuses to rename such a folder, Wine renames it and
//     the open file would go aside with it; so one look at what is open
//     (bounded: a look that can't finish refuses every swap) decides.
//   - Done: the installed folder aside whole, the staged one in whole, then
//     each extra carried over from the old folder into the new one. Where a
//     rename is refused (busy), or an extra can't be carried, what was done
//     goes back and its entries are done one by one instead.
//   - Undone from the disk alone: its installed folder lies aside only when
//     it landed. Then the extras are carried back into the old folder, the
//     staged folder leaves (when it holds only what we placed), and the old
//     folder comes back whole; the entries it owns do nothing of their own.
//   - Tidied: the old folder it put aside goes, with what is left of the
//     staged folder.
#include "program/install/swap_step.h"

#include <optional>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/rollback_folder.h"
#include "program/install/steps.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

// A swap never carries more: a folder with more extras is merged into.
constexpr size_t kMaxExtras = 256;
constexpr size_t kMaxEntriesInAnExtra = 1000;

class SwapStep : public FolderStep {
 public:
  using FolderStep::FolderStep;

  void Own(size_t index) override {
    const Entry& owned = plan().entries[index];
    if (owned.kind == EntryKind::kExtra) extras_.push_back(index);
    if (!Places(plan(), index)) return;
    ++placed_;
    if (owned.replaces) ++replacing_;
  }

  bool MovedWhatItOwns(Pass pass, Failure* cant_tell) override {
    if (pass == Pass::kDo) return landed_;
    DWORD error = ERROR_SUCCESS;
    const Presence taken = Taken(&error);
    if (pass == Pass::kTidy) return taken == Presence::kFolder;
    if (taken == Presence::kUnknown) *cant_tell = {SwappedPath(plan(), entry()), error};
    return taken != Presence::kAbsent;
  }

  Failure Do() override {
    if (refused_ || (refused_ = IsOpen())) return {};  // its entries take the file-by-file road
    Disk& disk = steps_.disk();
    const std::string target = TargetPath(plan(), entry());
    const std::string aside = SwappedPath(plan(), entry());
    DWORD error = disk.MakeFoldersBelow(plan().install + RootOf(plan(), entry()), aside);
    if (error != ERROR_SUCCESS) return {aside, error};
    error = disk.RenameWithoutWaiting(target, aside);
    if (IsBusyError(error)) return Refuse(target, error);
    if (error != ERROR_SUCCESS) return {target, error};
    const std::string source = SourcePath(plan(), entry());
    error = disk.RenameWithoutWaiting(source, target);
    if (IsBusyError(error)) {
      // The staged folder is in use (a scanner at the fresh download): the
      // installed one comes back, and the files go one by one.
      if (const DWORD back = disk.Rename(aside, target); back != ERROR_SUCCESS) return {target, back};
      return Refuse(source, error);
    }
    if (error != ERROR_SUCCESS) return {plan().CopiesAcrossVolumes() ? target : source, error};
    for (size_t n = 0; n < extras_.size(); ++n) {
      const Entry& extra = plan().entries[extras_[n]];
      error = disk.RenameWithoutWaiting(SwappedPath(plan(), extra), TargetPath(plan(), extra));
      if (error == ERROR_SUCCESS) continue;
      runlog::Write("swap refused: " + TargetPath(plan(), extra) + " can't be carried over (" +
                    platform::SystemErrorMessage(error) + "); the files of " + target + " are installed one by one");
      return GoBack(n);
    }
    landed_ = true;
    InstallReport& report = steps_.report();
    report.entries_moved += placed_;
    report.files_replaced += replacing_;
    if (extras_.empty()) {
      ++report.folders_swapped;
    } else {
      ++report.folders_carried;
      report.extras_carried += extras_.size();
    }
    if (steps_.progress()) steps_.progress()->EntriesPlaced(placed_);
    return {};
  }

  // The installed folder a swap put aside comes back whole. In its place the
  // undo finds the staged folder we put there, holding only what we placed
  // (it goes back to its staging spot, or is discarded), or nothing, or that
  // folder with something else in it too (ours leaves entry by entry and the
  // installed folder's entries come back beside what stays), or something
  // else altogether, which stays.
  Failure Undo() override {
    const std::string target = TargetPath(plan(), entry());
    const std::string aside = SwappedPath(plan(), entry());
    taken_.reset();
    DWORD error = ERROR_SUCCESS;
    const Presence taken = platform::Probe(aside, nullptr, &error);
    if (taken == Presence::kUnknown) return {aside, error};
    if (taken == Presence::kAbsent) return {};  // not taken, or undone
    Failure link;
    switch (steps_.ways().To(target, &link)) {
      case Way::kCantTell:
        return link;
      case Way::kThroughLink:
        return steps_.NotRestored(index_, aside, target, link.path);
      case Way::kClear:
        break;
    }
    switch (platform::Probe(target, nullptr, &error)) {
      case Presence::kUnknown:
        return {target, error};
      case Presence::kAbsent:
        break;
      case Presence::kFolder: {
        Failure failure = CarryBack();
        if (failure.failed()) return failure;
        if (steps_.HoldsOnlyOurs(index_)) {
          if ((error = steps_.MoveAway(index_, target, true)) != ERROR_SUCCESS) return {target, error};
          break;
        }
        failure = steps_.TakeOursOut(index_);
        return failure.failed() ? failure : RestoreInto(aside, target);
      }
      default:
        return steps_.KeepForeign(index_, aside, target);
    }
    return steps_.Restore(index_, aside, target);
  }

  void Tidy() override {
    // The installed folder it put aside; a tree delete never enters a link.
    DWORD error = ERROR_SUCCESS;
    const std::string aside = SwappedPath(plan(), entry());
    if (Taken(&error) == Presence::kFolder && steps_.Reached(aside)) steps_.disk().DeleteTree(aside);
    taken_.reset();
    TidyStaged();
  }

 private:
  // Whether something below the installed folder is open (or can't be told).
  bool IsOpen() {
    const platform::OpenFiles& open = steps_.OpenFiles();
    const std::string folder = TargetPath(plan(), entry());
    if (!platform::AnyOpenAtOrBelow(open, folder)) return false;
    if (open.complete) runlog::Write("a file in " + folder + " is open: its files are installed one by one");
    return true;
  }

  Failure Refuse(const std::string& busy, DWORD error) {
    runlog::Write("swap refused: " + busy + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    refused_ = true;
    return {};
  }

  // An extra that can't be carried over: the ones before it go back, the
  // staged folder to its staging spot and the old folder to its place, and
  // the entries take the file-by-file road.
  Failure GoBack(size_t carried) {
    Disk& disk = steps_.disk();
    for (size_t n = carried; n-- > 0;) {
      const Entry& extra = plan().entries[extras_[n]];
      const DWORD error = disk.Rename(TargetPath(plan(), extra), SwappedPath(plan(), extra));
      if (error != ERROR_SUCCESS) return {TargetPath(plan(), extra), error};
    }
    const std::string target = TargetPath(plan(), entry());
    DWORD error = disk.Rename(target, SourcePath(plan(), entry()));
    if (error == ERROR_SUCCESS) error = disk.Rename(SwappedPath(plan(), entry()), target);
    if (error != ERROR_SUCCESS) return {target, error};
    refused_ = true;
    return {};
  }

  // The extras a landed swap carried over go back into its old folder, but
  // where something else took their place since.
  Failure CarryBack() {
    Disk& disk = steps_.disk();
    for (size_t n = extras_.size(); n-- > 0;) {
      const Entry& extra = plan().entries[extras_[n]];
      const std::string carried = TargetPath(plan(), extra), back = SwappedPath(plan(), extra);
      Failure link;
      const Way way = steps_.ways().To(carried, &link);
      if (way == Way::kCantTell) return link;
      DWORD error = ERROR_SUCCESS;
      const Presence there = way == Way::kClear ? platform::Probe(carried, nullptr, &error) : Presence::kAbsent;
      if (there == Presence::kUnknown) return {carried, error};
      if (there == Presence::kAbsent) continue;  // not carried yet, or gone
      const Presence left = platform::Probe(back, nullptr, &error);
      if (left == Presence::kUnknown) return {back, error};
      if (left != Presence::kAbsent) continue;  // not the one carried over: it stays where it is
      error = disk.Rename(carried, back);
      // Where its old folder went, the extra stays with the new one.
      if (error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) return {carried, error};
    }
    return {};
  }

  // The old folder comes back into a folder that now holds something else
  // too: entry by entry, never over what is there.
  Failure RestoreInto(const std::string& aside, const std::string& target) {
    Failure first;
    platform::WalkTree(aside + "\\", [&](const std::string& relative, const FileFacts& facts) {
      if (first.failed()) return false;
      const std::string place = target + "\\" + relative;
      DWORD error = ERROR_SUCCESS;
      const Presence there = platform::Probe(place, nullptr, &error);
      if (there == Presence::kAbsent) {
        error = steps_.disk().Rename(aside + "\\" + relative, place);
        if (error != ERROR_SUCCESS) first = {place, error};
        return false;  // moved with all it holds
      }
      if (there == Presence::kUnknown) {
        first = {place, error};
        return false;
      }
      if (facts.IsFolder() && there == Presence::kFolder) return true;
      ++steps_.report().foreign_kept;  // what stands there stays; this backup goes with the rollback folder
      runlog::Write("kept " + place + ", which the update did not put there; its backup is discarded");
      return false;
    });
    return first;
  }

  // Whether its installed folder lies aside: read once per pass, until it changes.
  Presence Taken(DWORD* error) {
    if (taken_) return *taken_;
    const Presence taken = platform::Probe(SwappedPath(plan(), entry()), nullptr, error);
    if (taken != Presence::kUnknown) taken_ = taken;
    return taken;
  }

  bool refused_ = false;  // its entries take the file-by-file road
  bool landed_ = false;   // by this pass's do
  std::optional<Presence> taken_;
  // What it owns: its entries that put something in place (and of them
  // replacing an installed file), and its extras.
  std::uint64_t placed_ = 0, replacing_ = 0;
  std::vector<size_t> extras_;
};

}  // namespace

std::unique_ptr<Step> MakeSwapStep(Steps& steps, size_t index) { return std::make_unique<SwapStep>(steps, index); }

// An extra is carried over, and back, by its swap; it has nothing of its own.
std::unique_ptr<Step> MakeExtraStep(Steps& steps, size_t index) { return std::make_unique<Step>(steps, index); }

// ---- when a swap is chosen ----

void SwapChoice::Merged(const std::string& folder) { tallies_[folder].merged = true; }

void SwapChoice::Listed(const std::string& folder, const std::string& name, const FileFacts& installed) {
  Tally& tally = tallies_[folder];
  tally.blocked = tally.blocked || installed.IsLink() || IsReservedName(name);
}

void SwapChoice::Costs(const std::string& folder, size_t renames) { tallies_[folder].renames += renames; }

void SwapChoice::NotBrought(const std::string& folder, const std::string& path, const FileFacts& installed) {
  const auto found = tallies_.find(folder);
  if (found == tallies_.end() || !found->second.merged || found->second.blocked) return;
  Tally& tally = found->second;
  // A folder among them is carried whole, where nothing in it is a link and
  // it is small enough to look through.
  const bool carried = installed.IsFile() || (installed.IsFolder() && CarriedWhole(path + "\\"));
  if (!carried) {
    tally.blocked = true;
    return;
  }
  Carry(&tally, {path});
}

void SwapChoice::Left(const std::string& folder) {
  const auto found = tallies_.find(folder);
  if (found == tallies_.end() || !found->second.merged) return;
  const Tally& tally = found->second;
  if (!tally.blocked && (tally.extras.empty() || 2 + tally.extras.size() < tally.renames)) swappable_.insert(folder);
  // A swap of the folder above carries these extras over too.
  const auto parent = tallies_.find(ParentOf(folder));
  if (parent == tallies_.end() || !parent->second.merged) return;
  Tally& above = parent->second;
  above.renames += tally.renames;
  if (tally.blocked) {
    above.blocked = true;
  } else {
    Carry(&above, tally.extras);
  }
}

void SwapChoice::Choose(Plan* plan) const {
  std::unordered_set<std::string> swaps;
  std::vector<Entry> extras;
  for (Entry& e : plan->entries) {
    if (e.kind != EntryKind::kMergedFolder) continue;
    const auto swap = swappable_.find(e.path + "\\");
    if (swap == swappable_.end()) continue;
    bool inside_a_swap = false;
    for (std::string up = ParentOf(e.path); !up.empty() && !inside_a_swap; up = ParentOf(up))
      inside_a_swap = swaps.count(up) > 0;
    if (inside_a_swap) continue;
    e.kind = EntryKind::kSwappedFolder;
    swaps.insert(e.path + "\\");
    for (const std::string& path : tallies_.at(*swap).extras) {
      Entry extra;
      extra.kind = EntryKind::kExtra;
      extra.path = path;
      extras.push_back(std::move(extra));
    }
  }
  for (Entry& extra : extras) plan->entries.push_back(std::move(extra));
}

void SwapChoice::Carry(Tally* tally, const std::vector<std::string>& more) {
  if (tally->blocked) return;
  if (tally->extras.size() + more.size() > kMaxExtras) {
    tally->blocked = true;
    return;
  }
  tally->extras.insert(tally->extras.end(), more.begin(), more.end());
}

bool SwapChoice::CarriedWhole(const std::string& relative) const {
  size_t seen = 0;
  bool refused = false;
  platform::WalkTree(install_ + relative, [&](const std::string&, const FileFacts& facts) {
    refused = refused || facts.IsLink() || ++seen > kMaxEntriesInAnExtra;
    return !refused && facts.IsFolder();
  });
  return !refused;
}

}  // namespace update
