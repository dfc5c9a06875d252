// The install's rule for links, told here once. A link is a reparse point
// that names another place (platform/fs.h: FileFacts::IsLink); other
// reparse points are ordinary files and folders.
//   - The plan refuses a staged link, a link where a staged file goes, and a
//     rollback folder that is a link (planner.h). An installed folder that
//     is a link when the plan is made is recorded in it (kLinkedFolder) and
//     installed into like any folder, with a rollback folder of its own, on
//     its own volume.
//   - Nothing walks into a link, and no link is moved (a carry or a restore
//     that meets one leaves it, and keeps what would have taken its place
//     beside it); a tree delete removes a link itself, never what it points
//     to (disk.h).
//   - The undo, the restore from backups, a discard and the tidy change
//     nothing through a link the plan did not record: a path whose way down
//     from the install folder (past the linked folders the plan records) or
//     from the staging folder passes another link is left alone. A backup
//     whose way back passes one is not put back but discarded, and the run
//     says so and does not end as installed (undo_rules.h: UndoResult).
//   - Without a journal, the links found by scanning lead only to their own
//     rollback folders (recovery.h).
#pragma once

#include <string>
#include <unordered_set>

#include "program/install/plan.h"
#include "program/install/report.h"

namespace update {

// The reason given for a link met where the update won't follow one.
extern const char kLinkReason[];

// Whether the way down to a path passes a link the plan did not record.
struct LinkOnTheWay {
  enum Kind {
    kNone,      // none does
    kFound,     // one does: `where` names it
    kCantTell,  // a folder on the way can't be probed: `where` names it
  };
  Kind kind = kNone;
  Failure where;
};

// The links the plan did not record on the ways down from its install and
// staging folders to the paths a pass changes, each folder on them looked at
// once per pass.
class UnrecordedLinks {
 public:
  explicit UnrecordedLinks(const Plan& plan) : plan_(plan) {}

  // What lies on the way to `path` (in the install or staging folder of the plan).
  LinkOnTheWay OnTheWayTo(const std::string& path);
  // Whether none does (one that can't be told counts as one).
  bool NoneOnTheWayTo(const std::string& path);

 private:
  const Plan& plan_;
  std::unordered_set<std::string> clear_;  // folders seen to be folders, not links
};

}  // namespace update
