// The plan of one install: its entries, which entry's owner moves it along,
// where each one comes from and goes, and what is the update's. Nothing kept
// of a plan is an absolute path but the staging folder it came from: entries
// are relative to the install folder, which is the rollback folder's parent,
// and the backup and copy folders are names inside each rollback folder
// (rollback_folder.h). A plan stays valid when the install folder moves or
// its drive letter changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace update {

// The names the update uses in the install folder (the manifest's and the
// rollback folder's: entry_paths.h, rollback_folder.h; beside the run log:
// staging_mark.h, journal.h).
// Held for the whole run by the sequence.
constexpr char kLockFileName[] = "obupdate.lock";

enum class EntryKind {
  // A staged file put in place; an installed one of that name is backed up first.
  kFile,
  // installed_upd.xml.new taking the place of installed_upd.xml (the
  // manifest's replacement), the last entry: a file with names of its own.
  kManifest,
  // A staged folder new to the install folder, moved in one rename with all it holds.
  kFolder,
  // A staged folder whose entries go into the installed folder of that name.
  kMergedFolder,
  // A staged folder whose installed namesake holds nothing the update
  // doesn't replace but its extras: the installed one goes aside whole, the
  // staged one comes in whole (two renames), and the extras are carried over
  // from the old folder into the new one. Its own entries are its fallback,
  // done one by one when the swap is refused (a file in it held open).
  kSwappedFolder,
  // A merged folder whose installed namesake is a link: its entries keep to its own volume.
  kLinkedFolder,
  // An installed file or folder below a swapped folder that the update
  // doesn't bring (a settings file, a log, a plugin the user added): carried
  // over into the new folder by its swap, never the update's. Not staged.
  kExtra,
};

constexpr long kNoOwner = -1;
constexpr std::uint64_t kSecondNamePending = ~std::uint64_t{0};

struct Entry {
  EntryKind kind = EntryKind::kFile;
  std::string path;       // relative to the staging and the install folder ("" for kManifest)
  bool replaces = false;  // kFile, kManifest: an installed file of that name is backed up first
  // Of the staged file when planned (files only).
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;
  // The time the file we place holds where it lands: the staged time, which a
  // rename keeps; across volumes the copy's, as its volume kept it, recorded
  // once copied. 0 while unknown: then nothing at the target is ours.
  std::uint64_t placed_time = 0;
  // Files only: the data placed was flushed before a journal that says so
  // was written (flush.h); false for a journal of an earlier version.
  bool flushed = false;
  // An extra file that never moves (swap_step.h): the file index
  // (platform::FileIndexOf, with its volume's serial number in
  // linked_volume) of the second name the update gave it in the
  // staged copy of its swapped folder, which comes into the install with
  // that folder; kSecondNamePending while it is being made; 0: it has none,
  // and its swap carries it over by a rename.
  std::uint64_t linked_index = 0;
  std::uint32_t linked_volume = 0;
  // The entry's owner: the nearest folder above it that is new or swapped,
  // which moves it along with itself, or kNoOwner. Derived from the paths
  // and kinds by AssignOwners; not kept in the journal.
  long owner = kNoOwner;
};

// What the planner saw of a folder of the install folder as it listed it:
// the folder's own facts, read right before the listing, and the system time
// they were read at (close_check.h).
struct FolderSeen {
  platform::FileFacts facts;  // attributes 0: there was no such folder
  std::uint64_t read_at = 0;
};

struct Plan {
  // Where this run found the install folder, and the staging folder the
  // plan came from (kept in the journal). Both end with a backslash.
  std::string install;
  std::string staging;
  // Kept in the journal, as names inside every rollback folder
  // (rollback_folder.h): where the installed files the update replaces go,
  // and across volumes where the staged files are copied ("": renamed from
  // the staging folder).
  std::string backup;
  std::string copies;
  // In the order they are done, the undo going in reverse: each entry after
  // the folder entry it lies in, the extras after every staged entry, and
  // the manifest, where there is one, last. AssignOwners and the owners'
  // passes (steps.h) rely on it; InPlanOrder checks it where a plan is made
  // or read (MakePlan, ParseJournal).
  std::vector<Entry> entries;
  // Derived from the kLinkedFolder entries: "data\" and the like.
  std::vector<std::string> linked_roots;
  // Built from the backups found, without a journal: nothing tells the
  // update's files from others, so whatever file stands in a backup's place
  // is taken for the update's (IsOurs).
  bool from_backups = false;
  // Of such plans, one built from a swapped folder's: that folder held the
  // user's files beside the old version's, and what was written at their
  // names after the swaps went into it (its last write time) is not the
  // update's, whose files keep the times they were staged with: of two files
  // for one name both are kept then (undo_rules.h).
  bool from_swapped_backups = false;
  std::uint64_t swapped_time = 0;

