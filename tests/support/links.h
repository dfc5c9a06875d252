// Links (reparse points) for tests. Windows makes them with
// CreateSymbolicLinkW. Wine 8 returns TRUE there and creates nothing; what it
// shows as a link (a folder with FILE_ATTRIBUTE_REPARSE_POINT, reparse tag 0)
// is a Unix symlink in the prefix, so under Wine the link is made by the
// Linux system call itself, on the Unix paths Wine maps ours to.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

// True when this process runs under Wine.
bool RunningUnderWine();

// Makes `link_path` a link to the existing file or folder `target_path`
// (8-bit paths, as the other helpers take). `link_path` must not exist.
// False when it could not be made.
bool MakeLink(const std::string& link_path, const std::string& target_path);

// Removes the link `link_path` itself, never what it points to. False when
// it could not be removed.
bool RemoveLink(const std::string& link_path);

// Makes `link_path` a link that leads to itself (to a folder when `folder`):
// nothing can tell what lies behind it (error 1921 on Windows and Wine), as
// behind a link whose drive is gone. RemoveLinkLoop removes it.
bool MakeLinkLoop(const std::string& link_path, bool folder);
bool RemoveLinkLoop(const std::string& link_path);

// Under Wine, removes the links in `folder` whose target is gone: Wine hides
// them, so nothing else can, and they keep the folder from being removed.
// Does nothing on Windows, where such a link stays visible.
void RemoveHiddenLinks(const std::string& folder);

// True when `path` exists and carries FILE_ATTRIBUTE_REPARSE_POINT.
bool IsLink(const std::string& path);

// Shows `paths` (compared as the file system compares names) as reparse
// points with `tag`, through the facts seam of platform/fs.h: what Wine
// can't make (a file link, a tag but a folder link's). No paths: ends it.
void ShowTagged(const std::vector<std::string>& paths, DWORD tag);

}  // namespace testsupport
