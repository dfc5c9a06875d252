/*
 * Picks unused names inside the rollback folders, moves unwanted files there, turns leftover
 * backups back into plans, and deletes the folders. Nothing is remembered between calls: answers
 * come from probing and listing the disk through platform, while changes go through Disk. Without
 * a journal, the roots from FindLinkedRollbackRoots feed PlansOfBackups, and
 * MakeSwappedFoldersAgain follows once those plans are undone. A root is "" for the install folder
 * or a relative path ending in a backslash, so paths are built by plain joining.
 */
#include "program/install/rollback_folder.h"

#include <initializer_list>
#include <map>
#include <set>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/runlog.h"

namespace update {
namespace {

using platform::FileFacts;
using platform::Presence;

// The strict size test means a name that is nothing but the suffix doesn't match, so what
// WithoutEnd leaves is never empty.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Call it only after EndsWith has matched: a shorter text would make the subtraction wrap around.
std::string WithoutEnd(const std::string& text, const char* end) {
  return text.substr(0, text.size() - std::string(end).size());
}

// "old", or "old.2" and the like: a backup folder of some install.
bool IsBackupFolderName(const std::string& name) {
  // With base "old", the digits are looked for from index 4: "old.2" passes, while "old.", "old.x"
  // and "old.2.swapped" don't.
  const std::string base = kBackupFolderBase;
  return name == base || (name.compare(0, base.size() + 1, base + ".") == 0 && name.size() > base.size() + 1 &&
                          name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
}

bool IsForwardedMarks(const std::string& name) { return platform::SameName(name, kForwardedMarksFolderName); }

// Whether the folder `rollback` holds the forwarded marks and nothing else.
bool NothingButMarksIn(const std::string& rollback) {
  // Stays false for an empty folder, which therefore counts as holding nothing but marks. A
  // listing that fails gives false, since what is there isn't known.
  bool others = false;
  const DWORD error = platform::ListFolder(rollback, [&](const std::string& name, const FileFacts& facts) {
    // A file that has the marks folder's name counts as something else.
    others = others || !facts.IsFolder() || !IsForwardedMarks(name);
  });
  return error == ERROR_SUCCESS && !others;
}

// The install folder's own comes first; FreeName names that one when it runs out of names.
std::vector<std::string> RollbackFolders(const Plan& plan) {
  std::vector<std::string> folders = {RollbackFolder(plan, "")};
  for (const std::string& root : plan.linked_roots) folders.push_back(RollbackFolder(plan, root));
  return folders;
}

// `base`, or `base` with a number, such that every `folder` + name + suffix
// is absent; fails where a probe can't tell, or none is found.
Failure FreeName(const std::vector<std::string>& folders, const std::string& base,
                 std::initializer_list<const char*> suffixes, std::string* free_name) {
  std::string name = base;
  // The name tested lags one behind n: `base` is tried at n = 2, base.2 at n = 3, and base.999
  // last, at n = 1000.
  for (int n = 2; n <= 1000; name = base + "." + std::to_string(n++)) {
    bool free = true;
    for (const std::string& folder : folders) {
      for (const char* suffix : suffixes) {
        DWORD error = ERROR_SUCCESS;
        const Presence found = platform::Probe(folder + name + suffix, nullptr, &error);
        // An unreadable place may hold a leftover, so the search ends here instead of trying the
        // next number. The remaining places are probed even after one is found taken, so this can
        // still happen then.
        if (found == Presence::kUnknown) return {folder + name + suffix, error};
        free = free && found == Presence::kAbsent;
      }
    }
    if (free) {
      *free_name = name;
      return {};
    }
  }
  return {folders.front() + base, ERROR_ALREADY_EXISTS};
}

}  // namespace

bool IsReservedName(const std::string& name) {
  return platform::SameName(name, kRollbackFolderName) || platform::SameName(name, kLockFileName);
}

Failure FreeBackupName(const Plan& plan, std::string* name) {
  // One leftover is enough to rule a name out: if only "old.swapped" remains, in just one linked
  // folder, "old" is passed over and "old.2" is tried in all of them.
  return FreeName(RollbackFolders(plan), kBackupFolderBase,
                  {"", kSwappedSuffix, kManifestBackupSuffix, kSecondNamesSuffix}, name);
}

Failure FreeCopiesName(const Plan& plan, std::string* name) {
  return FreeName(RollbackFolders(plan), kCopiesFolderBase, {""}, name);
}

Failure FreeFileName(const std::string& folder, const std::string& base, std::string* name) {
  // The name is joined straight to `folder`, which must end in a backslash.
  return FreeName({folder}, base, {"", ".tmp"}, name);
}

// `root` must be the one `path` lies under, so that the rename stays on one volume. A failure
// names `path`, the file that stayed where it was, even when the discard folder was the obstacle.
Failure Discard(Disk& disk, UnrecordedLinks& links, const Plan& plan, const std::string& root, const std::string& path,
                size_t hint, const std::string& why) {
  const std::string folder = RollbackFolder(plan, root) + kDiscardFolderName + "\\";
  const LinkOnTheWay link = links.OnTheWayTo(folder);
  // Checked before any folder is made, since making one would already write through the link. A
  // link found without a system error still needs a reason to report, hence the substitute code.
  if (link.kind != LinkOnTheWay::kNone)
    return {path, link.where.error ? link.where.error : DWORD{ERROR_CANT_ACCESS_FILE}};
  DWORD error = disk.MakeFoldersBelow(plan.install + root, folder);
  if (error != ERROR_SUCCESS) return {path, error};
  // An undo interrupted before may have left some.
  std::string name;
  // With hint 7 the file becomes "7", or "7.2" if an earlier undo left a "7".
  if (Failure failure = FreeName({folder}, std::to_string(hint), {""}, &name); failure.failed())
    return {path, failure.error};
  if (!why.empty()) runlog::Write("discarded " + path + ": " + why);
  return Failure::Of(path, disk.Rename(path, folder + name));
}

std::vector<std::string> FindLinkedRollbackRoots(const Plan& run_folders) {
  std::vector<std::string> roots;
  platform::WalkTree(run_folders.install, [&](const std::string& relative, const FileFacts& facts) {
    const std::string rollback = run_folders.install + relative + "\\" + kRollbackFolderName;
    // The trailing backslash makes the result usable as a root. A rollback folder that can't be
    // probed is not listed.
    if (facts.IsFolderLink() && platform::Probe(rollback) == Presence::kFolder) roots.push_back(relative + "\\");
    // Our own rollback folder is not entered, so links kept among its backups are not taken for
    // linked folders of the install.
    return facts.IsFolder() && !platform::SameName(relative, kRollbackFolderName);
  });
  return roots;
}

bool IsBackupFolder(const std::string& name) {
  return IsBackupFolderName(name) ||
         (EndsWith(name, kSwappedSuffix) && IsBackupFolderName(WithoutEnd(name, kSwappedSuffix)));
}

std::vector<Plan> PlansOfBackups(const Plan& run_folders, const std::vector<std::string>& linked) {
  // Keyed by backup name, so "old" in the install folder and "old" in a linked folder become one
  // plan.
  std::map<std::string, Plan> plans;
  std::set<std::string> manifests;  // backed up: each plan's last entry (plan.h)
  const auto add = [&](const std::string& backup, Entry entry) {
    // Each entry stems from a backup that exists, so each has something to put back.
    entry.replaces = true;
    plans[backup].entries.push_back(std::move(entry));
  };
  std::vector<std::string> roots = {""};
  roots.insert(roots.end(), linked.begin(), linked.end());
  for (const std::string& root : roots) {
    const std::string rollback = RollbackFolder(run_folders, root);
    platform::ListFolder(rollback, [&](const std::string& name, const FileFacts& facts) {
      const bool swapped = EndsWith(name, kSwappedSuffix) && IsBackupFolderName(WithoutEnd(name, kSwappedSuffix));
      // This creates the plan even when the swapped folder holds no files; an empty plain backup
      // folder gives none.
      if (facts.IsFolder() && swapped) plans[name].swapped_time = facts.write_time;
      if (facts.IsFolder() && (IsBackupFolderName(name) || swapped)) {
        // A swapped folder's files come back one by one, beside what stays.
        platform::WalkTree(rollback + name + "\\", [&](const std::string& relative, const FileFacts& f) {
          // Under the root "plugins\", the backup "old\a.dll" becomes an entry for
          // "plugins\a.dll".
          if (f.IsFile()) add(name, FileEntry(root + relative));
          return f.IsFolder();
        });
      } else if (root.empty() && facts.IsFile() && IsBackupFolderName(BackupOfManifestBackup(name))) {
        manifests.insert(BackupOfManifestBackup(name));
      }
    });
  }
  // Held back until all roots are read, because the manifest must be its plan's last entry and a
  // later root may still add files.
  for (const std::string& backup : manifests) add(backup, ManifestEntry());
  std::vector<Plan> found;
  for (auto& [backup, plan] : plans) {
    plan.install = run_folders.install;
    plan.staging = run_folders.staging;
    plan.backup = backup;
    plan.linked_roots = linked;
    plan.from_backups = true;
    // "old" and "old.swapped" are separate keys, so a plan never mixes single-file backups with
    // those of swapped folders.
    plan.from_swapped_backups = EndsWith(backup, kSwappedSuffix);
    found.push_back(std::move(plan));
  }
  return found;
}

Failure MakeSwappedFoldersAgain(Disk& disk, const Plan& run_folders, const std::vector<std::string>& linked) {
  UnrecordedLinks links(run_folders);
  Failure first;
  std::vector<std::string> roots = {""};
  roots.insert(roots.end(), linked.begin(), linked.end());
  for (const std::string& root : roots) {
    const std::string rollback = RollbackFolder(run_folders, root);
    std::vector<std::string> swapped;
    platform::ListFolder(rollback, [&](const std::string& name, const FileFacts& facts) {
      if (facts.IsFolder() && EndsWith(name, kSwappedSuffix) && IsBackupFolderName(WithoutEnd(name, kSwappedSuffix)))
        swapped.push_back(rollback + name + "\\");
    });
    for (const std::string& backup : swapped) {
      platform::WalkTree(backup, [&](const std::string& relative, const FileFacts& facts) {
        // Files are skipped. After the first failure nothing more is made, in this backup or the
        // later ones, and that failure is returned.
        if (!facts.IsFolder() || first.failed()) return false;
        const std::string place = run_folders.install + root + relative;
        // Only a place known to be absent is filled: a file standing there, or a place that can't
        // be probed, is left alone.
        if (platform::Probe(place) == Presence::kAbsent && links.NoneOnTheWayTo(place))
          first = Failure::Of(place, disk.MakeFoldersBelow(run_folders.install + root, place + "\\"));
        return true;
      });
    }
  }
  return first;
}

Failure RemoveRollbackFolder(Disk& disk, const Plan& plan, const std::string& root) {
  const std::string rollback = RollbackFolder(plan, root);
  DWORD error = ERROR_SUCCESS;
  switch (platform::Probe(rollback, nullptr, &error)) {
    case Presence::kAbsent:
      return {};
    case Presence::kUnknown:
      return {rollback, error};
    // The path ends in a backslash, which has to go before it can name a file.
    case Presence::kFile:
      // A stray file of our folder's name.
      return Failure::Of(rollback, disk.Delete(rollback.substr(0, rollback.size() - 1)));
    default:
      error = disk.DeleteTree(rollback, IsForwardedMarks);  // refuses a link
      // Spared marks keep the folder itself in place, so what is left decides, not the deletion's
      // error. If the folder is gone, listing it fails and the deletion's own result is returned.
      return Failure::Of(rollback, NothingButMarksIn(rollback) ? DWORD{ERROR_SUCCESS} : error);
  }
}

bool RemoveRollbackFolders(const Plan& plan, Disk& disk) {
  bool all_gone = true;
  UnrecordedLinks links(plan);
  for (const std::string& root : plan.linked_roots) {
    // Behind a link the plan did not record: not in the install folder any more.
    const LinkOnTheWay link = links.OnTheWayTo(RollbackFolder(plan, root));
    // Passed over without counting as left. A link check that ends in neither kFound nor kNone
    // does count, as the folder may still be there.
    if (link.kind == LinkOnTheWay::kFound) continue;
    // `all_gone` is tested last, so one folder that can't be deleted doesn't keep the later ones
    // from being tried.
    all_gone = link.kind == LinkOnTheWay::kNone && disk.DeleteTree(RollbackFolder(plan, root)) == ERROR_SUCCESS &&
               all_gone;
  }
  const std::string rollback = RollbackFolder(plan, "");
  for (const char* name : {kJournalName, kJournalCopyName, kCommitMarkName}) {
    const DWORD error = disk.Delete(rollback + name);
    // A name already gone counts as deleted, so a repeated removal gets past it. Any other error
    // stops here, before the commit mark: a journal left without its mark would read as an
    // interrupted install and be undone.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
  }
  // The removal runs even when a linked folder's failed, because it stands before `&& all_gone`.
  all_gone = !RemoveRollbackFolder(disk, plan, "").failed() && all_gone;
  if (!all_gone) runlog::Write("what the update left in its rollback folders can't all be removed yet: a later run tries again");
  return all_gone;
}

bool RollbackFolderGone(const Plan& run_folders) {
  const std::string rollback = RollbackFolder(run_folders, "");
  // A stray file of that name, or a folder that can't be listed, does not count as gone.
  return platform::Probe(rollback) == Presence::kAbsent || NothingButMarksIn(rollback);
}

}  // namespace update
