// Who holds a busy file or folder open: looked at only once something is
// found busy, never on the normal road. While the disk waits for a busy
// file, the log says who holds it, once, and again when that changes (disk.h);
// a failure that a busy file or folder caused carries its holders to the
// error box and the log (outcome.cpp), named by their programs and ids, a
// few in the box and every one in the log. Where no holder can be told (a
// process that can't be inspected, the system itself, a look that ran out
// of time), the box says so plainly; an empty answer never means "free". A
// holder is never closed or ended by the update.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_holders.h"

namespace update {

// How long a look at the system's handle table may take, for who holds what
// or for what is open below a folder about to be swapped, and as long again
// for the Restart Manager's names of the holders (file_holders.h): the look
// takes about 20-40 ms under Wine with a few processes, more on a busy
// desktop (docs/performance.md).
constexpr DWORD kHoldersLookMs = 2000;

// Who holds each of `paths` (a folder: anything below it) open, from one look.
std::vector<platform::PathHolders> LookAtHolders(const std::vector<std::string>& paths, DWORD timeout_ms);

// For the box: "It is open in Name (process 12) and 2 more." or "It is open
// in another program, such as a virus scanner or a sync service."
std::string HoldersForBox(const platform::PathHolders& holders);
// For the log: every holder with its image path, id and session; "nobody
// that can be told" when none can be.
std::string HoldersForLog(const platform::PathHolders& holders);
// Whether two looks name the same holders.
bool SameHolders(const platform::PathHolders& a, const platform::PathHolders& b);

}  // namespace update
