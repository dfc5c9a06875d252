#include "platform/handle_table.h"

#include <algorithm>

namespace platform {
namespace {

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// A desktop's table holds some 100,000 handles of 40 bytes; it grows between
// two calls, so a retry asks for more than the size last reported.
constexpr size_t kFirstTableBytes = 256 * 1024;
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

}  // namespace

std::vector<unsigned char> ReadHandleTable() {
  const NtQuerySystemInformationFn query = QuerySystemInformationCall();
  if (!query) return {};
  std::vector<unsigned char> table(kFirstTableBytes);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status == kStatusInfoLengthMismatch && table.size() < kMostTableBytes) {
      table.resize(std::min(kMostTableBytes, std::max<size_t>(table.size() * 2, size_t{needed} + needed / 4)));
      continue;
    }
    if (status < 0 || table.size() < sizeof(HandleTableHeader)) return {};
    return table;
  }
}

std::pair<const HandleEntry*, size_t> Entries(const std::vector<unsigned char>& table) {
  HandleTableHeader header;
  std::copy_n(table.data(), sizeof(header), reinterpret_cast<unsigned char*>(&header));
  const size_t room = (table.size() - sizeof(header)) / sizeof(HandleEntry);
  return {reinterpret_cast<const HandleEntry*>(table.data() + sizeof(header)),
          std::min<size_t>(header.count, room)};
}

}  // namespace platform
