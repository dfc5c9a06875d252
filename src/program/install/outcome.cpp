// What the install's outcome means for the rest of the run, and what it
// says: the table of outcomes, the error box text and the run log's lines.
// The install itself only reports.
#include "program/install/install.h"

#include <vector>

#include "platform/text.h"
#include "program/exit_codes.h"
#include "program/install/holders.h"
#include "program/runlog.h"

namespace update {

// DescribeInstallFailure returns this too when the application came back during the install, so
// the wording has to hold both before any change and after a rollback.
const char kApplicationNotClosedMessage[] =
    "Orbelin could not be closed, so the update was not installed. It stays ready and will be installed the next "
    "time the update runs.";

namespace {

// One row per status, so that the exit code, box and restart that OutcomeOf gives and the line
// LogInstall writes can't drift apart. A log_line ends without punctuation, because the counts of
// WhatWasInstalled may follow it.
struct OutcomeRow {
  InstallStatus status;
  InstallOutcome outcome;
  const char* log_line;
};

// An incomplete staging folder is Orbelin's to fill again: no box for that.
// After an undo that could not finish, Orbelin is not started on the mixed
// install: it would hold the very files the next run must put back, and the
// requests wait for that run too.
constexpr OutcomeRow kOutcomes[] = {
    {InstallStatus::kNothingStaged, {kExitOk, false, true}, "nothing staged"},
    {InstallStatus::kInstalled, {kExitOk, false, true}, "installed"},
    {InstallStatus::kRolledBack, {kExitNotInstalled, true, true},
     "update not installed: rolled back, the previous version is kept"},
    {InstallStatus::kStagingIncomplete, {kExitNotInstalled, false, true},
     "update not installed: the staging folder no longer holds the whole update; it is left as it is for Orbelin "
     "to stage again"},
    {InstallStatus::kApplicationRunning, {kExitNotInstalled, true, true},
     "update not installed: Orbelin came back and could not be closed; rolled back"},
    {InstallStatus::kUndoIncomplete, {kExitUndoIncomplete, true, false},
     "update not installed: the undo could not finish, the journal stays for the next run; Orbelin is not started "
     "on the mixed install"},
};

// A status without a row gets the first one, kNothingStaged: a good exit code, no box, a restart.
// A new status therefore needs its own row in the table.
const OutcomeRow& RowOf(InstallStatus status) {
  for (const OutcomeRow& row : kOutcomes)
    if (row.status == status) return row;
  return kOutcomes[0];
}

// The limit holds for each list, not for the box: a box with both undo failures and failures can
// name up to twenty files. The log has no limit.
constexpr size_t kMaxListedFailures = 10;

// A reason given in words wins over the error code, which is turned into the system's message only
// when there are none.
std::string Reason(const Failure& failure) {
  return failure.reason.empty() ? platform::SystemErrorMessage(failure.error) : failure.reason;
}

// Each line brings its own line break in front, so the text before it needs none, and an empty
// list adds nothing. With 12 failures, ten are named and the last line reads "... and 2 more."
void AppendFailures(const std::vector<Failure>& failures, std::string* text) {
  for (size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i) {
    *text += "\r\n" + failures[i].path + ": " + Reason(failures[i]) + ".";
    if (failures[i].holders) *text += " " + HoldersForBox(*failures[i].holders);
  }
  if (failures.size() > kMaxListedFailures)
    *text += "\r\n... and " + std::to_string(failures.size() - kMaxListedFailures) + " more.";
}

// Unlike the box, this writes every failure, a line each, with the full list of holders. The
// prefix in `what` brings its own colon and space.
void LogFailures(const char* what, const std::vector<Failure>& failures) {
  for (const Failure& f : failures) {
    runlog::Write(std::string(what) + f.path + ": " + Reason(f) +
                  (f.holders ? "; open in: " + HoldersForLog(*f.holders) : std::string()));
  }
}

// Continues the log line "installed", hence the colon in front; parts whose count is zero are left
// out. With 12 entries moved, 3 files replaced, 1 folder swapped and nothing else, the log reads
// "installed: 12 entries moved (3 replacing installed files, 1 folders swapped whole); no new
// manifest".
std::string WhatWasInstalled(const InstallReport& report) {
  return ": " + std::to_string(report.entries_moved) + " entries moved (" + std::to_string(report.files_replaced) +
         " replacing installed files" +
         (report.folders_swapped ? ", " + std::to_string(report.folders_swapped) + " folders swapped whole"
                                 : std::string()) +
         (report.folders_carried ? ", " + std::to_string(report.folders_carried) + " swapped carrying over " +
                                       std::to_string(report.extras_carried) + " entries the update doesn't bring"
                                 : std::string()) +
         ")" +
         (report.across_volumes ? ", " + std::to_string(report.bytes_copied) + " bytes copied across volumes"
                                : std::string()) +
         // "manifest swapped": the words support has read since the first version.
         (report.manifest_replaced ? "; manifest swapped" : "; no new manifest");
}

}  // namespace

const InstallOutcome& OutcomeOf(InstallStatus status) { return RowOf(status).outcome; }

// Gives a text for any status; whether a box is due is a separate answer, shows_box in the table.
std::string DescribeInstallFailure(const InstallReport& report, bool at_logon) {
  std::string text;
  switch (report.status) {
    // Returns without listing failures; LogInstall still writes those the report holds.
    case InstallStatus::kApplicationRunning:
      return at_logon ? "Orbelin could not be closed, so an interrupted update of Orbelin could not be finished. It "
                        "is tried again at your next logon."
                      : kApplicationNotClosedMessage;
    case InstallStatus::kUndoIncomplete:
      if (at_logon) {
        text = "An update of Orbelin was interrupted and could not be undone yet. It is tried again at your next "
               "logon. These files could not be put back:";
      } else {
        // With no failures of its own, this run got no further than the undo of an earlier update,
        // so the text blames that one; otherwise this run's update failed and its undo did not
        // finish.
        text = report.failures.empty()
                   ? "An earlier update was interrupted and could not be undone yet, so this update was not installed."
                   : "The update could not be installed, and the previous version of Orbelin could not be fully put "
                     "back yet.";
        text += " The next run of the update will put the previous version back. These files could not be put back:";
      }
      AppendFailures(report.undo_failures, &text);
      // The files still to be put back come first, then the cause. The heading is written only
      // when there is a cause to list under it.
      if (!report.failures.empty()) {
        text += "\r\n\r\nWhat made the update fail:";
        AppendFailures(report.failures, &text);
      }
      return text;
    // Every other status is told as a failure that left the previous version in place. The opening
    // text ends with a line break and each listed failure starts with one, which leaves an empty
    // line between them.
    default:
      text = at_logon ? "An interrupted update of Orbelin could not be finished. The previous version of Orbelin was "
                        "put back.\r\n"
                      : "The update could not be installed. The previous version of Orbelin was kept.\r\n";
      AppendFailures(report.failures, &text);
      return text;
  }
}

// What happened on the way is written first and the outcome last, so the final line sums up the
// run. Failures are logged whatever the status, while the counts follow only an installed update.
void LogInstall(const InstallReport& report) {
  if (report.recovered) runlog::Write("an interrupted install was found and recovered first");
  if (report.foreign_kept > 0)
    runlog::Write("kept " + std::to_string(report.foreign_kept) +
                  " files that something other than the update (a repair install, the user) put in the place of "
                  "files it replaced; their backups were discarded");
  LogFailures("failed: ", report.failures);
  LogFailures("could not put back: ", report.undo_failures);
  runlog::Write(RowOf(report.status).log_line +
                (report.status == InstallStatus::kInstalled ? WhatWasInstalled(report) : std::string()));
}

}  // namespace update
