// A swap, its whole story (swap_step.h):
//   - Chosen by the planner: when, swap_step.h (SwapChoice). The swap owns
//     every entry below it; they keep their own steps, done one by one
//     should the swap be refused.
//   - Refused before it is tried where anything in the folder is open in any
//     process: Windows refuses to rename such a folder, Wine renames it and
//     the open file would go aside with it; so one look at what is open
//     (bounded: a look that can't finish refuses every swap) decides.
//   - Done: the installed folder aside whole, the staged one in whole; then
//     the old folder is checked against the plan: what came into it since
//     the plan (a program we don't close writes there) is carried over too,
//     and each extra is carried over from the old folder into the new one
//     (one gone since the plan, which the application made while it still
//     ran, is nothing to carry), but one whose second name came in with the
//     staged folder (LinkExtras): that one needs nothing, unless its folder
//     moved since the check and it is no longer that file there (its second
//     name then goes, and what is there now is carried over).
//     Where a rename is refused (busy), an extra or a newcomer can't be
//     carried, or a link came, what was done goes back (with what came into
//     the new folder meanwhile) and its entries are done one by one instead.
//     What came is not the update's: an undo leaves it where it is.
//   - Undone from the disk alone, by the undo's rules (undo_rules.h): its
//     installed folder lies aside only when it landed. Then the extras are
//     carried back into the old folder (never a link; of a second name, only
//     the update's own name goes: CarryBack), the staged folder leaves (when
//     it holds only what we placed, and nothing in it is open), and the old
//     folder comes back whole, or
//     entry by entry beside what else came since: of two files for one name,
//     the old folder's keeps it and the other is kept beside, as is the old
//     folder's where a link stands there. Where the old folder's way back is
//     blocked, what of it is not the old version's is kept in the install
//     folder under a name that says so, and the run says it was not undone
//     whole. The entries it owns do nothing of their own.
//   - Tidied: of the old folder it put aside, only what the plan names as
//     replaced is deleted, and the old names of the extras that came in by
//     their second names; anything else found there comes into the install
//     folder, beside what has its name, and is logged.
// What the old folder held is known from the plan (WhatIs): a file the
// update replaced, a folder it merges into, an extra; anything else,
// including a second name for one the plan knows, is not the old version's.
#include "program/install/swap_step.h"

#include <map>
#include <optional>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/open_files.h"
#include "platform/text.h"
#include "platform/two_threads.h"
#include "program/install/close_check.h"
#include "program/install/holders.h"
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

// Whether the file at `path` is the one the update gave `extra` a second
// name of (swap_step.h: LinkExtras): its file index is the one recorded.
bool IsSecondNameOf(const Entry& extra, const std::string& path) {
  std::uint64_t index = 0;
  DWORD volume = 0;
  return extra.linked_index != 0 && extra.linked_index != kSecondNamePending &&
         platform::FileIndexOf(path, &index, &volume) == ERROR_SUCCESS && index == extra.linked_index &&
         volume == extra.linked_volume;
}

// Deletes `path` where it is that file; else leaves it.
Failure DropSecondName(Disk& disk, const Entry& extra, const std::string& path) {
  return IsSecondNameOf(extra, path) ? Failure::Of(path, disk.Delete(path)) : Failure();
}

// The second name at `extra`'s place in the staging folder, where a swap
// left it there: the one recorded, or, while it was being made, any file.
Failure DropStagedSecondName(Disk& disk, const Plan& plan, const Entry& extra) {
  const std::string path = SourcePath(plan, extra);
  if (extra.linked_index != kSecondNamePending) return DropSecondName(disk, extra, path);
  return platform::Probe(path) == Presence::kFile ? Failure::Of(path, disk.Delete(path)) : Failure();
}

// From about this many folders, a second thread pays for its start.
constexpr size_t kFoldersWorthASecondThread = 32;

// The file index and volume of each second name just made, from a listing
// of each folder (`made`: its path, ending with a backslash, and its
// extras); one not listed keeps kSecondNamePending.
void ReadIndexesOfSecondNames(const Plan& plan, const std::map<std::string, std::vector<Entry*>>& made) {
  std::vector<const std::pair<const std::string, std::vector<Entry*>>*> folders;
  for (const auto& folder : made) folders.push_back(&folder);
  platform::OnTwoThreads(folders.size(), folders.size() >= kFoldersWorthASecondThread, [&](size_t n) {
    const auto& [folder, extras] = *folders[n];
    std::unordered_map<std::wstring, std::uint64_t> indexes;
    DWORD volume = 0;
    platform::ListFileIndexes(folder, &volume, [&](const std::string& name, std::uint64_t index) {
      indexes.emplace(platform::FoldedName(name), index);
    });
    for (Entry* extra : extras) {
      const auto found = indexes.find(platform::FoldedName(platform::ExtractFileName(SourcePath(plan, *extra))));
      if (found == indexes.end() || found->second == 0 || found->second == kSecondNamePending) continue;
      extra->linked_index = found->second;
      extra->linked_volume = volume;
    }
  });
}

