// The system's handle table, as ntdll's NtQuerySystemInformation gives it:
// every handle of every process, with the kind of object it refers to. A
// 32-bit process gets it in its own pointer size.
#pragma once

#include <windows.h>

#include <cstddef>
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

}  // namespace platform
