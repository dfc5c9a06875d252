// What processes hold open, from one look at the system's handle table.
//
// Windows refuses to rename a folder while a file below it is open in any
// process; Wine renames it anyway and the open file moves along. So before a
// folder is swapped the program looks once, and then tests each folder by its
// path, without touching the disk again. The look also keeps which processes
// hold each path, so that a file that stays busy can be put to a name
// (file_holders.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A process as a look saw it: an id, and the start time that tells it from a
// later process given the same id.
struct ProcessStart {
  DWORD id = 0;
  ULONGLONG start_time = 0;  // FILETIME ticks (GetProcessTimes); 0 when it couldn't be read
};

struct OpenFiles {
  // False: the look failed or ran out of time; callers must assume "maybe open".
  bool complete = false;
  // Files and folders held open by any process, this one included (a
  // process's current folder among them), UTF-8, without the \\?\ prefix, as FullPath gives
  // them; as the system names them (links followed, the drive letter the
  // system picks), sorted, each once.
  std::vector<std::string> paths;
  // Who holds each of `paths`, index for index: process ids, ascending.
  std::vector<std::vector<DWORD>> holders;
  // Every process whose handles were looked at, by id, with its start time as
  // read while the look held it open.
  std::vector<ProcessStart> processes;
  // Processes holding files whose handles could not be duplicated (another
  // user's, protected ones): what they hold is not in `paths`.
  size_t processes_not_inspected = 0;
  // Handles to disk files that have no path the system can give (unnamed
  // ones, a volume without a drive letter), or that could not be duplicated.
  size_t files_not_named = 0;
  // The time the look was given; the names of who holds what get as long
  // (file_holders.h).
  DWORD timeout_ms = 0;
};

// One look, taking at most about `timeout_ms`. The handles are named on a
// worker thread: naming one can block (a synchronous pipe another thread
// reads from, a dead network share), and a worker still at it when the time
// is up is left behind, costing nothing but itself, and the look comes back
// incomplete. `before_each_handle` is a test seam, called on the worker
// before each handle is looked at.
OpenFiles LookForOpenFiles(DWORD timeout_ms, const std::function<void()>& before_each_handle = {});

// True when a path of `open` is `folder` itself or lies below it, compared
// without case the way Windows compares names, and whenever the look was
// incomplete. `folder` counts under the name the system gives it as well
// (through a link, another drive letter or a share onto the same folder):
// it is opened once for that, when it exists.
bool AnyOpenAtOrBelow(const OpenFiles& open, const std::string& folder);
// The paths of `open` at or below `folder`, compared the same way; none when
// the look was incomplete (it tells nothing then).
std::vector<std::string> OpenAtOrBelow(const OpenFiles& open, const std::string& folder);

// The processes holding `path` or, for a folder, anything at or below it,
// compared as AnyOpenAtOrBelow compares; by id, each once. Empty when the look
// was incomplete: it tells nothing then.
std::vector<ProcessStart> HoldersAtOrBelow(const OpenFiles& open, const std::string& path);

// When `process` started, in FILETIME ticks; 0 when it can't be read.
ULONGLONG StartTimeOf(HANDLE process);

}  // namespace platform