class SwapStep : public FolderStep {
 public:
  using FolderStep::FolderStep;

  void Own(size_t index) override {
    const Entry& owned = plan().entries[index];
    if (IsStagedKind(owned.kind)) brought_[platform::FoldedName(owned.path)] = IsFolderKind(owned.kind);
    const KindTraits& kind = TraitsOf(owned.kind);
    if (kind.Is(kIsCarriedOver)) {
      extras_.push_back(index);
      known_[platform::FoldedName(owned.path)] = Known::kExtra;
      if (owned.linked_index != 0) linked_[platform::FoldedName(owned.path)] = index;
    } else if (IsStagedFile(owned.kind) && owned.replaces) {
      known_[platform::FoldedName(owned.path)] = Known::kReplaced;
    } else if (kind.Is(kMergesInto)) {
      known_[platform::FoldedName(owned.path)] = Known::kFolder;
      folders_.push_back(owned.path.substr(entry().path.size() + 1) + "\\");
    }
    if (IsStagedFile(owned.kind)) placed_files_.push_back(index);
    if (!PlacedOnItsOwn(plan(), index)) return;
    ++placed_;
    if (owned.replaces) ++replacing_;
  }

  Failure MovedWhatItOwns(PassKind kind, bool* moved) override {
    if (kind == PassKind::kDo) {
      *moved = landed_;
      return {};
    }
    DWORD error = ERROR_SUCCESS;
    const Presence old_folder = OldFolderAside(&error);
    *moved = kind == PassKind::kTidy ? old_folder == Presence::kFolder : old_folder != Presence::kAbsent;
    if (kind == PassKind::kUndo && old_folder == Presence::kUnknown) return {SwappedPath(plan(), entry()), error};
    return {};
  }

  Failure Do() override {
    if (refused_ || (refused_ = IsOpen())) return {};  // its entries take the file-by-file road
    Disk& disk = pass_.disk();
    const std::string target = TargetPath(plan(), entry());
    const std::string aside = SwappedPath(plan(), entry());
    if (Failure changed = StillItsFolder(target); changed.failed()) return changed;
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
    // The plan was made before: a program we don't close may have written
    // into the old folder since. What the plan didn't know is carried over
    // too, beside what has its name; a link, or what can't be looked
    // through or moved, sends the swap back.
    if (!CarryWhatCameSince(aside, target)) {
      runlog::Write("swap refused: something came into " + target +
                    " after the update was planned that can't be carried over; its files are installed one by one");
      return GoBack();
    }
    std::vector<size_t> carried;
    size_t came_in = 0;
    for (const size_t index : extras_) {
      const Entry& extra = plan().entries[index];
      bool came_by_second_name = false;
      if (Failure failure = CameInBySecondName(extra, &came_by_second_name, &came_in); failure.failed()) {
        runlog::Write("swap refused: " + failure.path + " can't be told or taken away (" +
                      platform::SystemErrorMessage(failure.error) + "); the files of " + target +
                      " are installed one by one");
        return GoBack(carried);
      }
      if (came_by_second_name) continue;
      error = disk.RenameWithoutWaiting(SwappedPath(plan(), extra), TargetPath(plan(), extra));
      if (error == ERROR_SUCCESS) {
        carried.push_back(index);
        continue;
      }
      // Gone since the plan (the application, still running then, took it
      // away): nothing to carry.
      if (error == ERROR_FILE_NOT_FOUND && platform::Probe(SwappedPath(plan(), extra)) == Presence::kAbsent) continue;
      runlog::Write("swap refused: " + TargetPath(plan(), extra) + " can't be carried over (" +
                    platform::SystemErrorMessage(error) + "); the files of " + target + " are installed one by one");
      return GoBack(carried);
    }
    Landed(carried.size() + came_in);
    return {};
  }

