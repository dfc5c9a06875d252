// Desktop shortcut creation through the shell's link object. (The namespace
// is not called ShellLink: the shell headers declare a class of that name.)
#pragma once

#include <string>

namespace shell_link {

// Saves "Orbelin Cloud.lnk" in the user's desktop folder, pointing at `target`
// with the target's folder as working directory. Throws std::runtime_error
// with the system's message when the shell link object can't be created; the
// results of setting and saving the link are not looked at.
void CreateShortcut(const std::string& target);

}  // namespace shell_link
