#include "program/install/planner.h"

#include <windows.h>

#include <unordered_map>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/text.h"

namespace update {

const char kLinkReason[] = "it is a link (a junction or symbolic link), which the update does not follow";

namespace {

constexpr char kNameReason[] = "Windows would change this name (a trailing dot or space, or a device name)";
constexpr char kReservedReason[] = "the update itself uses this name";

using platform::FileFacts;
using platform::Presence;

class Planner {
 public:
  Planner(Plan* plan, std::vector<Failure>* failures) : plan_(plan), failures_(failures) {}

  void Walk() {
    const DWORD error = platform::WalkTree(
        plan_->staging, [&](const std::string& path, const FileFacts& staged) { return Visit(path, staged); },
        [&](const std::string& folder) { Leave(folder + "\\"); });
    // No staging folder at all means nothing staged.
    if (error != ERROR_SUCCESS && !(error == ERROR_PATH_NOT_FOUND && plan_->entries.empty() && failures_->empty()))
      failures_->push_back({plan_->staging, error});
  }

  // The topmost merged folders that can be swapped become swaps, with the
  // extras they carry over; what they hold keeps its entries, for the
  // file-by-file road should a swap be refused.
  void MarkSwaps() {
    std::unordered_set<std::string> swaps;
    std::vector<Entry> extras;
    for (Entry& e : plan_->entries) {
      if (e.kind != EntryKind::kMergedFolder) continue;
      const auto swap = swappable_.find(e.path + "\\");
      if (swap == swappable_.end()) continue;
      bool inside_a_swap = false;
      for (std::string up = ParentOf(e.path); !up.empty() && !inside_a_swap; up = ParentOf(up))
        inside_a_swap = swaps.count(up) > 0;
      if (inside_a_swap) continue;
      e.kind = EntryKind::kSwappedFolder;
      swaps.insert(e.path + "\\");
      for (const std::string& path : tallies_[*swap].extras) {
        Entry extra;
        extra.kind = EntryKind::kExtra;
        extra.path = path;
        extras.push_back(std::move(extra));
      }
    }
    for (Entry& extra : extras) plan_->entries.push_back(std::move(extra));
  }

  // The manifest swap, when there is a new manifest: staged, or left in the
  // install folder by an earlier run.
  void AddManifestSwap() {
    Entry swap;
    swap.kind = EntryKind::kManifest;
    FileFacts facts;
    const Entry* staged_new = StagedAtTop(kNewManifestName);
    if (staged_new) {
      swap.size = staged_new->size;
      swap.write_time = swap.placed_time = staged_new->write_time;
    } else if (platform::Probe(plan_->install + kNewManifestName, &facts) == Presence::kFile) {
      swap.size = facts.size;
      swap.write_time = swap.placed_time = facts.write_time;
    } else {
      return;
    }
    swap.replaces = StagedAtTop(kManifestName) || platform::Probe(plan_->install + kManifestName) == Presence::kFile;
    plan_->entries.push_back(swap);
  }

 private:
  bool Visit(const std::string& path, const FileFacts& staged) {
    const std::string name = platform::ExtractFileName(path);
    if (staged.IsLink()) return Fail(plan_->staging + path, kLinkReason);
    if (platform::IsNameWin32WouldChange(name)) return Fail(plan_->staging + path, kNameReason);
    const std::string parent = ParentOf(path);
    // At any depth: a linked folder keeps a rollback folder of its own.
    if (IsReserved(name)) return Fail(plan_->install + path, kReservedReason);

    Entry entry;
    entry.path = path;
    if (staged.IsFile()) {
      entry.size = staged.size;
      entry.write_time = entry.placed_time = staged.write_time;  // a rename keeps it
    }
    if (new_folders_.count(parent)) {
      entry.kind = staged.IsFolder() ? EntryKind::kFolder : EntryKind::kFile;  // moved along with it
    } else if (!Classify(parent, name, staged, &entry)) {
      return false;
    }
    if (entry.kind == EntryKind::kFolder) new_folders_.insert(path + "\\");
    if (entry.kind == EntryKind::kMergedFolder) tallies_[path + "\\"].merged = true;
    plan_->entries.push_back(entry);
    return staged.IsFolder();
  }

  // After all of a staged folder's entries: an installed folder of that name
  // can be swapped whole when the update replaces everything in it, at any
  // depth, but for a few extras it doesn't bring, carried over from the old
  // folder into the new one: only where that is fewer renames than the
  // file-by-file road, and never where a link or our own folder or lock is
  // below it. The topmost such folder wins (MarkSwaps).
  void Leave(const std::string& folder) {
    const auto found = tallies_.find(folder);
    if (found == tallies_.end() || !found->second.merged) return;
    if (!found->second.listed && !ListInstalled(folder)) return;
    if (listed_ == folder) CloseListing();
    Tally& t = found->second;
    if (!t.blocked && (t.extras.empty() || 2 + t.extras.size() < t.renames)) swappable_.insert(folder);
    // A swap of the folder above carries these extras over too.
    const auto parent = tallies_.find(ParentOf(folder));
    if (parent == tallies_.end() || !parent->second.merged) return;
    Tally& above = parent->second;
    above.blocked = above.blocked || t.blocked || above.extras.size() + t.extras.size() > kMaxExtras;
    above.renames += t.renames;
    if (!above.blocked) above.extras.insert(above.extras.end(), t.extras.begin(), t.extras.end());
  }

