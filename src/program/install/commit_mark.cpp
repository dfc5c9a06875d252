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

DWORD WriteCommitMark(Disk& disk, const Plan& plan) { return disk.WriteFlushed(MarkPath(plan), FormatCommitMark()); }

CommitState ReadCommitMark(const Plan& plan, Failure* cant_tell) {
  std::string text;
  switch (ReadStoredFile(MarkPath(plan), &text, cant_tell)) {
    case Stored::kAbsent:
      return CommitState::kNone;
    case Stored::kCantTell:
      return CommitState::kCantTell;
    case Stored::kRead:
      break;
  }
  return IsCommitMark(text) ? CommitState::kWhole : CommitState::kTorn;
}

}  // namespace update
