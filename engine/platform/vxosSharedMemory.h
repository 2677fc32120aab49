// Named shared-memory sections, events and mutexes.
//
// Stands for the Windows kernel objects of the shared-memory transport and
// its server registry: pagefile-backed file mappings (CreateFileMappingA,
// OpenFileMappingA, MapViewOfFile), named events (CreateEventA, OpenEventA,
// SetEvent, ResetEvent), named mutexes (CreateMutexA, OpenMutexA,
// ReleaseMutex, abandoned when their owning thread ends) and
// WaitForMultipleObjects over them. On Linux every named object is a small
// file under the kernel-object folder (KernelObjectFolder(), "/dev/shm/vxobjects"
// when /dev/shm exists, else "/tmp/vxobjects"), mapped shared:
// - a section is the file's data after a header page;
// - an event is a state word and a wake sequence, waited on with a shared
//   futex; a manual-reset event stays set, an auto-reset one is taken by
//   exactly one waiter;
// - a mutex is a state word with its owner's process and thread id; it is
//   abandoned when the owner thread has ended (/proc/<pid>/task/<tid> is
//   gone), which covers the end of the owner's process (its main thread
//   ends with it, even while the process waits as a zombie).
// Object files are made readable and writable by their creator's user only
// (mode 0600). Every object file records its creator's process; creating a name whose
// creator has ended (or is a zombie nobody reaped yet: it runs no more)
// replaces the stale file (Windows frees objects with their last handle). The creating handle removes the name when it is
// closed; ends that opened it keep their mapping.
// Within one process a file is mapped once and shared by all its handles,
// so both ends of a section in one process touch the same addresses.
//
// Failures answer null or false and leave the reason in errno
// (vxos::GetLastError): EEXIST for a name that exists (Windows error 183),
// ENOENT for one that cannot be opened.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vxos {

// The folder under which named objects live; tests may move it.
const std::string& KernelObjectFolder();
void SetKernelObjectFolder(const std::string& folder);
// The file of an object name ('/' and '%' are escaped, so a name never
// leaves the folder).
std::string KernelObjectPath(const std::string& name);

class TNamedObject;
using TNamedHandle = TNamedObject*;

enum class TNamedOpen : uint8_t {
  CreateNew,     // fails with EEXIST when a live object of the name exists
  OpenExisting,  // fails with ENOENT when none exists or its creator process has ended
  CreateOrOpen,  // either; the object is created when missing and stays
                 // after its creator (it is shared by whoever opens it)
};

// ---- sections ----------------------------------------------------------------------
// A section of `size` bytes (all zero when new). `created` tells which
// happened for CreateOrOpen.
TNamedHandle SectionOpen(const std::string& name, std::size_t size, TNamedOpen how, bool* created = nullptr) noexcept;
// The mapped view of a section (size bytes), null for another handle.
uint8_t* SectionView(TNamedHandle h) noexcept;
std::size_t SectionSize(TNamedHandle h) noexcept;

// ---- events ------------------------------------------------------------------------
TNamedHandle NamedEventOpen(const std::string& name, bool manualReset, TNamedOpen how) noexcept;
void NamedEventSet(TNamedHandle h) noexcept;
void NamedEventReset(TNamedHandle h) noexcept;

// ---- mutexes -----------------------------------------------------------------------
// A mutex created not owned.
TNamedHandle NamedMutexOpen(const std::string& name, TNamedOpen how) noexcept;
// Releases a mutex the calling thread owns (re-entrant: once per take);
// false (EPERM) when it does not own it.
bool NamedMutexRelease(TNamedHandle h) noexcept;

// ---- waiting -----------------------------------------------------------------------
constexpr uint32_t WaitAbandoned0 = 0x80;  // WAIT_ABANDONED_0
// Waits up to timeoutMs (0xFFFFFFFF: without limit) until one of `count`
// objects is signalled: an event that is set (an auto-reset one is taken),
// a mutex that is free or owned by the caller (taken by the caller; once
// more when it already owns it). Earlier objects win. Answers the index,
// WaitAbandoned0 + index when a mutex was taken from an ended owner,
// 0x102 on time-out or 0xFFFFFFFF (WAIT_FAILED) for a null handle or a
// section. The objects are checked at once; an event of the list's last
// entry wakes the wait at once, the others are looked at every few
// milliseconds.
uint32_t WaitForNamedObjects(const TNamedHandle* handles, uint32_t count, uint32_t timeoutMs) noexcept;
uint32_t WaitForNamedObject(TNamedHandle h, uint32_t timeoutMs) noexcept;

// Whether the name still leads to this object: it was neither removed nor
// replaced by a newer object of the name.
bool NamedIsCurrent(TNamedHandle h) noexcept;
// Removes the name of an object (a shared one too, once its users agree it
// is done with): the handles stay usable, a later open finds no object.
void NamedRemove(TNamedHandle h) noexcept;

// Closes a handle of any kind (null is ignored); the creating handle also
// removes the name.
void NamedClose(TNamedHandle& h) noexcept;

}  // namespace vxos
