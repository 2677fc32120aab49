// Address-space reservation and page commitment.
//
// Stands for VirtualAlloc (MEM_RESERVE, MEM_COMMIT) and VirtualFree
// (MEM_RELEASE). On Linux a reservation is an inaccessible private anonymous
// mapping (PROT_NONE, MAP_NORESERVE); committing makes pages of it readable
// and writable; releasing unmaps it. Unlike VirtualFree, releasing needs the
// reservation's size, so callers keep it. Committed pages read as zero until
// written.
//
// Failures answer nullptr/false and leave errno as the last error.
#pragma once
#include <cstddef>

namespace vxos {

// Size of a page (the commit granularity) and of the reservation granularity
// the engine assumes (65536).
constexpr std::size_t PageSize = 4096;
constexpr std::size_t AllocationGranularity = 65536;

// Reserves `size` bytes of address space anywhere. nullptr on failure.
void* ReserveAddressSpace(std::size_t size);
// Reserves exactly [address, address + size). nullptr when any of that range
// is already in use (nothing is replaced) or on failure.
void* ReserveAddressSpaceAt(void* address, std::size_t size);
// Makes [address, address + size) of a reservation readable and writable.
bool CommitPages(void* address, std::size_t size);
// Gives back a whole reservation of `size` bytes made at `address`.
bool ReleaseAddressSpace(void* address, std::size_t size);

}  // namespace vxos
