// Table files: the header block ("VX!1", "VX!2": creator version, block
// size, sections, child headers, free-block map) and the typed check of
// every block read through a block access. Input: the file's bytes.
#include "vxFuzz.h"

VX_FUZZ_TARGET(table_file) {
  vxfuzz::Startup();
  vxfuzz::PutFile("/db/f.dat", std::vector<uint8_t>(data, data + size));
  vxfuzz::ReadTableFile("/db/f.dat", 64);
  vxfuzz::ClearFolder();
  return 0;
}
