#include "platform/system_tables.h"

#include <winternl.h>

#include <algorithm>

namespace platform {
namespace {

constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// A desktop's handle table holds some 100,000 handles of 40 bytes; it grows
// between two calls, so a retry asks for more than the size last reported.
constexpr size_t kFirstHandleTableBytes = 256 * 1024;
constexpr size_t kMostTableBytes = 256 * 1024 * 1024;

struct HandleTableHeader {
  ULONG_PTR count;
  ULONG_PTR reserved;
};

using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);

NtQuerySystemInformationFn QuerySystemInformationCall() {
  // Through void(*)() so that the cast from FARPROC draws no -Wcast-function-type.
  return reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
}

// One table, read whole: the buffer grows until it fits. Empty when the
// system won't give it, or gives less than `least_bytes`.
std::vector<unsigned char> ReadTable(ULONG table_class, size_t first_bytes, size_t least_bytes) {
  const NtQuerySystemInformationFn query = QuerySystemInformationCall();
  if (!query) return {};
  std::vector<unsigned char> table(std::max(first_bytes, least_bytes));
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(table_class, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status == kStatusInfoLengthMismatch && table.size() < kMostTableBytes) {
      table.resize(std::min(kMostTableBytes, std::max<size_t>(table.size() * 2, size_t{needed} + needed / 4)));
      continue;
    }
    if (status < 0) return {};
    return table;
  }
}

}  // namespace

std::vector<unsigned char> ReadHandleTable() {
  return ReadTable(kSystemExtendedHandleInformation, kFirstHandleTableBytes, sizeof(HandleTableHeader));
}

std::pair<const HandleEntry*, size_t> Entries(const std::vector<unsigned char>& table) {
  HandleTableHeader header;
  std::copy_n(table.data(), sizeof(header), reinterpret_cast<unsigned char*>(&header));
  const size_t room = (table.size() - sizeof(header)) / sizeof(HandleEntry);
  return {reinterpret_cast<const HandleEntry*>(table.data() + sizeof(header)),
          std::min<size_t>(header.count, room)};
}

std::vector<RunningProcess> RunningProcesses(size_t first_bytes) {
  const std::vector<unsigned char> table =
      ReadTable(kSystemProcessInformation, first_bytes, sizeof(SYSTEM_PROCESS_INFORMATION));
  std::vector<RunningProcess> processes;
  const unsigned char* const end = table.data() + table.size();
  // Each entry says where the next one starts; its name lies in the buffer too.
  for (size_t offset = 0; !table.empty() && offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= table.size();) {
    SYSTEM_PROCESS_INFORMATION entry;
    std::copy_n(table.data() + offset, sizeof(entry), reinterpret_cast<unsigned char*>(&entry));
    const auto* name = reinterpret_cast<const unsigned char*>(entry.ImageName.Buffer);
    const size_t name_bytes = entry.ImageName.Length;
    std::wstring image_name;
    if (name && name >= table.data() && name <= end && name_bytes <= static_cast<size_t>(end - name))
      image_name.assign(reinterpret_cast<const wchar_t*>(name), name_bytes / sizeof(wchar_t));
    processes.push_back({static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry.UniqueProcessId)), std::move(image_name)});
    if (entry.NextEntryOffset == 0) break;
    offset += entry.NextEntryOffset;
  }
  return processes;
}

}  // namespace platform
