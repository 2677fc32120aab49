// BLOB items of both BLOB engines: the segmented engine's heap items (root
// types 0-5, index entries, data items) and the simple engine's "VXBH"
// block chains, read, grown, truncated and deleted. Input: an engine byte
// (bit 0: the simple engine), the BLOB number (8 bytes), the table file.
#include "vxFuzz.h"

VX_FUZZ_TARGET(blob_items) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const bool simple = in.Byte() & 1;
  const uint64_t number = in.Raw<uint64_t>();
  vxfuzz::PutFile("/db/b.dat", in.Rest());
  vxfuzz::UseBlob("/db/b.dat", simple ? "vx1xSimple" : "vx1xDefault", number);
  vxfuzz::ClearFolder();
  return 0;
}
