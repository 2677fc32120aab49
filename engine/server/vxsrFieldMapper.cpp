// The BLOB converters of the converter matrix.
#include "vxsrFieldMapper.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdFieldMapperImpl.h"
#include "vxsrServerBaseCursor.h"

namespace {

using F = TvxBlobMapperFacts;
constexpr int32_t kNoFit = vxec::InvalidFieldTransformation;

const F& Facts(const void* d) { return *static_cast<const F*>(d); }
uint64_t Number(const void* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void SetNumber(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

bool IsBlob(TvxFieldType t) { return t == vxtBlob || t == vxtBlobMemo || t == vxtBlobGraphic || t == vxtBlobWideMemo; }
bool IsServed(TvxFieldType t) {
  return IsBlob(t) || t == vxtShortString || t == vxtNullString || t == vxtWideString;
}

// Reading a source BLOB: 0 with its bytes (at most `limit`), the empty
// result when there is nothing, else the cursor's code.
int32_t ReadBlob(const F& f, const void* source, std::string& bytes, uint32_t limit = UINT32_MAX) {
  const uint64_t n = Number(source);
  if (n == 0) return f.EmptyResult;
  uint32_t length = 0;
  if (int32_t r = f.Source->sbcBlobGetLength(f.SourceField, length, n, false)) return r;
  if (length == 0) return f.EmptyResult;
  length = std::min(length, limit);
  TvxMemoryStream stream;
  if (int32_t r = f.Source->sbcBlobRead(f.SourceField, 0, n, length, &stream, false)) return r;
  bytes.assign(reinterpret_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize()));
  return 0;
}

// Writing a target BLOB (B1, B2).
int32_t WriteBlob(const F& f, void* target, const void* data, size_t count) {
  SetNumber(target, 0);
  if (count == 0) return f.EmptyResult;
  uint64_t n = 0;
  int32_t r = f.Target->sbcBlobCreate(f.TargetField, n);
  if (r != 0) return r;
  r = f.Target->sbcBlobWrite(f.TargetField, 0, n, static_cast<uint32_t>(count), data);
  if (r == 0) {
    SetNumber(target, n);
    return 0;
  }
  // B2: the new BLOB goes; the write's failure is the answer.
  f.Target->sbcBlobDelete(f.TargetField, n);
  SetNumber(target, 0);
  return r;
}
int32_t WriteBlob(const F& f, void* target, const std::u16string& units) {
  return WriteBlob(f, target, units.data(), units.size() * 2);
}

// ---- BLOB to BLOB ----

int32_t BlobCopy(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  const uint64_t n = Number(s);
  SetNumber(t, 0);
  if (n == 0) return f.EmptyResult;
  uint64_t copy = 0;
  const int32_t r = f.Target->sbcBlobCopyFrom(f.Source, f.SourceField, n, f.TargetField, copy, -1);
  if (r == 0) SetNumber(t, copy);
  return r;
}
int32_t MemoRecode(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return SetNumber(t, 0), r;
  const TvxWideString w = vxStringToWideString(bytes, f.SourceCodePage);
  TvxDynByteArray out;
  if (!w.empty()) out = vxWideStringToBytes(w, f.TargetCodePage);
  return WriteBlob(f, t, out.data(), out.size());
}
int32_t MemoToWideMemo(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return SetNumber(t, 0), r;
  return WriteBlob(f, t, vxStringToWideString(bytes, f.SourceCodePage));
}
int32_t WideMemoToMemo(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return SetNumber(t, 0), r;
  std::u16string units(bytes.size() / 2, u'\0');  // an odd last byte is ignored
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  const TvxDynByteArray out = vxWideStringBufferToBytes(units.data(), units.size(), f.TargetCodePage);
  return WriteBlob(f, t, out.data(), out.size());
}

// ---- text into a BLOB ----

template <TvxFieldType Source>
int32_t TextToBlob(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  SetNumber(t, 0);
  if constexpr (Source == vxtWideString) {
    std::u16string w;
    vxfm::WideSource(f.SourceLength, s, w);
    if (w.empty()) return f.EmptyResult;
    if (f.TargetType == vxtBlobMemo) {
      const std::string out = vxWideStringToString(w, f.TargetCodePage);
      return WriteBlob(f, t, out.data(), out.size());
    }
    return WriteBlob(f, t, w);
  } else {
    const std::string_view text = vxfm::AnsiSource(Source, f.SourceLength, s);
    if (text.empty()) return f.EmptyResult;
    if (f.TargetType == vxtBlobWideMemo) return WriteBlob(f, t, vxStringToWideString(text, f.SourceCodePage));
    if (f.TargetType == vxtBlobMemo && f.SourceCodePage != 0 && f.TargetCodePage != 0 &&
        f.SourceCodePage != f.TargetCodePage) {
      const TvxWideString w = vxStringToWideString(text, f.SourceCodePage);
      const TvxDynByteArray out = w.empty() ? TvxDynByteArray{} : vxWideStringToBytes(w, f.TargetCodePage);
      return WriteBlob(f, t, out.data(), out.size());
    }
    return WriteBlob(f, t, text.data(), text.size());
  }
}

// ---- a BLOB into text ----

size_t TrimmedAnsi(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// UTF-16 text into an 8-bit target of the target's code page: cut to the
// capacity under best fit (never inside a character), 10002 when it does
// not fit under a checking action.
int32_t PutUnitsAsAnsi(const F& f, void* t, std::u16string w) {
  const int32_t cap = vxfm::TextCapacity(f.TargetType, f.TargetLength);
  if (f.TargetFixed)
    while (!w.empty() && w.back() == u' ') w.pop_back();
  std::string out = vxWideStringToString(w, f.TargetCodePage);
  if (static_cast<int32_t>(out.size()) > cap) {
    if (!f.BestFit) return kNoFit;
    while (!w.empty() && static_cast<int32_t>(out.size()) > cap) {
      w.pop_back();
      out = vxWideStringToString(w, f.TargetCodePage);
    }
  }
  vxfm::WriteAnsi(f.TargetType, t, out.data(), static_cast<int32_t>(out.size()));
  return 0;
}
int32_t PutUnitsAsWide(const F& f, void* t, std::u16string w) {
  const int32_t cap = vxfm::TextCapacity(vxtWideString, f.TargetLength);
  if (f.TargetFixed)
    while (!w.empty() && w.back() == u' ') w.pop_back();
  if (static_cast<int32_t>(w.size()) > cap) {
    if (!f.BestFit) return kNoFit;
    w.resize(static_cast<size_t>(cap));
  }
  vxfm::WriteWide(t, w.data(), static_cast<int32_t>(w.size()));
  return 0;
}

bool Recodes(const F& f) {
  if (f.SourceCodePage == 0 || f.TargetCodePage == 0) return false;
  if (f.SourceCodePage != f.TargetCodePage) return true;
  vxos::CPINFO info;
  const bool multiByte = vxos::GetCPInfo(f.TargetCodePage, info) && info.MaxCharSize > 1;
  return multiByte && f.TargetLength < 8;
}

template <bool Short>
int32_t BlobToAnsi(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes, Short ? 255u : UINT32_MAX)) return r;
  std::string_view text(bytes);
  if (!Short) text = text.substr(0, std::min(text.size(), text.find('\0')));
  if (Recodes(f)) return PutUnitsAsAnsi(f, t, vxStringToWideString(text, f.SourceCodePage));
  if (f.TargetFixed) text = text.substr(0, TrimmedAnsi(text));
  // B3: the text's own length decides, not the BLOB field's 8 bytes.
  return vxfm::PutText(f.TargetType, f.TargetLength, t, text, !f.BestFit);
}
int32_t BlobToWide(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return r;
  return PutUnitsAsWide(f, t, vxStringToWideString(bytes, f.SourceCodePage));
}
// The BLOB's UTF-16 text up to its first zero unit (an odd last byte forms a
// unit with a zero high byte).
std::u16string WideText(const std::string& bytes) {
  std::u16string w((bytes.size() + 1) / 2, u'\0');
  if (!bytes.empty()) std::memcpy(w.data(), bytes.data(), bytes.size());
  const size_t zero = w.find(u'\0');
  if (zero != std::u16string::npos) w.resize(zero);
  return w;
}
int32_t WideMemoToAnsi(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return r;
  return PutUnitsAsAnsi(f, t, WideText(bytes));
}
int32_t WideMemoToWide(const void* d, const void* s, void* t) {
  const F& f = Facts(d);
  std::string bytes;
  if (int32_t r = ReadBlob(f, s, bytes)) return r;
  return PutUnitsAsWide(f, t, WideText(bytes));
}

// The field's number in its cursor's table, -1 when it has none.
int32_t FieldNumber(TvxServerBaseCursor* cursor, TvxFieldDescriptor* field) {
  TvxBaseTableDescriptor* table = cursor->GetTableDescriptor();
  return table ? table->GetFieldsDescriptor()->GetFieldFromName(field->GetName()) : -1;
}

// The object of class C serving the pair with `proc`, or none (no routine)
// when the types are not the family's or the cursors are not server cursors.
template <class C>
std::unique_ptr<TvxBaseFieldMapper> Make(TvxFieldDescriptor* sourceField, TvxAbstractCursor* sourceCursor,
                                         TvxFieldDescriptor* targetField, TvxAbstractCursor* targetCursor,
                                         const TvxFieldMapperDescriptor* descriptor, TvxFieldMapperMethod& method,
                                         TvxFieldMapperProc proc) {
  method.Clear();
  if (!IsServed(sourceField->GetFieldType()) || !IsServed(targetField->GetFieldType()) || !proc) return nullptr;
  auto* source = dynamic_cast<TvxServerBaseCursor*>(sourceCursor);
  auto* target = dynamic_cast<TvxServerBaseCursor*>(targetCursor);
  if (!source || !target) return nullptr;
  auto object = std::make_unique<C>();
  F& f = object->Facts;
  f.Source = source;
  f.Target = target;
  f.SourceField = FieldNumber(source, sourceField);
  f.TargetField = FieldNumber(target, targetField);
  f.SourceType = sourceField->GetFieldType();
  f.TargetType = targetField->GetFieldType();
  f.SourceLength = sourceField->GetLength();
  f.TargetLength = targetField->GetLength();
  f.TargetFixed = targetField->GetDecimals() > 0;
  f.SourceCodePage = sourceField->GetStorageCodePage();
  f.TargetCodePage = targetField->GetStorageCodePage();
  f.BestFit = vxIsBestFit(descriptor);
  f.EmptyResult = f.BestFit ? 1 : kNoFit;
  method.Code = proc;
  method.Data = &object->Facts;
  return object;
}

TvxFieldMapperProc TextToBlobProc(TvxFieldType source) {
  switch (source) {
    case vxtNullString: return &TextToBlob<vxtNullString>;
    case vxtShortString: return &TextToBlob<vxtShortString>;
    case vxtWideString: return &TextToBlob<vxtWideString>;
    default: return nullptr;
  }
}

template <class C>
void Register(TvxFieldType source, std::initializer_list<TvxFieldType> targets) {
  for (TvxFieldType t : targets) RegisterFieldMapper(vxFieldMapperClassOf<C>(), source, t);
}

}  // namespace

