// Journals: recovery of a folder holding one journal whose bytes are the
// input, next to the table file "/db/t.dat" it names. Recovery applies a
// journal or refuses it with an engine error; the table file it wrote to
// then opens and reads (or refuses with an engine error).
#include "vxFuzz.h"
#include "vxseJournalEngine.h"

VX_FUZZ_TARGET(journal) {
  vxfuzz::Startup();
  static const std::vector<uint8_t>* table = new std::vector<uint8_t>(vxfuzz::MakeTableFile(3));
  vxfuzz::ClearFolder();
  vxfuzz::PutFile("/db/t.dat", *table);
  vxfuzz::PutFile("/db/1.v$2", std::vector<uint8_t>(data, data + size));
  const TvxJournalEngineClass& recoverer =
      size > 0 && (data[size - 1] & 1) ? vx1xCommitJournalEngineClass() : vx1xRollbackJournalEngineClass();
  try {
    recoverer.RecoverJournalFiles("db", "/db");
  } catch (const EvxBaseException&) {
  } catch (const EvxSilentAbort&) {
  }
  vxfuzz::ReadTableFile("/db/t.dat", 8);
  vxfuzz::ClearFolder();
  return 0;
}