  // Every folder of the install folder the planner listed (relative, with a
  // trailing backslash; "" for the install folder itself), as it saw them
  // while the application still ran; not kept in the journal.
  std::map<std::string, FolderSeen> folders_seen;

  bool CopiesAcrossVolumes() const { return !copies.empty(); }
};

// What a kind of entry is, one property a flag.
enum KindTrait : unsigned {
  kIsFile = 1 << 0,    // a file or the manifest
  kIsFolder = 1 << 1,  // a staged folder of any kind (an extra is neither)
  // In the staging folder: all but the manifest (its new file is in the
  // install folder by then) and the extras.
  kIsStaged = 1 << 2,
  // Put in place by a rename of its own, counted for the progress: a file,
  // the manifest, a new folder.
  kPlacesItself = 1 << 3,
  // Moves the entries below it along with itself: a new or swapped folder.
  kOwnsBelow = 1 << 4,
  // A new folder: what it owns is placed with it, never on its own.
  kMovesInWhole = 1 << 5,
  // Its entries go into an installed folder of its name: a merged or linked folder.
  kMergesInto = 1 << 6,
  // Its installed namesake is a link, with a rollback folder of its own.
  kIsLinkedRoot = 1 << 7,
  // Its installed namesake goes aside whole: a swapped folder.
  kGoesAsideWhole = 1 << 8,
  // Carried over by the swap above it, never the update's: an extra.
  kIsCarriedOver = 1 << 9,
  // The manifest: names of its own in the install folder (entry_paths.h), and no path.
  kHasOwnNames = 1 << 10,
};

// What the install folder holds at an entry's place while the plan holds
// (close_check.h).
enum class PlannedPlace {
  kNothingOrReplaced,  // nothing; where it replaces, anything but a link (a file, or what is of another kind)
  kNothingOrAFile,     // nothing; where it replaces, the file that stands where the folder goes
  kFolder,
  kFolderLink,
  kAnythingButALink,  // an extra: one gone or changed is its swap's to meet
};

// A kind of entry: one row per kind in the one table, beside its step
// (steps.cpp: kKinds). Besides that table, only the planner's classification
// and the entries of the manifest and of a file (entry_paths.h) name kinds.
struct KindTraits {
  const char* journal_name;
  const char* owned_journal_name;  // owned by a new folder ("inner-"); nullptr where it never is
  unsigned traits;                 // KindTrait flags
  PlannedPlace place;
  bool Is(KindTrait trait) const { return (traits & trait) != 0; }
};
const KindTraits& TraitsOf(EntryKind kind);
// The kind the journal writes as `name`, and whether that is the name of one
// a new folder owns; false for a name of no kind.
bool KindOfJournalName(const std::string& name, EntryKind* kind, bool* owned_by_new_folder);

inline bool IsFileKind(EntryKind kind) { return TraitsOf(kind).Is(kIsFile); }
inline bool IsFolderKind(EntryKind kind) { return TraitsOf(kind).Is(kIsFolder); }
inline bool IsStagedKind(EntryKind kind) { return TraitsOf(kind).Is(kIsStaged); }
// A file the staging folder holds: a file, not the manifest.
inline bool IsStagedFile(EntryKind kind) { return IsFileKind(kind) && IsStagedKind(kind); }

// Whether the plan's entries are in the order Plan::entries tells.
bool InPlanOrder(const Plan& plan);
// Sets every entry's owner and the plan's linked roots from the entries'
// kinds and paths.
void AssignOwners(Plan* plan);
// Whether entry `index` is put in place by a rename of its own, as the
// progress counts: a file, the manifest or a new folder, unless a new folder
// above it moves it along.
bool PlacedOnItsOwn(const Plan& plan, size_t index);

// Whether `facts` are those of a file with the size and time recorded: the
// identity of a file the update placed (or planned). Times are compared to
// the precision the coarser of the two kept (see TimePrecision).
bool IsSameFile(std::uint64_t size, std::uint64_t time, const platform::FileFacts& facts);
// What a volume kept of a file time, read off the time itself: FAT keeps 2 s,
// many network shares and some Linux file systems 1 s, exFAT 10 ms, NTFS
// 100 ns. A time a volume wrote at 100 ns is a whole number of 10 ms once in
// 100,000 times; it is then compared to 10 ms, which still tells files apart.
std::uint64_t TimePrecision(std::uint64_t time);
// The one rule for what is the update's: what found at an entry's target
// the undo may take away. A file with the size and time the update placed;
// in a plan built from backups, any file, but from a swapped folder's only
// one written before the swaps (to the precision the coarser time keeps).
bool IsOurs(const Plan& plan, const Entry& entry, const platform::FileFacts& facts);

// The folder `path` lies in, with its trailing backslash ("" at the top);
// `path` may end with a backslash itself.
std::string ParentOf(const std::string& path);

}  // namespace update
