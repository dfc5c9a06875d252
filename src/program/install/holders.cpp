#include "program/install/holders.h"

namespace update {
namespace {

// The box names at most this many holders; the log names all.
constexpr size_t kHoldersInTheBox = 3;

std::string NameInTheBox(const platform::Holder& holder) {
  const std::string id = "process " + std::to_string(holder.process_id);
  if (holder.friendly_name.empty()) return holder.image_name + " (" + id + ")";
  return holder.friendly_name + " (" + holder.image_name + ", " + id + ")";
}

}  // namespace

std::vector<platform::PathHolders> LookAtHolders(const std::vector<std::string>& paths, DWORD timeout_ms) {
  return platform::HoldersOf(paths, timeout_ms);
}

std::string HoldersForBox(const platform::PathHolders& holders) {
  if (holders.named.empty()) return "It is open in another program, such as a virus scanner or a sync service.";
  std::string text = "It is open in ";
  const size_t shown = std::min(holders.named.size(), kHoldersInTheBox);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == shown && holders.named.size() <= kHoldersInTheBox && holders.untold == 0 ? " and " : ", ";
    text += NameInTheBox(holders.named[i]);
  }
  const size_t more = holders.named.size() - shown + holders.untold;
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return text + ".";
}

std::string HoldersForLog(const platform::PathHolders& holders) {
  std::string text;
  for (const platform::Holder& holder : holders.named) {
    text += (text.empty() ? "" : "; ") + holder.image_path + " (process " + std::to_string(holder.process_id) +
            ", session " + std::to_string(holder.session_id) + ")";
    if (!holder.friendly_name.empty()) text += " \"" + holder.friendly_name + "\"";
  }
  if (holders.untold > 0) text += (text.empty() ? "" : "; ") + std::to_string(holders.untold) + " that can't be told";
  if (text.empty()) return "nobody that can be told";
  if (!holders.everyone_seen) text += "; perhaps others that could not be seen";
  return text;
}

bool SameHolders(const platform::PathHolders& a, const platform::PathHolders& b) {
  if (a.named.size() != b.named.size() || a.untold != b.untold) return false;
  for (size_t i = 0; i < a.named.size(); ++i)
    if (a.named[i].process_id != b.named[i].process_id || a.named[i].start_time != b.named[i].start_time) return false;
  return true;
}

}  // namespace update
