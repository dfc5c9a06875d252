// Moving the staged update into the install folder.
#pragma once

#include <string>
#include <vector>

namespace update {

// One staged file (or folder) that could not be moved, with the system's reason.
struct MoveFailure {
  std::string path;
  unsigned long error = 0;
};

// Moves everything `source_pattern` (e.g. "C:\...\obupdate_temp\*") matches
// into `target_folder` under the same relative names: existing files are
// replaced (read-only ones too), existing folders are merged, missing ones
// created; the folder of the pattern itself stays. A file that can't be moved
// is retried for a moment, then left where it is and listed in `failures`.
// True when everything moved.
bool MoveStagedFiles(const std::string& source_pattern, const std::string& target_folder,
                     std::vector<MoveFailure>* failures);

// Like the above, and shows one error box (caption "Orbelin") naming what
// could not be moved and why.
bool MoveStagedFiles(const std::string& source_pattern, const std::string& target_folder);

// The text of that error box.
std::string DescribeMoveFailures(const std::string& target_folder, const std::vector<MoveFailure>& failures);

}  // namespace update
