// A process that holds files and folders open until it is killed: a copy of
// the test program (or another program of the tests, such as the other
// bitness's build, or this one copied under another image name) running its
// disabled holder test, told what to hold through its environment.
#pragma once

#include <string>
#include <vector>

#include "testsupport.h"

namespace testsupport {

// Starts `exe` (this test program when empty) in `cwd` (this process's
// current folder when empty) holding `files` with share mode 0 and a handle
// to each of `folders`; returns once all is held. The caller kills it.
Process StartHolder(const std::string& exe, const std::vector<std::string>& files,
                    const std::vector<std::string>& folders, const std::string& cwd = "");

}  // namespace testsupport
