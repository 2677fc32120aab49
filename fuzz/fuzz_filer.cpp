// The filer reader (vxllFiler): every value kind, asked for as what the
// next type byte says or, when the input's first byte says so, as another
// kind. Values read back after writing them again must be the same.
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllFiler.h"
#include "vxllStreams.h"

VX_FUZZ_TARGET(filer) {
  vxfuzz::Startup();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  TvxStaticMemoryStream stream(const_cast<uint8_t*>(data + 1), static_cast<int32_t>(size - 1));
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
  std::vector<std::u16string> wides;
  try {
    TvxReader reader(&stream);
    for (int n = 0; n < 4096 && reader.GetPosition() < static_cast<int32_t>(size - 1); ++n) {
      const TvxValueType next = reader.NextValue();
      // With bit 0 of the mode every fourth value is asked for as a 32-bit
      // integer, with bit 1 as a string, whatever it is.
      if ((mode & 1) && n % 4 == 3) {
        ints.push_back(reader.ReadInteger());
        continue;
      }
      if ((mode & 2) && n % 4 == 1) {
        strings.push_back(reader.ReadString());
        continue;
      }
      switch (next) {
        case vaNull: reader.ReadListEnd(); break;
        case vaList: reader.ReadListBegin(); break;
        case vaInt8: case vaInt16: case vaInt32: ints.push_back(reader.ReadInteger()); break;
        case vaInt64: ints.push_back(reader.ReadInt64()); break;
        case vaFalse: case vaTrue: reader.ReadBoolean(); break;
        case vaString: case vaLString: case vaUTF8String: strings.push_back(reader.ReadString()); break;
        case vaWString: wides.push_back(reader.ReadWideString()); break;
        case vaIdent: strings.push_back(reader.ReadIdent()); break;
        case vaExtended: reader.ReadFloat(); break;
        case vaSingle: reader.ReadSingle(); break;
        case vaCurrency: reader.ReadCurrency(); break;
        case vaDate: reader.ReadDate(); break;
        case vaBinary: reader.ReadBinary(); break;
        default: reader.ReadValue(); break;
      }
    }
  } catch (const EvxBaseException&) {
  }

  // What was read writes and reads back unchanged.
  TvxMemoryStream copy;
  {
    TvxWriter writer(&copy);
    for (int64_t v : ints) writer.WriteInteger(v);
    for (const std::string& s : strings) writer.WriteString(s);
    for (const std::u16string& s : wides) writer.WriteWideString(s);
  }
  copy.SetPosition(0);
  TvxReader again(&copy);
  for (int64_t v : ints) VX_FUZZ_CHECK(again.ReadInt64() == v);
  for (const std::string& s : strings) VX_FUZZ_CHECK(again.ReadString() == s);
  for (const std::u16string& s : wides) VX_FUZZ_CHECK(again.ReadWideString() == s);
  return 0;
}
