// The data dictionary as the storage engine uses it: it knows the usable
// block size of the table file, checks every storage sub-engine it names and
// is read from and written to the table's "DICT" stream.
#pragma once
#include <cstdint>
#include <string>

#include "vxsdDataDictionary.h"
#include "vxsrSubEngineBase.h"

VX_DECLARE_EXCEPTION(EvxServerDataDictException, EvxDataDictionaryException);

class TvxBaseStreamEngine;

class TvxServerDataDict : public TvxDataDictionary {
  VX_CLASS_INFO(TvxServerDataDict, TvxDataDictionary)
  VX_ITEM_EXCEPTION(EvxServerDataDictException)
 public:
  TvxServerDataDict();

  // The dictionary's own check (with `upgrade` first raising the layout),
  // then the header format's check of the header signature, then every
  // registered sub-engine kind's CheckDictionary (nested tables included).
  // (The item-level CheckValid() stays the dictionary's own check, which
  // Upgrade runs.)
  using TvxDataDictionary::CheckValid;
  void CheckValid(bool upgrade);
  // The block size of `code` less the encryption engine's per-block
  // overhead (when the dictionary names one) and the header format's trailer.
  int32_t BlockSizeFromCode(uint8_t code) const override;
  // Clears the read-only flag (caches deactivated) / sets it again.
  void sddBeginChange();
  void sddEndChange();
  // How many changes began (sddBeginChange): an owner that noted it tells
  // whether the dictionary is still as it was then.
  uint64_t sddGetChangeCount() const { return changes_; }
  // A number no other dictionary of the process had or will have: with the
  // change count it tells an owner that kept neither pointer nor reference
  // whether the dictionary it sees now is the one it saw (a dictionary made
  // anew at the same address has another serial).
  uint64_t sddGetSerial() const { return serial_; }
  // Reads the "DICT" stream (9992 "The data dictionary is missing (%s)"
  // when there is none), with the file's base name; takes the file's header
  // signature and becomes read-only.
  void sddReadFromStreamEngine(TvxBaseStreamEngine* engine, TvxBaseTransaction* transaction);
  // CheckValid, the file's base name, the dictionary stream for the engine's
  // own version stored as "DICT"; then read-only.
  void sddWriteToStreamEngine(TvxBaseStreamEngine* engine, TvxBaseTransaction* transaction);

 private:
  uint64_t changes_ = 0;
  uint64_t serial_;
};

// The base name of a table file: without folder and extension.
std::string vxTableBaseName(const std::string& fileName);

void vxsrDataDictionaryInit();
void vxsrDataDictionaryFini();
