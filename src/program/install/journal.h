// The plan as kept on disk, in the rollback folder: enough, with what is on
// disk, to finish or undo the install after a crash.
#pragma once

#include <string>

#include "program/install/plan.h"

namespace update {

// The journal's text (UTF-8 lines of tab-separated fields; file names can't
// hold tabs or line breaks) and back. ParseJournal fails on anything but a
// complete journal of this format's version; it sets the plan's journal
// fields, not install and staging.
std::string FormatJournal(const Plan& plan);
bool ParseJournal(const std::string& text, Plan* plan);

}  // namespace update
