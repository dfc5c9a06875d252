#include "program/install/journal.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace update {
namespace {

constexpr char kMagic[] = "obupdate-journal 3";
constexpr char kChecksumField[] = "checksum\t";
constexpr char kMarkMagic[] = "obupdate-mark 1";
constexpr char kPlanKind[] = "plan";    // holding all of them again is the whole update
constexpr char kFoundKind[] = "found";  // nothing tells what the whole update was

struct KindName {
  EntryKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {EntryKind::kFile, "file"},          {EntryKind::kFolder, "folder"},
    {EntryKind::kMergedFolder, "merge"}, {EntryKind::kLinkedFolder, "linked"},
    {EntryKind::kSwappedFolder, "swap"},
    {EntryKind::kInnerFile, "inner-file"}, {EntryKind::kInnerFolder, "inner-folder"},
    {EntryKind::kManifest, "manifest"},
};

const char* NameOf(EntryKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "?";
}

bool KindOf(const std::string& name, EntryKind* kind) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

bool ParseNumber(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// A name inside a rollback folder, or a path below the install folder: never
// absolute, never climbing out.
bool IsSafeRelative(const std::string& path) {
  if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find(':') != std::string::npos) return false;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '\\'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// FNV-1a, 64 bits: enough to tell a torn or damaged file from a whole one.
std::string Checksum(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 15];
  hex[16] = '\0';
  return hex;
}

}  // namespace

std::string WithChecksum(std::string text) {
  const std::string sum = Checksum(text);
  text.append(kChecksumField).append(sum).append("\n");
  return text;
}

bool WithoutChecksum(const std::string& text, std::string* body) {
  if (text.empty() || text.back() != '\n') return false;
  const size_t line = text.rfind('\n', text.size() - 2);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  if (text.compare(start, sizeof(kChecksumField) - 1, kChecksumField) != 0) return false;
  const std::string said = text.substr(start + sizeof(kChecksumField) - 1, text.size() - 1 - start - (sizeof(kChecksumField) - 1));
  *body = text.substr(0, start);
  return said == Checksum(*body);
}

std::string FormatStagingMark(const StagingMark& mark) {
  std::ostringstream out;
  out << kMarkMagic << "\n" << (mark.whole_when_all_there ? kPlanKind : kFoundKind) << "\n";
  for (const auto& [path, file] : mark.files) out << file.size << '\t' << file.time << '\t' << path << "\n";
  return WithChecksum(out.str());
}

bool ParseStagingMark(const std::string& text, StagingMark* mark) {
  std::string body, line;
  if (!WithoutChecksum(text, &body)) return false;
  std::istringstream in(body);
  if (!std::getline(in, line) || line != kMarkMagic || !std::getline(in, line)) return false;
  if (line != kPlanKind && line != kFoundKind) return false;
  mark->whole_when_all_there = line == kPlanKind;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line);
    MarkedFile file;
    if (fields.size() != 3 || !ParseNumber(fields[0], &file.size) || !ParseNumber(fields[1], &file.time)) return false;
    mark->files[fields[2]] = file;
  }
  return true;
}

std::string FormatCommitMark() { return WithChecksum("obupdate-committed\n"); }

bool IsCommitMark(const std::string& text) {
  std::string body;
  return WithoutChecksum(text, &body) && body == "obupdate-committed\n";
}

std::string FormatJournal(const Plan& plan) {
  // Built in one string of about the right size: a plan of 10,000 entries
  // makes a journal of about 800 KB, and a stream's copies would triple it.
  size_t size = 256 + plan.backup.size() + plan.copies.size();
  for (const Entry& e : plan.entries) size += 80 + e.path.size();
  std::string text;
  text.reserve(size);
  const auto number = [&text](std::uint64_t value) {
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr).push_back('\t');
  };
  text.append(kMagic).append("\nbackup\t").append(plan.backup).append("\ncopies\t").append(plan.copies).append("\n");
  for (const Entry& e : plan.entries) {
    text.append(NameOf(e.kind)).append(e.replaces ? "\t1\t" : "\t0\t");
    number(e.size);
    number(e.write_time);
    number(e.placed_time);
    text.append(e.path).push_back('\n');
  }
  text.append("end\t").append(std::to_string(plan.entries.size())).push_back('\n');
  return WithChecksum(std::move(text));
}

bool ParseJournal(const std::string& text, Plan* plan) {
  std::string body;
  if (!WithoutChecksum(text, &body)) return false;
  Plan parsed;
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  std::vector<std::string> fields;
  if (!std::getline(in, line) || (fields = SplitFields(line)).size() != 2 || fields[0] != "backup" ||
      !IsSafeRelative(fields[1]))
    return false;
  parsed.backup = fields[1];
  if (!std::getline(in, line) || (fields = SplitFields(line)).size() != 2 || fields[0] != "copies" ||
      (!fields[1].empty() && !IsSafeRelative(fields[1])))
    return false;
  parsed.copies = fields[1];
  while (std::getline(in, line)) {
    fields = SplitFields(line);
    std::uint64_t number = 0;
    if (fields.size() == 2 && fields[0] == "end") {
      if (!ParseNumber(fields[1], &number) || number != parsed.entries.size()) return false;
      parsed.install = plan->install;
      parsed.staging = plan->staging;
      *plan = std::move(parsed);
      return true;
    }
    Entry entry;
    if (fields.size() != 6 || !KindOf(fields[0], &entry.kind) || (fields[1] != "0" && fields[1] != "1") ||
        !ParseNumber(fields[2], &entry.size) || !ParseNumber(fields[3], &entry.write_time) ||
        !ParseNumber(fields[4], &entry.placed_time))
      return false;
    entry.replaces = fields[1] == "1";
    entry.path = fields[5];
    if (entry.kind == EntryKind::kManifest ? !entry.path.empty() : !IsSafeRelative(entry.path)) return false;
    if (entry.kind == EntryKind::kLinkedFolder) parsed.linked_roots.push_back(entry.path + "\\");
    parsed.entries.push_back(std::move(entry));
  }
  return false;  // no end line: not a complete journal
}

}  // namespace update
