/*
 * Turns an install plan into journal text and back, and works out where each entry comes from,
 * goes to and is backed up. The text is a header line, four folder lines in fixed order, one line
 * per entry and a closing count. The reader fills a plan of its own and hands it over only when
 * that count agrees, so a journal cut short leaves the caller's plan untouched.
 */
#include "program/journal.h"

#include <cstdlib>
#include <sstream>

namespace update {
namespace {

constexpr char kMagic[] = "obupdate-journal 1";

struct KindName {
  EntryKind kind;
  const char* name;
};
// The writer and the reader share these words: changing one makes journals already on disk
// unreadable.
constexpr KindName kKindNames[] = {
    {EntryKind::kFile, "file"},          {EntryKind::kFolder, "folder"},
    {EntryKind::kMergedFolder, "merge"}, {EntryKind::kInnerFile, "inner-file"},
    {EntryKind::kInnerFolder, "inner-folder"}, {EntryKind::kManifest, "manifest"},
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

// A trailing tab yields a last empty field: "manifest\t1\t5\t9\t" gives five fields, which is how
// the manifest's empty path survives.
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

bool ParseNumber(const std::string& text, unsigned long long* value) {
  // The digits test is needed because strtoull alone would accept leading spaces, a sign or
  // trailing text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

bool IsFolder(const std::string& path) { return !path.empty() && path.back() == '\\'; }

}  // namespace

std::string SourcePath(const Plan& plan, const Entry& entry) {
  // The new manifest is taken from the install folder, so it has to be there before the swap runs.
  if (entry.kind == EntryKind::kManifest) return plan.install + kNewManifestName;
  return plan.source + entry.path;
}

std::string TargetPath(const Plan& plan, const Entry& entry) {
  if (entry.kind == EntryKind::kManifest) return plan.install + kManifestName;
  return plan.install + entry.path;
}

std::string BackupPath(const Plan& plan, const Entry& entry) {
  // Beside the backup folder, not in it: a staged file may be called installed_upd.xml too.
  if (entry.kind == EntryKind::kManifest) return plan.backup.substr(0, plan.backup.size() - 1) + ".manifest";
  return plan.backup + entry.path;
}

std::string FormatJournal(const Plan& plan) {
  std::ostringstream out;
  out << kMagic << "\n";
  out << "staging\t" << plan.staging << "\n";
  out << "install\t" << plan.install << "\n";
  out << "source\t" << plan.source << "\n";
  out << "backup\t" << plan.backup << "\n";
  for (const Entry& e : plan.entries) {
    out << NameOf(e.kind) << '\t' << (e.replaces ? 1 : 0) << '\t' << e.size << '\t' << e.write_time << '\t' << e.path
        << "\n";
  }
  out << "end\t" << plan.entries.size() << "\n";
  return out.str();
}

bool ParseJournal(const std::string& text, Plan* plan) {
  Plan parsed;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  const struct {
    const char* name;
    std::string* value;
  } folders[] = {{"staging", &parsed.staging}, {"install", &parsed.install}, {"source", &parsed.source},
                 {"backup", &parsed.backup}};
  for (const auto& folder : folders) {
    if (!std::getline(in, line)) return false;
    const std::vector<std::string> fields = SplitFields(line);
    // The closing backslash is required because paths are built by plain concatenation.
    if (fields.size() != 2 || fields[0] != folder.name || !IsFolder(fields[1])) return false;
    *folder.value = fields[1];
  }
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line);
    unsigned long long number = 0;
    if (fields.size() == 2 && fields[0] == "end") {
      // With three entries read, only a count of 3 is accepted; text after this line is not looked
      // at.
      if (!ParseNumber(fields[1], &number) || number != parsed.entries.size()) return false;
      *plan = std::move(parsed);
      return true;
    }
    Entry entry;
    if (fields.size() != 5 || !KindOf(fields[0], &entry.kind) || (fields[1] != "0" && fields[1] != "1") ||
        !ParseNumber(fields[2], &entry.size) || !ParseNumber(fields[3], &entry.write_time))
      return false;
    entry.replaces = fields[1] == "1";
    entry.path = fields[4];
    // Refuses a manifest with a path and any other kind without one.
    if (entry.path.empty() != (entry.kind == EntryKind::kManifest)) return false;
    parsed.entries.push_back(std::move(entry));
  }
  return false;  // no end line: not a complete journal
}

}  // namespace update