  // The installed folder a swap put aside comes back whole. In its place the
  // undo finds the staged folder we put there, holding only what we placed
  // (it goes back to its staging spot, or is discarded), or nothing, or that
  // folder with something else in it too (ours leaves entry by entry and the
  // installed folder's entries come back beside what stays), or something
  // else altogether, which stays.
  UndoResult Undo() override {
    // Where the staged folder is in the staging folder still (never
    // swapped, or killed between the two renames), its second names go first.
    for (const size_t index : extras_)
      if (Failure failure = DropStagedSecondName(pass_.disk(), plan(), plan().entries[index]); failure.failed())
        return failure;
    const std::string target = TargetPath(plan(), entry());
    const std::string aside = SwappedPath(plan(), entry());
    old_folder_aside_.reset();
    DWORD error = ERROR_SUCCESS;
    const Presence old_folder = platform::Probe(aside, nullptr, &error);
    if (old_folder == Presence::kUnknown) return {aside, error};
    if (old_folder == Presence::kAbsent) return {};  // never put aside, or undone
    const LinkOnTheWay link = pass_.links().OnTheWayTo(target);
    switch (link.kind) {
      case LinkOnTheWay::kCantTell:
        return link.where;
      case LinkOnTheWay::kFound: {
        UndoResult kept = KeepWhatIsNotOld(aside, "its folder " + target + " lies behind " + link.where.path +
                                                      ", a link that was not there when the update began");
        return kept.finished() ? kept.Then(rules().NotRestored(index_, aside, target, link.where.path)) : kept;
      }
      case LinkOnTheWay::kNone:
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
        if (rules().HoldsOnlyOurs(index_)) {
          if ((failure = NothingOpenBelow(target)).failed()) return failure;
          if ((failure = rules().MoveAway(index_, target, true)).failed()) return failure;
          break;
        }
        failure = rules().TakeOursOut(index_);
        return failure.failed() ? failure : RestoreInto(aside, target);
      }
      default: {
        UndoResult kept = KeepWhatIsNotOld(aside, "its folder's place " + target + " holds something else now");
        return kept.finished() ? kept.Then(rules().KeepForeign(index_, aside, target)) : kept;
      }
    }
    if (Failure failure = NothingOpenBelow(aside); failure.failed()) return failure;
    return rules().Restore(index_, aside, target, [&] {
      return KeepWhatIsNotOld(aside, "its folder " + ParentOf(target) + " can't be made again");
    });
  }

  void Tidy() override {
    DWORD error = ERROR_SUCCESS;
    const std::string aside = SwappedPath(plan(), entry());
    if (OldFolderAside(&error) == Presence::kFolder && pass_.links().NoneOnTheWayTo(aside)) TidyAside(aside);
    old_folder_aside_.reset();
    TidyStaged();
  }

 private:
  enum class Known { kReplaced, kFolder, kExtra, kUnknown };

  // What the entry `relative` of the old folder, found as `facts`, is to the
  // plan; each name the plan knows counts once (`seen`): a second one, in a
  // folder that tells case apart, is unknown.
  Known WhatIs(const std::string& relative, const FileFacts& facts, std::unordered_set<std::wstring>* seen) const {
    const std::wstring key = platform::FoldedName(entry().path + "\\" + relative);
    const auto found = known_.find(key);
    if (found == known_.end() || facts.IsLink() || !seen->insert(key).second) return Known::kUnknown;
    switch (found->second) {
      case Known::kReplaced:
        return facts.IsFile() ? Known::kReplaced : Known::kUnknown;
      case Known::kFolder:
        return facts.IsFolder() ? Known::kFolder : Known::kUnknown;
      default:
        return found->second;
    }
  }

  // Checked at the close; a swap never renames a link, nor what is no longer its folder.
  Failure StillItsFolder(const std::string& target) const {
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(target, nullptr, &error)) {
      case Presence::kFolder:
        return {};
      case Presence::kLink:
        return {target, ERROR_CANT_ACCESS_FILE, kLinkReason};
      case Presence::kUnknown:
        return {target, error};
      default:
        return {target, ERROR_PATH_NOT_FOUND, "it is no longer the folder the update planned to replace"};
    }
  }

  // Whether `extra` came in with the staged folder by its second name
  // (LinkExtras) as that file still is: where its old folder did not move
  // since the plan (the check at the close found the same), or where the
  // old folder still holds that file. Else what the old folder holds now
  // takes the second name's place in one rename (an undo then never finds
  // the second name gone with the old folder still holding a file there,
  // which says the user deleted it: CarryBack), or, where it holds
  // nothing, the second name goes. Either way `*done`, and what came in is
  // counted in `*came_in`.
  Failure CameInBySecondName(const Entry& extra, bool* done, size_t* came_in) {
    *done = extra.linked_index != 0;
    if (!*done) return {};
    const std::string folder = ParentOf(extra.path.substr(entry().path.size() + 1));
    const std::string carried = TargetPath(plan(), extra), back = SwappedPath(plan(), extra);
    ++*came_in;
    if (moved_.count(folder) == 0 || IsSecondNameOf(extra, back)) return {};
    if (!IsSecondNameOf(extra, carried)) return {carried, ERROR_CANT_ACCESS_FILE, "it is not the name the update made"};
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(back, nullptr, &error)) {
      case Presence::kAbsent:
        --*came_in;
        return Failure::Of(carried, pass_.disk().Delete(carried));
      case Presence::kFile:
        return Failure::Of(back, pass_.disk().RenameWithoutWaiting(back, carried, MOVEFILE_REPLACE_EXISTING));
      case Presence::kUnknown:
        return {back, error};
      default:  // a folder or a link: the swap goes back
        return {back, ERROR_CANT_ACCESS_FILE, "it is no longer a file"};
    }
  }

  // Its entries count as moved, with the extras it carried over.
  void Landed(size_t carried) {
    landed_ = true;
    InstallReport& report = pass_.report();
    report.entries_moved += placed_;
    report.files_replaced += replacing_;
    if (extras_.empty()) {
      ++report.folders_swapped;
    } else {
      ++report.folders_carried;
      report.extras_carried += carried;
    }
    if (pass_.progress()) pass_.progress()->EntriesPlaced(placed_);
  }

  // What came into the old folder at `aside` since the plan, carried into
  // the new one at `target`; false where it can't all be (a link, a folder
  // that can't be listed, a move refused). Its folders, the swapped one and
  // the merged ones below it, are listed again only where their facts moved
  // since the planner listed them (the detector of close_check.h): a folder
  // whose facts did not move holds what the plan saw.
  bool CarryWhatCameSince(const std::string& aside, const std::string& target) {
    std::vector<std::string> came;
    bool refused = false;
    std::unordered_set<std::wstring> seen;
    std::string file_system;
    pass_.disk().FileSystemNameOf(plan().install + RootOf(plan(), entry()), &file_system);
    const bool keeps_times = KeepsFolderTimes(file_system);
    for (const std::string& folder : folders_) {
      FileFacts now;
      DWORD error = ERROR_SUCCESS;
      const Presence found = platform::Probe(aside + "\\" + folder, &now, &error);
      if (found != Presence::kAbsent && found != Presence::kFolder) return false;  // a link now, or what can't be told
      const auto planned = plan().folders_seen.find(entry().path + "\\" + folder);
      if (found == Presence::kFolder && planned != plan().folders_seen.end() &&
          !MayHaveChanged(planned->second, now, keeps_times))
        continue;
      moved_.insert(folder);
      if (found == Presence::kAbsent) {
        if (folder.empty()) return false;
        continue;  // gone: its parent moved, and was listed
      }
      error = platform::ListFolder(aside + "\\" + folder, [&](const std::string& name, const FileFacts& facts) {
        if (WhatIs(folder + name, facts, &seen) != Known::kUnknown) return;
        refused = refused || facts.IsLink();
        came.push_back(folder + name);
      });
      if (refused || error != ERROR_SUCCESS) return false;
    }
    for (const std::string& relative : came)
      if (rules().KeepAt(aside + "\\" + relative, target + "\\" + relative,
                        "it came into the old folder after the update was planned").failed())
        return false;
    return true;
  }

  // Whether something below the installed folder is open (or can't be told).
  bool IsOpen() {
    const platform::OpenFiles& open = pass_.OpenFiles();
    const std::string folder = TargetPath(plan(), entry());
    if (!platform::AnyOpenAtOrBelow(open, folder)) return false;
    if (open.complete) {
      const std::vector<platform::PathHolders> holders = platform::HoldersOf({folder}, open);
      runlog::Write("a file in " + folder + " is open (in: " + (holders.empty() ? "" : HoldersForLog(holders[0])) +
                    "): its files are installed one by one");
    }
    return true;
  }

  // Windows refuses to rename a folder with a file open below it; Wine
  // renames it, and the open file moves along. So the undo looks first, and
  // waits as for a busy file; the open file is what it names.
  Failure NothingOpenBelow(const std::string& folder) {
    std::string open;
    const DWORD error = pass_.disk().WaitWhileBusy(folder, [&]() -> DWORD {
      const std::vector<std::string> found = platform::OpenAtOrBelow(pass_.LookAgain(), folder);
      open = found.empty() ? std::string() : found.front();
      return found.empty() ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
    });
    return Failure::Of(open, error);
  }

  Failure Refuse(const std::string& busy, DWORD error) {
    runlog::Write("swap refused: " + busy + " is in use (" + platform::SystemErrorMessage(error) +
                  "); its files are installed one by one");
    refused_ = true;
    return {};
  }

  // The extras carried so far go back, the staged folder to its staging
  // spot and the old folder to its place, and the entries are done one by
  // one.
  Failure GoBack(const std::vector<size_t>& carried = {}) {
    Disk& disk = pass_.disk();
    // The second names that came in go: the extras stay where they are.
    for (const size_t index : extras_) {
      const Entry& extra = plan().entries[index];
      if (Failure failure = DropSecondName(disk, extra, TargetPath(plan(), extra)); failure.failed()) return failure;
    }
    for (size_t n = carried.size(); n-- > 0;) {
      const Entry& extra = plan().entries[carried[n]];
      const DWORD error = disk.Rename(TargetPath(plan(), extra), SwappedPath(plan(), extra));
      if (error != ERROR_SUCCESS) return {TargetPath(plan(), extra), error};
    }
    const std::string target = TargetPath(plan(), entry());
    // What came into the new folder since the swap goes with the old one.
    std::vector<std::string> came;
    const DWORD listed = platform::WalkTree(target + "\\", [&](const std::string& relative, const FileFacts& facts) {
      const auto found = brought_.find(platform::FoldedName(entry().path + "\\" + relative));
      const bool brought = found != brought_.end() && found->second == facts.IsFolder() && !facts.IsLink();
      if (!brought) came.push_back(relative);
      return brought && facts.IsFolder();
    });
    // What can't be listed may hold what came: the undo of the swap, from the disk, then meets it.
    if (listed != ERROR_SUCCESS) return {target, listed};
    for (const std::string& relative : came) {
      Failure failure = rules().KeepAt(target + "\\" + relative, SwappedPath(plan(), entry()) + "\\" + relative,
                                      "it came into the new folder, which goes back");
      if (failure.failed()) return failure;
    }
    DWORD error = disk.Rename(target, SourcePath(plan(), entry()));
    if (error == ERROR_SUCCESS) error = disk.Rename(SwappedPath(plan(), entry()), target);
    if (error != ERROR_SUCCESS) return {target, error};
    refused_ = true;
    return {};
  }

  // The extras a landed swap carried over go back into its old folder, but
  // where something else took their place since; a link is never moved.
  // An extra that came in by its second name holds its own name in the old
  // folder still: the second name leaves (into SecondNamePath). Where the
  // staged folder that came in (it holds a file the update placed) no longer
  // holds that file, and no undo took its name there, it was deleted at its
  // place since the swap (and maybe another file put there, which goes back
  // as any extra): its old name goes there too.
  Failure CarryBack() {
    Disk& disk = pass_.disk();
    const bool came_in = HoldsAFileItPlaced();
    for (size_t n = extras_.size(); n-- > 0;) {
      const Entry& extra = plan().entries[extras_[n]];
      const std::string carried = TargetPath(plan(), extra), back = SwappedPath(plan(), extra);
      const LinkOnTheWay link = pass_.links().OnTheWayTo(carried);
      if (link.kind == LinkOnTheWay::kCantTell) return link.where;
      if (link.kind != LinkOnTheWay::kNone) continue;  // not ours to move
      DWORD error = ERROR_SUCCESS;
      const Presence there = platform::Probe(carried, nullptr, &error);
      if (there == Presence::kUnknown) return {carried, error};
      if (extra.linked_index != 0) {
        // Either name goes into SecondNamePath, never deleted here: while
        // the rollback folder keeps it, no other file gets its index. Once
        // one is there, a name of that file found at its place is the
        // extra's own, back from the old folder: it stays.
        const std::string second = SecondNamePath(plan(), extra);
        const Presence taken = platform::Probe(second, nullptr, &error);
        if (taken == Presence::kUnknown) return {second, error};
        if (taken != Presence::kAbsent) continue;
        std::string gone;
        if (there == Presence::kFile && IsSecondNameOf(extra, carried)) {
          gone = carried;
        } else if (came_in && IsSecondNameOf(extra, back)) {
          gone = back;
        }
        if (!gone.empty() &&
            ((error = disk.MakeFoldersBelow(plan().install + RootOf(plan(), extra), second)) != ERROR_SUCCESS ||
             (error = disk.Rename(gone, second)) != ERROR_SUCCESS))
          return {gone, error};
        if (gone == carried) continue;
      }
      if (there == Presence::kAbsent || there == Presence::kLink) continue;  // not carried yet, or gone
      const Presence left = platform::Probe(back, nullptr, &error);
      if (left == Presence::kUnknown) return {back, error};
      if (left != Presence::kAbsent) continue;  // not the one carried over: both meet in RestoreInto
      error = disk.Rename(carried, back);
      // Where its old folder went, the extra stays with the new one.
      if (error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) return {carried, error};
    }
    return {};
  }

  // Whether the folder at its place holds a file of the update's that it
  // placed: the staged folder came in (not one a repair install made there).
  bool HoldsAFileItPlaced() const {
    for (const size_t index : placed_files_) {
      const Entry& e = plan().entries[index];
      FileFacts facts;
      if (platform::Probe(TargetPath(plan(), e), &facts) == Presence::kFile && IsOurs(plan(), e, facts)) return true;
    }
    return false;
  }

  // The old folder comes back into a folder that now holds something else
  // too: entry by entry, never over what is there. Where the old version's
  // file meets another, that one stays (a repair install's) and the backup
  // goes; where the old folder's other entries (the user's) meet another,
  // both are kept: the old one under its name, the other beside it.
  Failure RestoreInto(const std::string& aside, const std::string& target) {
    Failure first;
    std::unordered_set<std::wstring> seen;
    Disk& disk = pass_.disk();
    const DWORD listed = platform::WalkTree(aside + "\\", [&](const std::string& relative, const FileFacts& facts) {
      if (first.failed()) return false;
      const std::string from = aside + "\\" + relative, place = target + "\\" + relative;
      const Known known = WhatIs(relative, facts, &seen);
      if (facts.IsLink()) {
        runlog::Write("left " + from + " in the rollback folder: a link is never moved");
        return false;
      }
      DWORD error = ERROR_SUCCESS;
      const Presence there = platform::Probe(place, nullptr, &error);
      if (there == Presence::kUnknown) {
        first = {place, error};
        return false;
      }
      if (there == Presence::kAbsent) {
        first = Failure::Of(place, disk.Rename(from, place));
        return false;  // moved with all it holds
      }
      if (facts.IsFolder() && there == Presence::kFolder) return true;
      if (known == Known::kReplaced) {
        ++pass_.report().foreign_kept;  // what stands there stays; this backup goes with the rollback folder
        runlog::Write("kept " + place + ", which the update did not put there; its backup is discarded");
        return false;
      }
      if (there == Presence::kLink) {
        first = rules().KeepAt(from, place, "a link stands in its place");
        return false;
      }
      bool same = false;
      if ((first = rules().MakeWayFor(from, place, "it came after the update began; " + from + " takes its name back",
                                     &same)).failed() || same)
        return false;
      first = Failure::Of(place, disk.Rename(from, place));
      return false;
    });
    // A folder of it that can't be listed is not back: the journal stays, and a later run goes on.
    return first.failed() || listed == ERROR_SUCCESS ? first : Failure(aside, listed);
  }

  // Where the old folder can't come back: what of it is not the old
  // version's (the extras, what came into it since) is kept in the install
  // folder, beside the folder's place, under a name that says so; named in
  // the log and, as not restored, in the box. The rest is discarded with the
  // old folder.
  UndoResult KeepWhatIsNotOld(const std::string& aside, const std::string& why) {
    std::vector<std::string> kept_from;
    std::unordered_set<std::wstring> seen;
    const DWORD listed = platform::WalkTree(aside + "\\", [&](const std::string& relative, const FileFacts& facts) {
      const Known known = WhatIs(relative, facts, &seen);
      if (known == Known::kUnknown || known == Known::kExtra) kept_from.push_back(relative);
      return known == Known::kFolder;
    });
    // What can't be listed may hold the user's: nothing of the old folder is discarded yet.
    if (listed != ERROR_SUCCESS) return Failure(aside, listed);
    if (kept_from.empty()) return {};
    std::string folder;
    if (Failure failure = rules().KeptFolderFor(index_, &folder); failure.failed()) return failure;
    Disk& disk = pass_.disk();
    DWORD error = ERROR_SUCCESS;
    for (const std::string& relative : kept_from) {
      const std::string to = folder + "\\" + relative;
      if ((error = disk.MakeFoldersBelow(plan().install + RootOf(plan(), entry()), to)) != ERROR_SUCCESS ||
          (error = disk.Rename(aside + "\\" + relative, to)) != ERROR_SUCCESS)
        return Failure(aside + "\\" + relative, error);
    }
    runlog::Write("kept " + std::to_string(kept_from.size()) + " entries of the old " + TargetPath(plan(), entry()) +
                  " in " + folder + ": " + why);
    UndoResult result;
    result.not_restored.push_back(
        {folder, ERROR_CANT_ACCESS_FILE, "kept there, as " + why + ", so the previous version was not put back whole"});
    return result;
  }

  // After the commit, what the old folder holds: what the plan names as
  // replaced is deleted; anything else comes into the install folder, to
  // its place or beside what has its name (never a link), or, where the way
  // there passes a link now, into a folder kept beside the nearest one that
  // is reached. What can't be moved, or looked through, keeps the journal for
  // a later tidy (steps.h: LeftForLater): the old folder goes only once
  // nothing of it is left but what the plan names.
  void TidyAside(const std::string& aside) {
    std::unordered_set<std::wstring> seen;
    Disk& disk = pass_.disk();
    const std::string target = TargetPath(plan(), entry());
    std::vector<std::string> unreached;
    const DWORD listed = platform::WalkTree(
        aside + "\\",
        [&](const std::string& relative, const FileFacts& facts) {
          const std::string from = aside + "\\" + relative;
          switch (WhatIs(relative, facts, &seen)) {
            case Known::kReplaced:
              disk.Delete(from);
              return false;
            case Known::kFolder:
              return true;
            case Known::kExtra: {
              // Its second name is in the install: this old name goes.
              const auto linked = linked_.find(platform::FoldedName(entry().path + "\\" + relative));
              if (linked != linked_.end() && IsSecondNameOf(plan().entries[linked->second], from)) {
                disk.Delete(from);
                return false;
              }
              break;
            }
            default:
              break;
          }
          if (facts.IsLink()) {
            runlog::Write("left " + from + " in the rollback folder: a link is never moved");
          } else if (!pass_.links().NoneOnTheWayTo(target + "\\" + relative)) {
            unreached.push_back(relative);
          } else if (rules().KeepAt(from, target + "\\" + relative,
                                   "it was in the old folder but not in the update's plan").failed()) {
            pass_.LeftForLater(from, "it could not be brought into the install folder yet");
          }
          return false;
        },
        [&](const std::string& relative) { disk.RemoveEmptyFolder(aside + "\\" + relative + "\\", true); });
    if (listed != ERROR_SUCCESS) pass_.LeftForLater(aside, platform::SystemErrorMessage(listed));
    if (!unreached.empty() && !KeepWhatIsNotOld(aside, "its way back passes a link").finished())
      pass_.LeftForLater(aside, "what it holds of the user's could not be kept in the install folder yet");
    disk.RemoveEmptyFolder(aside + "\\", true);
  }

  // Whether its installed folder lies aside: read once per pass, until it changes.
  Presence OldFolderAside(DWORD* error) {
    if (old_folder_aside_) return *old_folder_aside_;
    const Presence found = platform::Probe(SwappedPath(plan(), entry()), nullptr, error);
    if (found != Presence::kUnknown) old_folder_aside_ = found;
    return found;
  }

  bool refused_ = false;  // its entries are done one by one
  bool landed_ = false;   // by this pass's do
  std::optional<Presence> old_folder_aside_;
  // What it owns: its entries that put something in place (and of them
  // replacing an installed file), its extras, and what the plan knows the
  // installed folder held, by folded path.
  std::uint64_t placed_ = 0, replacing_ = 0;
  std::vector<size_t> extras_, placed_files_;
  // Its own folder ("") and the merged folders below it, relative to it,
  // each before what it holds.
  std::vector<std::string> folders_ = {""};
  std::unordered_map<std::wstring, Known> known_;
  std::unordered_map<std::wstring, bool> brought_;  // what the staged folder brings, by folded path: a folder?
  // Its extras that have a second name (LinkExtras), by folded path.
  std::unordered_map<std::wstring, size_t> linked_;
  // The folders of the old one (as folders_) found moved since the plan, or gone, once it is aside.
  std::unordered_set<std::string> moved_;
};

