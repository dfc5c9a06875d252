// The install's one door to the disk. Every change it makes goes through a
// Disk: the one place where busy files are waited for, where deletes are
// logged (recovery's disk says what it throws away), and where the tests
// make any change fail, or stop the run before it as a kill would
// (DiskFaults). Every call answers with the system's error code,
// ERROR_SUCCESS when done.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_holders.h"
#include "platform/fs.h"

namespace update {

// One change or flush that was done, as the fault seam records it.
struct DiskEvent {
  enum Kind { kRename, kMakeFolder, kRemoveFolder, kDelete, kRemoveLink, kWrite, kCopy, kFlush, kHardLink };
  Kind kind;
  std::string path;  // a rename's or a copy's source, a hard link's new name
  std::string to;    // a rename's or a copy's target, the file a hard link names
};

// Test seams: make the Nth change to the disk (0-based: renames, folders made
// and removed, files deleted, copied, written or given a second name) fail with `fail_error`, or
// stop dead before the change after `abandon_after` changes, as a kill would,
// by throwing Abandoned. Flushes are not changes: they have their own count
// and fault.
struct DiskFaults {
  long fail_step = -1;
  unsigned long fail_error = 0;
  // Every change to exactly this path (a rename's source) fails with
  // `fail_path_error`: a folder Windows won't rename while a file in it is open.
  std::string fail_path;
  unsigned long fail_path_error = 0;
  long abandon_after = -1;
  long steps = 0;  // changes made so far
  // How long a look at who holds a busy file may take (0: it runs out at once); -1: as always.
  long holders_look_ms = -1;
  // The Nth flush (0-based) fails with `fail_flush_error`.
  long fail_flush = -1;
  unsigned long fail_flush_error = 0;
  long flushes = 0;  // flushes asked for so far
  // Where set, every hard link fails with it, as on a volume without them (a share).
  unsigned long hard_link_error = 0;
  // Where set, the name of the file system every path is on ("FAT32"):
  // what Wine, which names every drive NTFS, can't show.
  std::string file_system;
  // Where set, every change and flush done, in order: what a power cut
  // replayed against this run would keep.
  std::vector<DiskEvent>* record = nullptr;
};
struct Abandoned {};

// Sharing and lock violations, and access denied: what an antivirus or
// backup scan holding a file for a moment gives.
bool IsBusyError(DWORD error);

enum class DeleteLogging { kQuiet, kLogged };

class Disk {
 public:
  Disk(DiskFaults* faults, DeleteLogging logging) : faults_(faults), log_deletes_(logging == DeleteLogging::kLogged) {}

  DWORD Rename(const std::string& from, const std::string& to, DWORD flags = 0);
  // A rename that reports a busy file at once instead of waiting for it.
  DWORD RenameWithoutWaiting(const std::string& from, const std::string& to, DWORD flags = 0);
  DWORD MakeFolder(const std::string& path);
  // Second names for files (platform::MakeHardLink: each pair is the new
  // name, then the file), many at once, on two threads where there are many
  // (each waits on the system); never waits for a busy file. The fault seam sees each as one
  // change, in order: a kill stops before the first it would not make, with
  // every one before it made. Each one's result into `errors`.
  void MakeHardLinks(const std::vector<std::pair<std::string, std::string>>& links, std::vector<DWORD>* errors);
  // Every folder of `path` (a folder ending with a backslash, or a file)
  // below `root` (ending with a backslash), never `root` itself or one
  // above it. Each is made once per Disk: what it made is remembered.
  DWORD MakeFoldersBelow(const std::string& root, const std::string& path);
  DWORD RemoveEmptyFolder(const std::string& path, bool even_read_only = false);  // never a link
  DWORD Delete(const std::string& path);             // a read-only file too; never a link to a folder
  DWORD WriteFlushed(const std::string& path, const std::string& content);
  // A file's data and size put on the disk, or a folder's entries
  // (platform::FlushToDisk); a busy one is waited for. Not a change.
  DWORD Flush(const std::string& path);
  // Flushes every one of `paths`, several at a time (a flush waits on the
  // device, not the processor), then waits, in order, for the busy ones as
  // Flush does. ERROR_SUCCESS, or the first failure's error, with its index
  // in `*failed`.
  DWORD FlushAll(const std::vector<std::string>& paths, size_t* failed);
  // The name of the file system `path` is on (platform::FileSystemNameOf),
  // asked once per path and Disk: a volume's file system stays what it is.
  bool FileSystemNameOf(const std::string& path, std::string* name) const;
  DWORD Copy(const std::string& from, const std::string& to, const std::function<void(std::uint64_t)>& copied);
  // Deletes a folder with everything in it, as far as it can, read-only
  // files and folders too; a link in it is removed itself, never followed.
  // What it holds directly whose name `spare` says is left, and the folder
  // with it. ERROR_SUCCESS once the folder is gone (or was never there).
  DWORD DeleteTree(const std::string& folder, const std::function<bool(const std::string& name)>& spare = {});
  // Waits as for a busy file while `busy` answers a busy error (something
  // open below a folder about to be renamed); no change to the disk.
  DWORD WaitWhileBusy(const std::string& path, const std::function<DWORD()>& busy);
  // Who was last seen holding `path` open while it was waited for; none
  // when it never was. While a busy file is waited for, the log says who
  // holds it, once, and again when that changes (holders.h).
  const platform::PathHolders* HoldersSeen(const std::string& path) const;
  // How long a look at who holds what may take.
  DWORD HoldersLookMs() const;

 private:
  friend class BusyWait;
  template <typename Fn>
  DWORD Change(const std::string& path, Fn change);
  template <typename Fn>
  DWORD Retried(const std::string& path, Fn attempt);
  // Records a change or flush that was done (`error` ERROR_SUCCESS); returns `error`.
  DWORD Recorded(DWORD error, DiskEvent::Kind kind, const std::string& path, const std::string& to = {});
  void TellHolders(const std::string& path);

  DiskFaults* faults_;
  const bool log_deletes_;
  DWORD busy_budget_ms_ = 0;
  std::set<std::string> made_;
  mutable std::map<std::string, std::string> file_systems_;
  std::map<std::string, platform::PathHolders> holders_seen_;
  std::vector<char> buffer_;
};

// While it lives, busy files are waited for (back-off from 100 ms) for at
// most `budget_ms` in all; what was left of the disk's budget before comes
// back after. Nothing is waited for outside one.
class BusyWait {
 public:
  BusyWait(Disk& disk, DWORD budget_ms) : disk_(disk), before_(disk.busy_budget_ms_) { disk.busy_budget_ms_ = budget_ms; }
  ~BusyWait() { disk_.busy_budget_ms_ = before_; }
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  Disk& disk_;
  const DWORD before_;
};

}  // namespace update
