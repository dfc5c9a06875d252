#include "program/ShellLink.h"

#include <windows.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <stdexcept>

#include "platform/registry.h"
#include "platform/scoped.h"
#include "platform/text.h"

namespace shell_link {
namespace {

constexpr char kExplorerKey[] = "Software\\MicroSoft\\Windows\\CurrentVersion\\Explorer";
constexpr char kShortcutName[] = "Orbelin Cloud.lnk";

// SystemErrorMessage strips the final period, so it is put back here.
void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw std::runtime_error(platform::SystemErrorMessage(static_cast<unsigned long>(hr)) + ".");
}

HRESULT CreateLink(platform::ComPtr<IShellLinkW>* link) {
  return ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link->receive_void());
}

// The desktop folder from Explorer's table; the shell's own answer when the
// table has none, so a shortcut never lands at the root of the current drive.
std::string DesktopFolder() {
  std::string desktop =
      platform::ReadRegIniString(HKEY_CURRENT_USER, kExplorerKey, "Shell Folders", "Desktop", "");
  // Covers a missing value and an empty one alike; a value that isn't text throws RegistryError
  // from the read instead.
  if (desktop.empty()) {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path)))
      desktop = platform::WideToUtf8(path);
  }
  return desktop;
}

}  // namespace

PreparedShortcut PrepareShortcut() {
  PreparedShortcut prepared;
  if (SUCCEEDED(CreateLink(&prepared.link)) && FAILED(prepared.link.QueryInterface(IID_IPersistFile, &prepared.file)))
    prepared.link.reset();  // CreateShortcut tries again, and says which call failed
  try {
    prepared.desktop = DesktopFolder();
  } catch (...) {
    // Read again, and reported, when the shortcut is saved.
  }
  return prepared;
}

ShortcutResult CreateShortcut(const std::string& target, PreparedShortcut prepared) {
  platform::ComPtr<IShellLinkW>& link = prepared.link;
  if (!link) ThrowIfFailed(CreateLink(&link));
  ShortcutResult result;
  const std::string desktop = prepared.desktop ? *prepared.desktop : DesktopFolder();
  result.path = desktop.empty() ? std::string() : desktop + "\\" + kShortcutName;
  const auto step = [&result](const char* name, HRESULT hr) {
    if (FAILED(hr)) result = {hr, name, result.path};
    return SUCCEEDED(hr);
  };
  platform::ComPtr<IPersistFile>& file = prepared.file;
  if ((!file && !step("QueryInterface", link.QueryInterface(IID_IPersistFile, &file))) ||
      !step("SetPath", link->SetPath(platform::Utf8ToWide(target).c_str())) ||
      !step("SetWorkingDirectory",
            link->SetWorkingDirectory(platform::Utf8ToWide(platform::ExtractFilePath(target)).c_str())) ||
      !step("desktop folder", desktop.empty() ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : S_OK))
    return result;
  step("Save", file->Save(platform::Utf8ToWide(result.path).c_str(), FALSE));
  return result;
}

}  // namespace shell_link
