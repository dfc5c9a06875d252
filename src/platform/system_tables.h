// The system's own tables, as ntdll's NtQuerySystemInformation gives them:
// every handle of every process, with the kind of object it refers to, and
// every running process with its image's file name. A 32-bit process gets
// them in its own pointer size.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};

// The whole table, or an empty buffer when the system won't give it.
std::vector<unsigned char> ReadHandleTable();

// The entries of a table read by ReadHandleTable, bounded by the buffer's size.
std::pair<const HandleEntry*, size_t> Entries(const std::vector<unsigned char>& table);

struct RunningProcess {
  DWORD id;
  std::wstring image_name;  // the file name of its image ("Orbelin.exe"), "" for the system's own
};
// Every running process, from one snapshot; empty when the system won't
// give it. The buffer starts at `first_bytes` and grows until the list fits
// (public so that tests can prove the growth).
std::vector<RunningProcess> RunningProcesses(size_t first_bytes = 64 * 1024);

}  // namespace platform
