/*
 * Checks, before a pass changes a path, whether a folder between the install or staging folder and
 * that path is a link the plan doesn't know of. OnTheWayTo probes the way from the top down and
 * stops at the first folder that settles the answer; folders seen to be plain are remembered in
 * clear_, so later paths through them cost no second probe.
 */
#include "program/install/links.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/text.h"

namespace update {

const char kLinkReason[] = "it is a link (a junction or symbolic link), which the update does not follow";

LinkOnTheWay UnrecordedLinks::OnTheWayTo(const std::string& path) {
  std::string base;
  if (platform::IsBelow(path, plan_.install)) {
    base = plan_.install;
  } else if (platform::IsBelow(path, plan_.staging)) {
    base = plan_.staging;
  } else {
    return {};
  }
  const auto& recorded = plan_.linked_roots;
  // Only the folders above the path are probed, never its last part: for "data\x\f.txt" below the
  // base these are "data\" and "data\x\". A backslash that ends the path is not taken as a further
  // level.
  for (size_t slash = path.find('\\', base.size()); slash != std::string::npos && slash + 1 < path.size();
       slash = path.find('\\', slash + 1)) {
    const std::string folder = path.substr(0, slash + 1);
    if (clear_.count(folder)) continue;
    const std::string below = folder.substr(base.size());
    if (base == plan_.install &&
        std::any_of(recorded.begin(), recorded.end(), [&](const std::string& root) { return platform::SameName(root, below); }))
      continue;  // a link the plan recorded
    DWORD error = ERROR_SUCCESS;
    switch (platform::Probe(folder, nullptr, &error)) {
      case platform::Presence::kFolder:
        clear_.insert(folder);
        break;
      case platform::Presence::kLink:
        return {LinkOnTheWay::kFound, {folder.substr(0, folder.size() - 1), ERROR_CANT_ACCESS_FILE}};
      case platform::Presence::kUnknown:
        return {LinkOnTheWay::kCantTell, {folder, error}};
      default:
        return {};  // nothing further down is there to change
    }
  }
  return {};
}

bool UnrecordedLinks::NoneOnTheWayTo(const std::string& path) {
  return OnTheWayTo(path).kind == LinkOnTheWay::kNone;
}

}  // namespace update
