// The plan as kept on disk, in the rollback folder: enough, with what is on
// disk, to finish or undo the install after a crash. It is written twice
// ("journal" and "journal.2"), each copy flushed and ending with a checksum
// of its content, so that a torn or damaged copy is told from a whole one and
// the other copy read instead.
#pragma once

#include <cstdint>
#include <map>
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

// The mark of an incomplete staging folder (recovery.h): what it marks, by
// path below the staging folder (a folder's ends with a backslash), with the
// size and time of each file. ParseStagingMark fails on anything but a whole
// mark of this version.
struct MarkedFile {
  std::uint64_t size = 0;
  std::uint64_t time = 0;
};
struct StagingMark {
  bool whole_when_all_there = false;  // an interrupted plan's: holding all of it again is the whole update
  std::map<std::string, MarkedFile> files;
};
std::string FormatStagingMark(const StagingMark& mark);
bool ParseStagingMark(const std::string& text, StagingMark* mark);

// The commit mark's content, and whether `text` is a whole one.
std::string FormatCommitMark();
bool IsCommitMark(const std::string& text);

}  // namespace update