  bool Classify(const std::string& parent, const std::string& name, const FileFacts& staged, Entry* entry) {
    if (parent != listed_ && !ListInstalled(parent)) return false;
    const auto found = installed_.find(platform::FoldedName(name));
    const std::string target = plan_->install + entry->path;
    Tally& tally = tallies_[parent];
    if (found == installed_.end()) {
      entry->kind = staged.IsFolder() ? EntryKind::kFolder : EntryKind::kFile;
      tally.renames += 1;
      return true;
    }
    const FileFacts& installed = found->second.facts;
    found->second.matched = true;
    if (staged.IsFolder() && installed.IsFolder()) {
      entry->kind = EntryKind::kMergedFolder;
      return true;
    }
    if (staged.IsFolder() && installed.IsLink() && (installed.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // Installed into like any folder, with its own rollback folder on its own volume.
      const std::string rollback = target + "\\" + kRollbackFolderName;
      if (platform::Probe(rollback) == Presence::kLink) return Fail(rollback, kLinkReason);
      entry->kind = EntryKind::kLinkedFolder;
      return true;
    }
    if (!staged.IsFolder() && installed.IsFile()) {
      entry->kind = EntryKind::kFile;
      entry->replaces = true;
      tally.renames += 2;
      return true;
    }
    // A file where a folder belongs or the other way round, or an installed file that is a link.
    if (installed.IsLink()) return Fail(target, kLinkReason);
    failures_->push_back({target, ERROR_ALREADY_EXISTS});
    return false;
  }

  // What the install folder holds here, listed once: cheaper than a lookup
  // per entry. The staging folder is walked one folder at a time, so a
  // listing is done with once the next one is needed.
  bool ListInstalled(const std::string& relative) {
    CloseListing();
    listed_ = relative;
    const std::string folder = plan_->install + relative;
    Tally& tally = tallies_[relative];
    const DWORD error = platform::ListFolder(folder, [&](const std::string& name, const FileFacts& facts) {
      installed_[platform::FoldedName(name)] = {name, facts, false};
      tally.blocked = tally.blocked || facts.IsLink() || IsReserved(name);
    });
    tally.listed = true;
    if (error == ERROR_SUCCESS || error == ERROR_PATH_NOT_FOUND) return true;
    failures_->push_back({folder, error});
    return false;
  }

  // The entries of a merged folder's listing the update doesn't bring are its
  // extras; a folder among them is carried whole, where nothing in it is a
  // link and it is small enough to look through.
  void CloseListing() {
    const auto found = tallies_.find(listed_);
    if (found != tallies_.end() && found->second.merged) {
      Tally& tally = found->second;
      for (const auto& [folded, installed] : installed_) {
        if (installed.matched || tally.blocked) continue;
        const std::string path = listed_ + installed.name;
        const bool carried = installed.facts.IsFile() || (installed.facts.IsFolder() && CarriedWhole(path + "\\"));
        tally.blocked = !carried || tally.extras.size() >= kMaxExtras;
        if (carried) tally.extras.push_back(path);
      }
    }
    installed_.clear();
    listed_ = "\x01";
  }

  // Whether the installed folder `relative` (ending with a backslash) may
  // be carried whole: no link below it, and not more there than is worth
  // looking through.
  bool CarriedWhole(const std::string& relative) const {
    size_t seen = 0;
    bool refused = false;
    platform::WalkTree(plan_->install + relative, [&](const std::string&, const FileFacts& facts) {
      refused = refused || facts.IsLink() || ++seen > kMaxEntriesInAnExtra;
      return !refused && facts.IsFolder();
    });
    return !refused;
  }

  static bool IsReserved(const std::string& name) {
    const std::string upper = platform::AsciiUpperCase(name);
    return upper == platform::AsciiUpperCase(kRollbackFolderName) || upper == platform::AsciiUpperCase(kLockFileName);
  }

  bool Fail(const std::string& path, const char* reason) {
    failures_->push_back({path, ERROR_CANT_ACCESS_FILE, reason});
    return false;
  }

  const Entry* StagedAtTop(const char* name) const {
    const std::string wanted = platform::AsciiUpperCase(name);
    for (const Entry& e : plan_->entries)
      if (e.kind == EntryKind::kFile && platform::AsciiUpperCase(e.path) == wanted) return &e;
    return nullptr;
  }

  // What an installed folder holds, against what the update brings there
  // (by relative path with a trailing backslash).
  struct Tally {
    bool merged = false;   // a staged folder whose installed namesake is a folder
    bool listed = false;
    bool blocked = false;  // holds a link, our own folder or lock, or more extras than are worth carrying
    size_t renames = 0;    // the file-by-file road below it: two per replaced file, one per new entry
    std::vector<std::string> extras;  // installed below it, not brought by the update
  };
  struct Installed {
    std::string name;
    FileFacts facts;
    bool matched = false;  // the update brings one of that name and kind
  };
  // A swap never carries more: a folder with more extras is merged into.
  static constexpr size_t kMaxExtras = 256;
  static constexpr size_t kMaxEntriesInAnExtra = 1000;

  Plan* plan_;
  std::vector<Failure>* failures_;
  std::unordered_set<std::string> new_folders_;
  std::unordered_map<std::string, Tally> tallies_;
  std::unordered_set<std::string> swappable_;
  std::string listed_ = "\x01";  // no folder listed yet
  std::unordered_map<std::wstring, Installed> installed_;
};

}  // namespace

void MakePlan(Plan* plan, std::vector<Failure>* failures) {
  Planner planner(plan, failures);
  planner.Walk();
  planner.MarkSwaps();
  planner.AddManifestSwap();
  AssignOwners(plan);
}

}  // namespace update
