/*
 * Writes, deletes and reads back a checksummed marker file in the plan's rollback folder, with its
 * path built in one place, and sorts what a read finds into absent, whole, torn or undecided.
 */
#include "program/install/commit_mark.h"

#include "program/install/stored_text.h"

namespace update {
namespace {

// Changing this text makes marks already on disk read as torn.
constexpr char kContent[] = "obupdate-committed\n";

std::string MarkPath(const Plan& plan) { return RollbackFolder(plan, "") + kCommitMarkName; }

}  // namespace

std::string FormatCommitMark() { return WithChecksum(kContent); }

bool IsCommitMark(const std::string& text) {
  std::string body;
  return WithoutChecksum(text, &body) && body == kContent;
}

DWORD WriteCommitMark(Disk& disk, const Plan& plan) { return disk.WriteFlushed(MarkPath(plan), FormatCommitMark()); }

DWORD DeleteCommitMark(Disk& disk, const Plan& plan) { return disk.Delete(MarkPath(plan)); }

CommitState ReadCommitMark(const Plan& plan, Failure* cant_tell) {
  const std::string path = MarkPath(plan);
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(path, nullptr, &error)) {
    case platform::Presence::kAbsent:
      return CommitState::kNone;
    case platform::Presence::kUnknown:
      *cant_tell = {path, error};
      return CommitState::kCantTell;
    default:
      break;
  }
  std::string text;
  error = platform::ReadWholeFile(path, &text);
  if (IsBusyError(error)) {
    *cant_tell = {path, error};
    return CommitState::kCantTell;
  }
  // A file that is there but can't be read for a reason other than being busy counts as torn, as
  // does one with a valid checksum around other text.
  return error == ERROR_SUCCESS && IsCommitMark(text) ? CommitState::kWhole : CommitState::kTorn;
}

}  // namespace update
