// The plan as kept on disk, in the rollback folder: enough, with what is on
// disk, to finish or undo the install after a crash. It is written twice
// ("journal" and "journal.2"), each copy flushed and ending with a checksum
// of its content, so that a torn or damaged copy is told from a whole one and
// the other copy read instead.
#pragma once

#include <string>

#include "program/install/plan.h"

namespace update {

// The journal's text (UTF-8 lines of tab-separated fields; file names can't
// hold tabs or line breaks) and back. ParseJournal fails on anything but a
// complete journal of this format's version whose checksum holds; it sets
// the plan's journal fields, not install and staging.
std::string FormatJournal(const Plan& plan);
bool ParseJournal(const std::string& text, Plan* plan);

// `text` (whole lines) followed by a line with its checksum; and back: false
// when the last line is not the checksum of what precedes it. The other
// small files the install keeps (the commit mark, the mark of an incomplete
// staging folder) use it too.
std::string WithChecksum(std::string text);
bool WithoutChecksum(const std::string& text, std::string* body);

// The commit mark's content, and whether `text` is a whole one.
std::string FormatCommitMark();
bool IsCommitMark(const std::string& text);

}  // namespace update
