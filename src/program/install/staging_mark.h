// The staging mark: "obupdate.staging.incomplete" beside the staging folder
// (in TEMP, beside the run log). It holds the files an interrupted plan
// staged (name, size, time), or those a staging folder held when the plan
// was lost, and keeps a staging folder that holds only part of an update
// from ever being installed. Its rules, all here:
//   - Written, whole (through a draft) and flushed, by recovery before the
//     journal goes: of the interrupted plan when a journal could be read, of
//     the staging folder as it is when none could.
//   - A staging folder whose every entry is one of the marked, as marked, is
//     refused, however many passes have deleted from it, unless it holds all
//     of an interrupted plan's entries again. Anything else trusts it: a file
//     not marked, a changed file, or an empty staging folder (which clears
//     the mark).
//   - A trusted mark stays until an install is committed (ForgetStagingMark):
//     until then a kill, and a cleaning after it, find it still there.
//   - A mark that can't be told (in use) refuses the staging folder for this
//     run; one that is damaged no longer tells what it marked, so it is
//     replaced by a mark of the staging folder as it is, which is refused.
//   - Where the mark can't be written beside its staging folder (another
//     account's TEMP, a share gone), it is forwarded into the install
//     folder's rollback folder ("marks\"), which every later run can reach,
//     and which the rollback folder's removal spares. Each run first takes
//     the forwarded marks it can to beside their staging folders; while one
//     of this run's own staging folder can't be taken there, that folder is
//     refused as if marked.
// How it is read and written is the rule of every stored file (stored_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "program/install/disk.h"
#include "program/install/plan.h"

namespace update {

// Beside the run log, in TEMP, after a fault: the mark and its draft.
constexpr char kStagingMarkName[] = "obupdate.staging.incomplete";
constexpr char kStagingMarkDraftName[] = "obupdate.staging.incomplete.tmp";

// What a mark holds, by path below the staging folder (a folder's ends with
// a backslash), with the size and time of each file.
struct MarkedFile {
  std::uint64_t size = 0;
  std::uint64_t time = 0;
};
struct StagingMark {
  bool whole_when_all_there = false;  // an interrupted plan's: holding all of it again is the whole update
  std::map<std::string, MarkedFile> files;
};
// The mark's text and back; ParseStagingMark fails on anything but a whole
// mark of this version.
std::string FormatStagingMark(const StagingMark& mark);
bool ParseStagingMark(const std::string& text, StagingMark* mark);

// The staged entries of an interrupted plan (a staged file there now as it
// is now), or of the staging folder as it is now.
StagingMark MarkOfPlan(const Plan& plan);
// The first entry of `plan` its staging folder no longer holds as planned; "" when it holds them all.
std::string FirstNotStaged(const Plan& plan);
StagingMark MarkOfStagingFolder(const std::string& staging);

// Writes the mark beside `staging`, or where it can't be, forwards it into
// the rollback folder of the install folder of `run_folders`; false (logged)
// when neither can be.
bool WriteStagingMark(Disk& disk, const Plan& run_folders, const std::string& staging, const StagingMark& mark);
// The forwarded marks taken to beside their staging folders, where they can
// be; true when one of `run_folders`'s own staging folder is left forwarded.
bool TakeForwardedMarks(Disk& disk, const Plan& run_folders);
// Whether `staging` may be installed from, by the rules above; logs why not.
bool StagingTrusted(Disk& disk, const std::string& staging);
// After a commit: the mark beside `staging` goes.
void ForgetStagingMark(Disk& disk, const std::string& staging);

}  // namespace update
