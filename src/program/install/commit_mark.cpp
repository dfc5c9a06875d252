/*
 * Builds one fixed line with its checksum, writes it flushed at one path in the plan's rollback
 * folder and reads it back from there; a text counts only when its checksum fits and the rest is
 * exactly that line.
 */
#include "program/install/commit_mark.h"

#include "program/install/rollback_folder.h"
#include "program/install/stored_file.h"

namespace update {
namespace {

constexpr char kContent[] = "obupdate-committed\n";

std::string MarkPath(const Plan& plan) { return RollbackFolder(plan, "") + kCommitMarkName; }

}  // namespace

std::string FormatCommitMark() { return WithChecksum(kContent); }

bool IsCommitMark(const std::string& text) {
  std::string body;
  return WithoutChecksum(text, &body) && body == kContent;
}

Failure WriteCommitMark(Disk& disk, const Plan& plan) {
  return Failure::Of(MarkPath(plan), disk.WriteFlushed(MarkPath(plan), FormatCommitMark()));
}

StoredRead ReadCommitMark(const Plan& plan) { return ReadStoredFile(MarkPath(plan), IsCommitMark); }

}  // namespace update
