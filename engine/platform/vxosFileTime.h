// The last-write time of a file.
//
// Stands for the last-write time the directory search reports for a file
// (FindFirstFileA's ftLastWriteTime, and the packed date-time FileAge
// derives from it). Linux mapping: stat(2)'s st_mtim, in nanoseconds since
// the epoch, so that two writes in the same second still compare in order
// on file systems that keep nanoseconds.
#pragma once
#include <cstdint>
#include <string>

namespace vxos {

// 0 with the time, or an errno value (ENOENT for a missing file).
int32_t GetLastWriteTime(const std::string& path, int64_t& nanoseconds);

// The time now on the clock file systems stamp last-write times with
// (CLOCK_REALTIME), in the same unit, for telling how long ago a file was
// last written.
int64_t CurrentFileTime();

// The file system's own clock tick now (CLOCK_REALTIME_COARSE): every
// change made to a file from now on stamps a change time at or past it
// (on a file system whose times are finer than the tick).
int64_t CoarseFileTime();

}  // namespace vxos
