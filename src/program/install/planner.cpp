#include "program/install/planner.h"

#include <windows.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/links.h"
#include "program/install/rollback_folder.h"
#include "program/install/swap_step.h"

namespace update {

namespace {

constexpr char kNameReason[] = "Windows would change this name (a trailing dot or space, or a device name)";
constexpr char kReservedReason[] = "the update itself uses this name";

using platform::FileFacts;
using platform::Presence;

class Planner {
 public:
  Planner(Plan* plan, std::vector<Failure>* failures) : plan_(plan), failures_(failures), swaps_(plan->install) {}

  void Walk() {
    const DWORD error = platform::WalkTree(
        plan_->staging, [&](const std::string& path, const FileFacts& staged) { return Visit(path, staged); },
        [&](const std::string& folder) { Leave(folder + "\\"); });
    // No staging folder at all means nothing staged.
    if (error != ERROR_SUCCESS && !(error == ERROR_PATH_NOT_FOUND && plan_->entries.empty() && failures_->empty()))
      failures_->push_back({plan_->staging, error});
  }

  void ChooseSwaps() {
    for (const SwapChoice::Swap& swap : swaps_.Choose(*plan_)) {
      plan_->entries[swap.index].kind = EntryKind::kSwappedFolder;
      for (const std::string& path : *swap.extras) {
        Entry extra;
        extra.kind = EntryKind::kExtra;
        extra.path = path;
        plan_->entries.push_back(std::move(extra));
      }
    }
  }

  // The manifest's replacement, when there is a new manifest: staged, or
  // left in the install folder by an earlier run.
  void AddManifest() {
    Entry manifest = ManifestEntry();
    FileFacts facts;
    const Entry* staged_new = StagedNewManifest(*plan_);
    if (staged_new) {
      manifest.size = staged_new->size;
      manifest.write_time = manifest.placed_time = staged_new->write_time;
    } else if (platform::Probe(StagedPath(*plan_, manifest), &facts) == Presence::kFile) {
      manifest.size = facts.size;
      manifest.write_time = manifest.placed_time = facts.write_time;
    } else {
      return;
    }
    manifest.replaces =
        StagedFileAtTop(*plan_, kManifestName) || platform::Probe(TargetPath(*plan_, manifest)) == Presence::kFile;
    plan_->entries.push_back(manifest);
  }

 private:
  bool Visit(const std::string& path, const FileFacts& staged) {
    const std::string name = platform::ExtractFileName(path);
    if (staged.IsLink()) return Fail(plan_->staging + path, kLinkReason);
    if (platform::IsNameWin32WouldChange(name)) return Fail(plan_->staging + path, kNameReason);
    const std::string parent = ParentOf(path);
    if (IsReservedName(name)) return Fail(plan_->install + path, kReservedReason);

    Entry entry;
    entry.path = path;
    if (staged.IsFile()) {
      entry.size = staged.size;
      entry.write_time = entry.placed_time = staged.write_time;  // a rename keeps it
    }
    if (new_folders_.count(parent)) {
      entry.kind = staged.IsFolder() ? EntryKind::kFolder : EntryKind::kFile;  // its owner moves it along
    } else if (!Classify(parent, name, staged, &entry)) {
      return false;
    }
    if (entry.kind == EntryKind::kFolder) new_folders_.insert(path + "\\");
    if (entry.kind == EntryKind::kMergedFolder) {
      swaps_.Merged(path + "\\");
      unlisted_merged_.insert(path + "\\");
    }
    plan_->entries.push_back(entry);
    return staged.IsFolder();
  }

  // After all of a staged folder's entries. A merged folder that holds none
  // is listed now: what its installed namesake holds still tells.
  void Leave(const std::string& folder) {
    if (unlisted_merged_.count(folder) && !ListInstalled(folder)) return;
    if (listed_ == folder) CloseListing();
    swaps_.Left(folder);
  }

