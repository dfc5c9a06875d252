#include "program/logon_entry.h"

#include <windows.h>

#include <exception>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "program/install/install.h"
#include "program/runlog.h"
#include "program/utils.h"

namespace logon_entry {
namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool ValuePresent() {
  try {
    return !utils::ReadUserRegString(kRunKey, kValueName, false).empty();
  } catch (const std::exception&) {
    return true;  // there, if not as we wrote it
  }
}

// The running updater copied to `copy` through a draft, flushed, so that a
// cut never leaves a torn exe where an earlier entry may name it.
DWORD MakeCopy(const std::string& copy) {
  const std::string draft = copy + ".tmp";
  platform::DeleteFileOnly(draft);
  std::vector<char> buffer;
  DWORD error = platform::CopyWriteThrough(utils::OwnExePath(), draft, &buffer, {});
  if (error == ERROR_SUCCESS) error = platform::Rename(draft, copy, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (error != ERROR_SUCCESS) platform::DeleteFileOnly(draft);
  return error;
}

}  // namespace

bool StartedAtLogon() { return platform::SameName(platform::ExtractFileName(utils::OwnExePath()), kCopyName); }

void Add(const std::string& temp_folder, const std::string& app_path) {
  if (temp_folder == "\\") return;  // no TEMP: nowhere to keep the copy
  const std::string copy = temp_folder + kCopyName;
  if (!StartedAtLogon()) {
    const DWORD error = MakeCopy(copy);
    if (error != ERROR_SUCCESS && platform::Probe(copy) != platform::Presence::kFile) {
      runlog::Write("logon entry not written: the updater could not be copied to " + copy + ": " +
                    platform::SystemErrorMessage(error));
      return;
    }
  }
  const long status = utils::WriteUserRegString(kRunKey, kValueName, Quoted(copy) + " " + Quoted(app_path));
  runlog::Write(status == ERROR_SUCCESS
                    ? "logon entry written: " + copy + " finishes an interrupted install at the next logon"
                    : "logon entry not written: " + platform::SystemErrorMessage(static_cast<DWORD>(status)));
}

void RemoveOnceWhole(const std::string& temp_folder, const std::string& install_folder) {
  if (!install_folder.empty() && update::InstallInFlight(install_folder)) {
    if (ValuePresent()) runlog::Write("logon entry kept: the install is not whole yet");
    return;
  }
  if (ValuePresent()) {
    utils::DeleteUserRegValue(kRunKey, kValueName);
    runlog::Write("logon entry removed");
  }
  const std::string copy = temp_folder + kCopyName;
  if (temp_folder != "\\" && !StartedAtLogon() && platform::Probe(copy) != platform::Presence::kAbsent) {
    const DWORD error = platform::DeleteFileOnly(copy);
    runlog::Write(error == ERROR_SUCCESS ? "deleted " + copy
                                         : "could not delete " + copy + ": " + platform::SystemErrorMessage(error));
  }
}

}  // namespace logon_entry
