// What one install did, for the sequence, the error box and the log.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace update {

// One path that could not be moved, read or put back, with the system's reason.
struct MoveFailure {
  MoveFailure() = default;
  MoveFailure(std::string failed_path, unsigned long system_error, std::string said = {})
      : path(std::move(failed_path)), error(system_error), reason(std::move(said)) {}
  std::string path;
  unsigned long error = 0;
  std::string reason;  // when set, said instead of the system's text for `error`
};

enum class InstallStatus {
  kNothingStaged,   // nothing to install; nothing changed
  kInstalled,       // every staged entry is in place and the manifest swapped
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
  std::vector<MoveFailure> failures;       // why the update was not installed
  std::vector<MoveFailure> undo_failures;  // what could not be put back (kUndoIncomplete)
  bool recovered = false;                  // an interrupted install was undone or finished first
  bool across_volumes = false;             // the staged files were copied, not renamed
  size_t entries_moved = 0;                // files and folders put in place, the manifest not counted
  size_t files_replaced = 0;
  unsigned long long bytes_copied = 0;
  bool manifest_swapped = false;
};

}  // namespace update
