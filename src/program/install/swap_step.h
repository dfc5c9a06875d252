// A swap: an installed folder the update replaces whole. The installed
// folder goes aside whole (into "<backup>.swapped"), the staged one comes in
// whole, two renames, and each extra (what the update doesn't bring there)
// is carried over from the old folder into the new one, one rename each.
// swap_step.cpp tells the whole story: when a swap is chosen (SwapChoice,
// below), how it is done, refused, undone and tidied.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "program/install/plan.h"

namespace update {

// When a swap is chosen. A staged folder whose installed namesake is a
// folder is merged into, unless the update replaces everything in that one,
// at any depth, but for a few extras it doesn't bring: then it is swapped,
// where that is fewer renames than doing its entries one by one, and never
// where a link, the update's own folder or lock, two names that differ in
// case only (a folder that tells case apart), or an extra folder that can't
// be looked through wholly is below it. The topmost such folder wins. The planner tells
// it what it finds, folder by folder (relative paths with a trailing
// backslash), as it walks the staging folder.
class SwapChoice {
 public:
  explicit SwapChoice(const std::string& install) : install_(install) {}

  // A staged folder whose installed namesake is a folder.
  void Merged(const std::string& folder);
  // An entry of the installed `folder`, as its listing shows it;
  // `name_seen_before`: another entry of the listing has the same name but for case.
  void Listed(const std::string& folder, const std::string& name, const platform::FileFacts& installed,
              bool name_seen_before);
  // What doing the entries of `folder` one by one costs: renames for one staged entry.
  void Costs(const std::string& folder, size_t renames);
  // An installed entry of `folder` the update doesn't bring: an extra.
  void NotBrought(const std::string& folder, const std::string& path, const platform::FileFacts& installed);
  // All of `folder`'s entries are planned.
  void Left(const std::string& folder);
  // The swaps, with the extras they carry over, into the plan; what they
  // hold keeps its entries, to be done one by one should a swap be refused.
  void Choose(Plan* plan) const;

 private:
  // What an installed folder holds, against what the update brings there.
  struct Tally {
    bool merged = false;   // a staged folder whose installed namesake is a folder
    bool blocked = false;  // holds a link, our own folder or lock, a name twice, or more extras than are worth carrying
    size_t renames = 0;    // entry by entry below it: two per replaced file, one per new entry
    std::vector<std::string> extras;  // installed below it, not brought by the update
  };
  // Adds `more` to what `tally` carries over; past the cap, the folder is merged into.
  static void Carry(Tally* tally, const std::vector<std::string>& more);
  // Whether the installed folder `relative` may be carried whole: no link
  // below it, and not more there than is worth looking through.
  bool CarriedWhole(const std::string& relative) const;

  const std::string install_;
  std::unordered_map<std::string, Tally> tallies_;
  std::unordered_set<std::string> swappable_;
};

}  // namespace update
