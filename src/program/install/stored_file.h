// The text form of every small file the install keeps (the journal, the
// commit mark, the staging mark): UTF-8 lines of tab-separated fields (file
// names can't hold tabs or line breaks), the last line a checksum of the
// others, so that a torn or damaged file is told from a whole one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

// `text` (whole lines) followed by a line with its checksum; and back: false
// when the last line is not the checksum of what precedes it.
std::string WithChecksum(std::string text);
bool WithoutChecksum(const std::string& text, std::string* body);

std::vector<std::string> SplitFields(const std::string& line);
// A decimal number of at most 20 digits, nothing else.
bool ParseNumber(const std::string& text, std::uint64_t* value);

}  // namespace update