  bool Classify(const std::string& parent, const std::string& name, const FileFacts& staged, Entry* entry) {
    if (parent != listed_ && !ListInstalled(parent)) return false;
    const auto found = installed_.find(platform::FoldedName(name));
    const std::string target = plan_->install + entry->path;
    if (found == installed_.end()) {
      entry->kind = staged.IsFolder() ? EntryKind::kFolder : EntryKind::kFile;
      swaps_.Costs(parent, 1);
      return true;
    }
    const FileFacts& installed = found->second.facts;
    found->second.matched = true;
    if (staged.IsFolder() && installed.IsFolder()) {
      entry->kind = EntryKind::kMergedFolder;
      return true;
    }
    if (staged.IsFolder() && installed.IsFolderLink()) {
      // Installed into like any folder, with its own rollback folder on its own volume.
      const std::string rollback = target + "\\" + kRollbackFolderName;
      if (platform::Probe(rollback) == Presence::kLink) return Fail(rollback, kLinkReason);
      entry->kind = EntryKind::kLinkedFolder;
      return true;
    }
    if (!staged.IsFolder() && installed.IsFile()) {
      entry->kind = EntryKind::kFile;
      entry->replaces = true;
      swaps_.Costs(parent, 2);
      return true;
    }
    // A file where a folder belongs or the other way round, or an installed file that is a link.
    if (installed.IsLink()) return Fail(target, kLinkReason);
    // What stands there goes aside as a replaced file does (steps.h: BackUp), and is kept, never deleted.
    entry->kind = staged.IsFolder() ? EntryKind::kFolder : EntryKind::kFile;
    entry->replaces = true;
    swaps_.Costs(parent, 2);
    return true;
  }

  // What the install folder holds here, listed once: cheaper than a lookup
  // per entry. The staging folder is walked one folder at a time, so a
  // listing is done with once the next one is needed.
  bool ListInstalled(const std::string& relative) {
    CloseListing();
    listed_ = relative;
    unlisted_merged_.erase(relative);
    const std::string folder = plan_->install + relative;
    // Read before the listing: a change made while it lists moves the time past it.
    FolderSeen& seen = plan_->folders_seen[relative];
    seen.read_at = platform::SystemTimeNow();
    if (platform::Probe(folder, &seen.facts) == Presence::kAbsent) seen.facts = {};
    const DWORD error = platform::ListFolder(folder, [&](const std::string& name, const FileFacts& facts) {
      // Two names that differ in case only (a folder that tells case apart):
      // the first is matched, and the folder is never swapped.
      const bool seen_before = !installed_.emplace(platform::FoldedName(name), Installed{name, facts, false}).second;
      swaps_.Listed(relative, name, facts, seen_before);
    });
    if (error == ERROR_SUCCESS || error == ERROR_PATH_NOT_FOUND) return true;
    failures_->push_back({folder, error});
    return false;
  }

  // What the listing held that the update doesn't bring there.
  void CloseListing() {
    for (const auto& [folded, installed] : installed_)
      if (!installed.matched) swaps_.NotBrought(*listed_, *listed_ + installed.name, installed.facts);
    installed_.clear();
    listed_.reset();
  }

  bool Fail(const std::string& path, const char* reason) {
    failures_->push_back({path, ERROR_CANT_ACCESS_FILE, reason});
    return false;
  }

  struct Installed {
    std::string name;
    FileFacts facts;
    bool matched = false;  // the update brings one of that name and kind
  };

  Plan* plan_;
  std::vector<Failure>* failures_;
  SwapChoice swaps_;
  std::unordered_set<std::string> new_folders_;
  std::unordered_set<std::string> unlisted_merged_;
  std::optional<std::string> listed_;  // the installed folder whose listing is open, if any ("": the install folder)
  std::unordered_map<std::wstring, Installed> installed_;
};

}  // namespace

void MakePlan(Plan* plan, std::vector<Failure>* failures) {
  Planner planner(plan, failures);
  planner.Walk();
  planner.ChooseSwaps();
  planner.AddManifest();
  if (!InPlanOrder(*plan)) failures->push_back({plan->staging, ERROR_INVALID_DATA, "the plan is out of order"});
  AssignOwners(plan);
}

bool StagedOnAnotherVolume(const Plan& plan) {
  DWORD staged = 0;
  if (!platform::VolumeSerialOf(plan.staging, &staged)) return false;
  std::vector<std::string> targets = {plan.install};
  for (const std::string& root : plan.linked_roots) targets.push_back(plan.install + root);
  for (const std::string& target : targets) {
    DWORD serial = 0;
    if (platform::VolumeSerialOf(target, &serial) && serial != staged) return true;
  }
  return false;
}

}  // namespace update
