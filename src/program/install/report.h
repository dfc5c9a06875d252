// What an install did and how it ended: the one report the driver, the
// steps, the undo and recovery write into, and the statuses it ends with.
// What each status means for the run is outcome.cpp's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_holders.h"

namespace update {

// One path that could not be changed, read or put back, with the system's
// reason; none (failed() false) when all went well.
struct Failure {
  Failure() = default;
  Failure(std::string failed_path, unsigned long system_error, std::string said = {})
      : path(std::move(failed_path)), error(system_error), reason(std::move(said)) {}
  // The failure of a call on `failed_path` that answered `system_error`: none on success.
  static Failure Of(const std::string& failed_path, unsigned long system_error) {
    return system_error == 0 ? Failure() : Failure(failed_path, system_error);
  }
  bool failed() const { return !path.empty(); }
  std::string path;
  unsigned long error = 0;
  std::string reason;  // when set, said instead of the system's text for `error`
  // Who held it open, where it was busy (holders.h).
  std::optional<platform::PathHolders> holders;
};

enum class InstallStatus {
  kNothingStaged,   // nothing to install; nothing changed
  kInstalled,       // every staged entry is in place and the manifest replaced
  kRolledBack,      // not installed; the install and staging folders hold what they held before
  // An interrupted install was undone, but the staging folder no longer holds
  // that whole update: nothing installed, the staging folder left as it is
  // for the application to stage again.
  kStagingIncomplete,
  // A copy of the application came back during the install and could not be
  // closed: not installed, rolled back.
  kApplicationRunning,
  kUndoIncomplete,  // not installed, and the undo could not finish: the journal stays for the next run
};

struct InstallReport {
  InstallStatus status = InstallStatus::kNothingStaged;
  std::vector<Failure> failures;       // why the update was not installed, with what an undo left not put back for good
  std::vector<Failure> undo_failures;  // what could not be put back (kUndoIncomplete)
  bool recovered = false;              // an interrupted install was undone or finished first
  bool across_volumes = false;         // the staged files were copied, not renamed

  // What the apply did; counted afresh when it starts again by copying.
  size_t entries_moved = 0;            // files and folders put in place, the manifest not counted
  size_t files_replaced = 0;
  size_t folders_swapped = 0;          // installed folders replaced whole, each with two renames
  // Installed folders swapped the same way, carrying over what the update
  // doesn't bring there (extras_carried in all), one rename each.
  size_t folders_carried = 0;
  size_t extras_carried = 0;
  unsigned long long bytes_copied = 0;
  bool manifest_replaced = false;

  // Found by an undo in the place of a file the update replaced, but not put
  // there by it (a repair install, the user): kept, and its backup discarded.
  size_t foreign_kept = 0;

  void CountApplyAfresh() {
    entries_moved = files_replaced = folders_swapped = folders_carried = extras_carried = 0;
    bytes_copied = 0;
    manifest_replaced = false;
  }
};

}  // namespace update
