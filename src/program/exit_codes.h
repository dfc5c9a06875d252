// Exit codes of obupdate.exe.
#pragma once

namespace update {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;         // an error ended the run (its message was shown)
constexpr int kExitNotInstalled = 2;  // the update was not installed; the previous version is kept
// Not installed, and the undo could not finish: the previous version is not
// yet back, the next run puts it back.
constexpr int kExitUndoIncomplete = 3;

}  // namespace update