// A BLOB copy between any two BLOB types; the derived classes pick their
// own routines.
std::unique_ptr<TvxBaseFieldMapper> TvxBlobMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor, method,
                             &BlobCopy);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobMemoToBlobMemoMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  const uint16_t s = sourceField->GetStorageCodePage(), t = targetField->GetStorageCodePage();
  return Make<TvxBlobMemoToBlobMemoMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                           method, s != 0 && t != 0 && s != t ? &MemoRecode : &BlobCopy);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobMemoToBlobWideMemoMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobMemoToBlobWideMemoMapper>(sourceField, sourceCursor, targetField, targetCursor,
                                               mapperDescriptor, method, &MemoToWideMemo);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobWideMemoToBlobMemoMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobWideMemoToBlobMemoMapper>(sourceField, sourceCursor, targetField, targetCursor,
                                               mapperDescriptor, method, &WideMemoToMemo);
}
std::unique_ptr<TvxBaseFieldMapper> TvxNullStringToBlobMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxNullStringToBlobMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                         method, TextToBlobProc(sourceField->GetFieldType()));
}
std::unique_ptr<TvxBaseFieldMapper> TvxShortStringToBlobMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxShortStringToBlobMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                          method, TextToBlobProc(sourceField->GetFieldType()));
}
std::unique_ptr<TvxBaseFieldMapper> TvxWideStringToBlobMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxWideStringToBlobMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                         method, TextToBlobProc(sourceField->GetFieldType()));
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobToNullStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobToNullStringMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                         method, &BlobToAnsi<false>);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobToShortStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobToShortStringMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                          method, &BlobToAnsi<true>);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobToWideStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobToWideStringMapper>(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                                         method, &BlobToWide);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobWideMemoToAnsiStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobWideMemoToAnsiStringMapper>(sourceField, sourceCursor, targetField, targetCursor,
                                                 mapperDescriptor, method, &WideMemoToAnsi);
}
std::unique_ptr<TvxBaseFieldMapper> TvxBlobWideMemoToWideStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return Make<TvxBlobWideMemoToWideStringMapper>(sourceField, sourceCursor, targetField, targetCursor,
                                                 mapperDescriptor, method, &WideMemoToWide);
}

