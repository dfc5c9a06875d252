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

// The names the update uses in the install folder (the rollback folder's
// and what it holds: rollback_folder.h; beside the run log: staging_mark.h,
// journal.h).
// Held for the whole run by the sequence.
constexpr char kLockFileName[] = "obupdate.lock";
// The files the manifest's replacement involves.
constexpr char kManifestName[] = "installed_upd.xml";
constexpr char kNewManifestName[] = "installed_upd.xml.new";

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

// A file or the manifest; a staged folder of any kind (an extra is neither).
bool IsFileKind(EntryKind kind);
bool IsFolderKind(EntryKind kind);
// What the staging folder holds of a plan: all but the manifest (its new
// file is in the install folder by then) and the extras.
bool IsStagedKind(EntryKind kind);

// Sets every entry's owner and the plan's linked roots from the entries'
// kinds and paths.
void AssignOwners(Plan* plan);
// Whether entry `index` puts something in place of its own (counted for the
// progress): a file, the manifest or a new folder, unless a new folder above
// it moves it along.
bool Places(const Plan& plan, size_t index);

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

// Where an entry goes in the install folder, and where it was staged.
std::string TargetPath(const Plan& plan, const Entry& entry);
std::string StagedPath(const Plan& plan, const Entry& entry);
// Whether the entry, as planned, is in the staging folder now.
bool IsStaged(const Plan& plan, const Entry& entry);

}  // namespace update
