// Desktop shortcut creation through the shell's link object. (The namespace
// is not called ShellLink: the shell headers declare a class of that name.)
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <optional>
#include <string>

#include "platform/scoped.h"

namespace shell_link {

struct ShortcutResult {
  HRESULT status = S_OK;    // of the step that failed; S_OK when the shortcut was saved
  std::string failed_step;  // the shell-link call that failed, or "desktop folder"
  std::string path;         // where the shortcut was (to be) saved
};

// What a shortcut needs that doesn't depend on its target: the shell link
// object (the first one a process creates loads the shell's link code) and
// the desktop folder. Made ready on the thread that saves the shortcut, in
// its COM apartment; what is missing is made by CreateShortcut.
struct PreparedShortcut {
  platform::ComPtr<IShellLinkW> link;
  platform::ComPtr<IPersistFile> file;
  std::optional<std::string> desktop;
};
// Never throws: a shell link object that can't be created now is left to
// CreateShortcut, which reports it.
PreparedShortcut PrepareShortcut();

// Saves "Orbelin Cloud.lnk" in the user's desktop folder, pointing at `target`
// with the target's folder as working directory. Throws std::runtime_error
// with the system's message when the shell link object can't be created.
ShortcutResult CreateShortcut(const std::string& target, PreparedShortcut prepared = {});

}  // namespace shell_link
