/*
 * Checks the order of a plan's entries, derives from paths and kinds which folder moves each
 * entry, and decides by size and time whether a file found on disk is the update's. The owner pass
 * looks only at entries already passed, so it needs the order checked first; PlacedOnItsOwn in
 * turn reads the owners it sets.
 */
#include "program/install/plan.h"

#include <algorithm>
#include <unordered_map>

#include "platform/fs.h"

namespace update {

bool InPlanOrder(const Plan& plan) {
  std::unordered_map<std::string, size_t> folders;  // "path\" of each folder entry
  // Collected in a pass of its own: a folder listed after its child would otherwise look like one
  // the plan doesn't hold, and pass.
  for (size_t i = 0; i < plan.entries.size(); ++i)
    if (IsFolderKind(plan.entries[i].kind)) folders[plan.entries[i].path + "\\"] = i;
  bool extras_began = false;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const Entry& e = plan.entries[i];
    const KindTraits& kind = TraitsOf(e.kind);
    if (kind.Is(kHasOwnNames)) {
      if (i + 1 != plan.entries.size()) return false;
      continue;
    }
    if (extras_began && !kind.Is(kIsCarriedOver)) return false;
    extras_began = kind.Is(kIsCarriedOver);
    const auto parent = folders.find(ParentOf(e.path));
    if (parent != folders.end() && parent->second > i) return false;
  }
  return true;
}

void AssignOwners(Plan* plan) {
  std::unordered_map<std::string, long> owners;  // "path\" of the new and swapped folders
  plan->linked_roots.clear();
  for (size_t i = 0; i < plan->entries.size(); ++i) {
    Entry& e = plan->entries[i];
    e.owner = kNoOwner;
    // Climbs one folder at a time, so the nearest owner wins.
    for (std::string up = ParentOf(e.path); !up.empty() && e.owner == kNoOwner; up = ParentOf(up)) {
      const auto found = owners.find(up);
      if (found != owners.end()) e.owner = found->second;
    }
    const KindTraits& kind = TraitsOf(e.kind);
    if (kind.Is(kOwnsBelow)) owners[e.path + "\\"] = static_cast<long>(i);
    if (kind.Is(kIsLinkedRoot)) plan->linked_roots.push_back(e.path + "\\");
  }
}

bool PlacedOnItsOwn(const Plan& plan, size_t index) {
  const Entry& e = plan.entries[index];
  if (!TraitsOf(e.kind).Is(kPlacesItself)) return false;
  // kNoOwner is tested first, as -1 must never index the entries.
  return e.owner == kNoOwner || !TraitsOf(plan.entries[e.owner].kind).Is(kMovesInWhole);
}

std::uint64_t TimePrecision(std::uint64_t time) {
  constexpr std::uint64_t kSecond = 10000000;  // in 100 ns units
  // Coarsest first, as a multiple of 2 s also divides by the finer steps: 30000000 (3 s) gives 1
  // s.
  for (const std::uint64_t precision : {2 * kSecond, kSecond, kSecond / 100})
    if (time % precision == 0) return precision;
  return 1;
}

bool IsSameFile(std::uint64_t size, std::uint64_t time, const platform::FileFacts& facts) {
  if (!facts.IsFile() || facts.size != size || time == 0) return false;
  const std::uint64_t apart = time > facts.write_time ? time - facts.write_time : facts.write_time - time;
  // Strictly less: two times kept at 100 ns must be equal.
  return apart < std::max(TimePrecision(time), TimePrecision(facts.write_time));
}

bool IsOurs(const Plan& plan, const Entry& entry, const platform::FileFacts& facts) {
  if (!plan.from_backups) return IsSameFile(entry.size, entry.placed_time, facts);
  if (!facts.IsFile() || !plan.from_swapped_backups) return facts.IsFile();
  const std::uint64_t precision = std::max(TimePrecision(facts.write_time), TimePrecision(plan.swapped_time));
  // Both round down, so a tie isn't ours: at 2 s, 60000000 and 70000001 both give 3.
  return facts.write_time / precision < plan.swapped_time / precision;
}

std::string ParentOf(const std::string& path) {
  // Starting at size - 2 skips a trailing backslash: "data\sub\" gives "data\". For shorter paths
  // it wraps round, and the whole string is searched.
  const size_t slash = path.find_last_of('\\', path.size() - 2);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace update
