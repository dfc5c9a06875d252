// Desktop shortcut creation through the shell's link object. (The namespace
// is not called ShellLink: the shell headers declare a class of that name.)
#pragma once

#include <windows.h>

#include <string>

namespace shell_link {

struct ShortcutResult {
  HRESULT status = S_OK;    // of the step that failed; S_OK when the shortcut was saved
  std::string failed_step;  // the shell-link call that failed, or "desktop folder"
  std::string path;         // where the shortcut was (to be) saved
};

// Saves "Orbelin Cloud.lnk" in the user's desktop folder, pointing at `target`
// with the target's folder as working directory. Throws std::runtime_error
// with the system's message when the shell link object can't be created.
ShortcutResult CreateShortcut(const std::string& target);

}  // namespace shell_link