// An extra is carried over, and back, by its swap, which also takes its
// second name (LinkExtras) out of the staging folder in its undo; where a
// refused swap left it there, it goes with the tidy.
class ExtraStep : public Step {
 public:
  using Step::Step;
  void TidyStaged() override {
    if (Failure failure = DropStagedSecondName(pass_.disk(), plan(), entry()); failure.failed())
      pass_.LeftForLater(failure.path, platform::SystemErrorMessage(failure.error));
  }
};

}  // namespace

std::unique_ptr<Step> MakeSwapStep(Pass& pass, size_t index) { return std::make_unique<SwapStep>(pass, index); }

std::unique_ptr<Step> MakeExtraStep(Pass& pass, size_t index) { return std::make_unique<ExtraStep>(pass, index); }

// ---- extras that never move ----

bool MarkExtrasToLink(Plan* plan) {
  bool marked = false;
  for (Entry& extra : plan->entries) {
    if (!TraitsOf(extra.kind).Is(kIsCarriedOver)) continue;
    FileFacts facts;
    // A read-only one is carried: deleting a second name of it would take
    // the attribute off the file first.
    const bool linkable = platform::Probe(TargetPath(*plan, extra), &facts) == Presence::kFile &&
                          !(facts.attributes & FILE_ATTRIBUTE_READONLY);
    extra.linked_index = linkable ? kSecondNamePending : 0;
    marked = marked || linkable;
  }
  return marked;
}