void vxsrFieldMapperInit() {
  for (TvxFieldType s : {vxtBlob, vxtBlobGraphic}) {
    Register<TvxBlobMapper>(s, {vxtBlob, vxtBlobMemo, vxtBlobGraphic, vxtBlobWideMemo});
    Register<TvxBlobToNullStringMapper>(s, {vxtNullString});
    Register<TvxBlobToShortStringMapper>(s, {vxtShortString});
    Register<TvxBlobToWideStringMapper>(s, {vxtWideString});
  }
  Register<TvxBlobMapper>(vxtBlobMemo, {vxtBlob, vxtBlobGraphic});
  Register<TvxBlobMemoToBlobMemoMapper>(vxtBlobMemo, {vxtBlobMemo});
  Register<TvxBlobMemoToBlobWideMemoMapper>(vxtBlobMemo, {vxtBlobWideMemo});
  Register<TvxBlobToNullStringMapper>(vxtBlobMemo, {vxtNullString});
  Register<TvxBlobToShortStringMapper>(vxtBlobMemo, {vxtShortString});
  Register<TvxBlobToWideStringMapper>(vxtBlobMemo, {vxtWideString});
  Register<TvxBlobMapper>(vxtBlobWideMemo, {vxtBlob, vxtBlobGraphic, vxtBlobWideMemo});
  Register<TvxBlobWideMemoToBlobMemoMapper>(vxtBlobWideMemo, {vxtBlobMemo});
  Register<TvxBlobWideMemoToAnsiStringMapper>(vxtBlobWideMemo, {vxtShortString, vxtNullString});
  Register<TvxBlobWideMemoToWideStringMapper>(vxtBlobWideMemo, {vxtWideString});
  const std::initializer_list<TvxFieldType> blobs = {vxtBlob, vxtBlobMemo, vxtBlobGraphic, vxtBlobWideMemo};
  Register<TvxShortStringToBlobMapper>(vxtShortString, blobs);
  Register<TvxNullStringToBlobMapper>(vxtNullString, blobs);
  Register<TvxWideStringToBlobMapper>(vxtWideString, blobs);
}

void vxsrFieldMapperFini() {}
