// Who holds a file or folder open: the processes a look at the handle table
// saw holding it, named by their images, and by the Restart Manager where it
// answers. A process is named only while it still is the one the look saw
// (same id, same start time), so an id given to another process since is
// never named; whatever can't be told is counted as such, never guessed.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/open_files.h"

namespace platform {

struct Holder {
  DWORD process_id = 0;
  ULONGLONG start_time = 0;  // as in ProcessStart
  DWORD session_id = 0;
  std::string image_path;     // UTF-8, as the system gives it
  std::string image_name;     // its last part ("app.exe")
  std::string friendly_name;  // the Restart Manager's name for it; "" when it gave none (always under Wine)
};

struct NamedProcesses {
  std::vector<Holder> named;  // in the order given
  // Processes that can't be told: ended or given to another since the look,
  // not to be opened, ids 0 and 4 (the system's own), a start time unknown.
  size_t untold = 0;
};

// Names each of `processes` that still is the process the look saw.
NamedProcesses NameHolders(const std::vector<ProcessStart>& processes);

struct PathHolders {
  std::string path;           // as given
  std::vector<Holder> named;  // by process id
  size_t untold = 0;          // holders seen but not named, as in NamedProcesses
  // False when others may hold it unseen: the look was incomplete, or
  // couldn't inspect every process or name every open file.
  bool everyone_seen = false;
};

// The holders of each of `busy_paths` (a folder: of anything at or below
// it), from `look`, with the Restart Manager's names for the files among
// them. The Restart Manager gets as long in all as the look had
// (OpenFiles::timeout_ms), on a worker thread left behind when it is still
// at it; an answer that names nobody tells nothing.
std::vector<PathHolders> HoldersOf(const std::vector<std::string>& busy_paths, const OpenFiles& look);

// The same from a look of its own, taking at most about `look_timeout_ms`.
std::vector<PathHolders> HoldersOf(const std::vector<std::string>& busy_paths, DWORD look_timeout_ms);

}  // namespace platform