void LinkExtras(Plan* plan, Disk& disk) {
  const long long began = runlog::Counter();
  // A name of a file held open (Orbelin's log, a scanner) may not be
  // deletable while it is, which a refused swap or an undo would need: such
  // an extra is carried over once the application is closed. A look that
  // can't finish in time gives no extra a second name.
  std::optional<platform::OpenFiles> open;
  std::string look;
  size_t refused = 0;
  DWORD first_refusal = ERROR_SUCCESS;
  // The second names made, by the folder they are in: their indexes are read
  // from one listing of each (an open of each name costs more than making it).
  std::vector<Entry*> extras;
  std::vector<std::pair<std::string, std::string>> links;  // the second name, the extra
  for (Entry& extra : plan->entries) {
    if (!TraitsOf(extra.kind).Is(kIsCarriedOver) || extra.linked_index != kSecondNamePending) continue;
    extra.linked_index = 0;
    const std::string installed = TargetPath(*plan, extra);
    if (!open) {
      open = platform::LookForOpenFiles(kHoldersLookMs);
      look = runlog::MsSince(began);
    }
    if (platform::AnyOpenAtOrBelow(*open, installed)) continue;
    extras.push_back(&extra);
    links.emplace_back(SourcePath(*plan, extra), installed);
  }
  std::vector<DWORD> errors;
  disk.MakeHardLinks(links, &errors);
  std::map<std::string, std::vector<Entry*>> made;
  for (size_t i = 0; i < extras.size(); ++i) {
    if (errors[i] != ERROR_SUCCESS) {
      if (refused++ == 0) first_refusal = errors[i];
      continue;
    }
    extras[i]->linked_index = kSecondNamePending;
    made[ParentOf(links[i].first)].push_back(extras[i]);
  }
  ReadIndexesOfSecondNames(*plan, made);
  size_t linked = 0;
  for (const auto& [folder, extras] : made) {
    for (Entry* extra : extras) {
      if (extra->linked_index != kSecondNamePending) {
        ++linked;
        continue;
      }
      extra->linked_index = 0;
      disk.Delete(SourcePath(*plan, *extra));  // just made: ours, and not told apart
    }
  }
  if (linked + refused == 0) return;
  runlog::Write(std::to_string(linked) + " extras given a second name in the staged folders" +
                (refused ? "; " + std::to_string(refused) + " carried over instead (" +
                               platform::SystemErrorMessage(first_refusal) + ")"
                         : std::string()) +
                ": " + runlog::MsSince(began) + ", of which the look at what is open " + look);
}

