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

void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw std::runtime_error(platform::SystemErrorMessage(static_cast<unsigned long>(hr)) + ".");
}

// The desktop folder from Explorer's table; the shell's own answer when the
// table has none, so a shortcut never lands at the root of the current drive.
std::string DesktopFolder() {
  std::string desktop =
      platform::ReadRegIniString(HKEY_CURRENT_USER, kExplorerKey, "Shell Folders", "Desktop", "");
  if (desktop.empty()) {
    char path[MAX_PATH] = {};
    if (SUCCEEDED(::SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path)))
      desktop = path;
  }
  return desktop;
}

}  // namespace

void CreateShortcut(const std::string& target) {
  platform::ComPtr<IShellLinkA> link;
  ThrowIfFailed(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   link.receive_void()));
  platform::ComPtr<IPersistFile> file;
  ThrowIfFailed(link.QueryInterface(IID_IPersistFile, &file));

  link->SetPath(target.c_str());
  link->SetWorkingDirectory(platform::ExtractFilePath(target).c_str());

  const std::string desktop = DesktopFolder();
  if (desktop.empty()) return;
  const std::wstring path = platform::AnsiToWide(desktop + "\\" + kShortcutName);
  file->Save(path.c_str(), FALSE);
}

}  // namespace shell_link