void UnlinkExtras(Plan* plan, Disk& disk) {
  for (Entry& extra : plan->entries) {
    if (!TraitsOf(extra.kind).Is(kIsCarriedOver) || extra.linked_index == 0) continue;
    DropStagedSecondName(disk, *plan, extra);
    extra.linked_index = 0;
  }
}

// ---- when a swap is chosen ----

void SwapChoice::Merged(const std::string& folder) { tallies_[folder].merged = true; }

void SwapChoice::Listed(const std::string& folder, const std::string& name, const FileFacts& installed,
                        bool name_seen_before) {
  Tally& tally = tallies_[folder];
  tally.blocked = tally.blocked || installed.IsLink() || IsReservedName(name) || name_seen_before;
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

std::vector<SwapChoice::Swap> SwapChoice::Choose(const Plan& plan) const {
  std::unordered_set<std::string> swaps;
  std::vector<Swap> chosen;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const Entry& e = plan.entries[i];
    const auto swap = swappable_.find(e.path + "\\");  // merged folders only
    if (swap == swappable_.end()) continue;
    bool inside_a_swap = false;
    for (std::string up = ParentOf(e.path); !up.empty() && !inside_a_swap; up = ParentOf(up))
      inside_a_swap = swaps.count(up) > 0;
    if (inside_a_swap) continue;
    swaps.insert(*swap);
    chosen.push_back({i, &tallies_.at(*swap).extras});
  }
  return chosen;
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
  const DWORD error = platform::WalkTree(install_ + relative, [&](const std::string&, const FileFacts& facts) {
    refused = refused || facts.IsLink() || ++seen > kMaxEntriesInAnExtra;
    return !refused && facts.IsFolder();
  });
  return !refused && error == ERROR_SUCCESS;  // what can't be looked through wholly may hide a link
}

}  // namespace update
