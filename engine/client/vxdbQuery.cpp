// The statement dataset (TvxStatementDataSet), its master link and the query dataset.
#include "vxdbQuery.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstring>

#include "vxllBytes.h"
#include "vxllStartup.h"
#include "vxllWideStrings.h"
#include "vxsdNativeVariantConverter.h"

namespace {

constexpr int32_t kReplyDamaged = 9217, kQueryInvalidParameter = 9986;
// Sessions declared with this client version or a later one receive the
// result cursor's index number in the reply.
constexpr int32_t kIndexNumberVersion = 20000;
constexpr const char* kMsgNoStatement = "No SQL statement specified";
constexpr const char* kMsgPrepare = "Query preparation failed: %s%s";
constexpr const char* kMsgSetParams = "Query set parameters failed: %s%s";
constexpr const char* kMsgGetParams = "Query get parameters failed: %s%s";
constexpr const char* kMsgExecute = "Query execution failed: %s%s";
constexpr const char* kMsgCircularLink = "Circular data link with data source [%s]";

// Reads a reply inside its size (Q1).
class TReplyReader {
 public:
  TReplyReader(TvxStream* stream, const TvxComponentRoot* owner) : s_(stream), owner_(owner) {}
  void Bytes(void* out, int32_t n) {
    if (n < 0 || s_->GetSize() - s_->GetPosition() < n) throw EvxDatabaseError::CreateCode(owner_, kReplyDamaged);
    s_->ReadBuffer(out, n);
  }
  int32_t I32() {
    int32_t v = 0;
    Bytes(&v, 4);
    return v;
  }
  uint8_t U8() {
    uint8_t v = 0;
    Bytes(&v, 1);
    return v;
  }
  std::string Text() {
    const int32_t n = I32();
    std::string t(static_cast<size_t>(n > 0 && n <= s_->GetSize() - s_->GetPosition() ? n : 0), '\0');
    if (n > 0) Bytes(t.data(), n);
    return t;
  }

 private:
  TvxStream* s_;
  const TvxComponentRoot* owner_;
};

// A comma text: items separated by commas, an item in double quotes may
// hold commas and doubled quotes.
std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    std::string item;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        item += text[i];
      }
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      const size_t end = text.find(',', i);
      item = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? text.size() : end;
    }
    out.push_back(item);
    if (i >= text.size()) break;
    ++i;
  }
  return out;
}

bool IsDelimiter(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case u'\r': case u' ': case u'(': case u')': case u'*': case u'+': case u',':
    case u'-': case u'/': case u';': case u'<': case u'=': case u'>': return true;
    default: return false;
  }
}

}  // namespace

// =============================================================================================
// Parameter parsing (Q2)
// =============================================================================================
std::u16string vxdbParseSQL(const std::u16string& text, TParams* params) {
  std::u16string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  auto at = [&](size_t k) -> char16_t { return k < n ? text[k] : u'\0'; };
  while (i < n && text[i] != u'\0') {
    const char16_t c = text[i];
    if (c == u'\'' || c == u'"') {
      // A quoted section: only the same quote closes it; doubled, it
      // stands for itself.
      out += c;
      ++i;
      while (i < n && text[i] != u'\0') {
        const char16_t d = text[i++];
        out += d;
        if (d != c) continue;
        if (at(i) == c) {
          out += c;
          ++i;
          continue;
        }
        break;
      }
      continue;
    }
    if (c == u'/' && at(i + 1) == u'*') {
      int depth = 0;
      while (i < n && text[i] != u'\0') {
        if (text[i] == u'/' && at(i + 1) == u'*') {
          ++depth;
          out += u"/*";
          i += 2;
        } else if (text[i] == u'*' && at(i + 1) == u'/') {
          --depth;
          out += u"*/";
          i += 2;
          if (depth == 0) break;
        } else {
          out += text[i++];
        }
      }
      continue;
    }
    if ((c == u'-' && at(i + 1) == u'-') || (c == u'/' && at(i + 1) == u'/')) {
      while (i < n && text[i] != u'\0' && text[i] != u'\r' && text[i] != u'\n') out += text[i++];
      continue;
    }
    if (c == u':') {
      if (at(i + 1) == u':') {
        out += u"::";
        i += 2;
        continue;
      }
      std::u16string name;
      size_t next = i + 1;
      if (at(next) == u'"') {
        ++next;
        while (next < n && text[next] != u'"' && text[next] != u'\0') name += text[next++];
        if (at(next) == u'"') ++next;
      } else {
        while (next < n && text[next] != u'\0' && !IsDelimiter(text[next])) name += text[next++];
      }
      if (name.empty() && at(i + 1) != u'"') {
        out += c;  // a colon alone is no marker
        ++i;
        continue;
      }
      if (params) params->CreateParam(ftUnknown, vxWideStringToString(name, 0), ptUnknown);
      out += u'?';
      i = next;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// =============================================================================================
// TvxStatementDataSetDataLink
// =============================================================================================
TDataSet* TvxStatementDataSetDataLink::GetDetailDataSet() { return dataSet_; }
void TvxStatementDataSetDataLink::ActiveChanged() {
  if (dataSet_->GetActive()) dataSet_->sdsRefreshFromMaster();
}
void TvxStatementDataSetDataLink::CheckBrowseMode() {
  if (dataSet_->GetActive()) dataSet_->CheckBrowseMode();
}
void TvxStatementDataSetDataLink::RecordChanged(TField* field) {
  if (!field && dataSet_->GetActive()) dataSet_->sdsRefreshFromMaster();
}

// =============================================================================================
// TvxStatementDataSet
// =============================================================================================
TvxStatementDataSet::TvxStatementDataSet(TvxComponentRoot* owner) : TvxDataset(owner), link_(this) {}

TvxStatementDataSet::~TvxStatementDataSet() {
  Destroying();
  dsCloseForGood();
  UnPrepare();
  link_.SetDataSource(nullptr);
}

void TvxStatementDataSet::SetDataSource(TDataSource* source) {
  if (source && source->IsLinkedTo(this))
    throw EvxDatabaseError::CreateMsgFmt(this, kMsgCircularLink, source->GetName().c_str());
  link_.SetDataSource(source);
}

void TvxStatementDataSet::SetRequestLive(bool value) {
  if (value == requestLive_) return;
  CheckInactive();
  requestLive_ = value;
}

bool TvxStatementDataSet::GetCanModify() {
  TvxDatabase* db = GetCursorHandle()->GetDatabase();
  return GetActive() && live_ && !ReadOnly && !(db && db->GetReadOnly());
}

void TvxStatementDataSet::Prepare() {
  if (statement_) return;
  GetDatabase();
  GetCursorHandle()->Open();
  rowsAffected_ = -1;
  rowsRead_ = 0;
  live_ = false;
  std::u16string text;
  TvxPrepareMode mode = TvxPrepareMode::Sql;
  sdsGetStatementText(text, mode);
  if (text.empty()) dsRaiseMsg(kMsgNoStatement);
  TvxAbstractDatabase* db = GetCursorHandle()->GetDatabase()->GetServerDatabase();
  dsCheck(db->StatementAlloc(statement_, static_cast<uint32_t>(dsGetEffectiveTimeout())));
  try {
    TvxMemoryStream reply;
    sdsCheckStage(statement_->Prepare(mode, text, &reply), kMsgPrepare, &reply);
  } catch (...) {
    UnPrepare();
    throw;
  }
}

void TvxStatementDataSet::UnPrepare() {
  TvxAbstractServerObject::Free(statement_);
  statement_ = nullptr;
  TvxCursor* h = GetCursorHandle();
  if (!GetActive() && h && h->GetState() != vxsInactive && h->GetTransition() == vxstNone) {
    try {
      h->Close();
    } catch (...) {
    }
  }
}

void TvxStatementDataSet::ExecSQL() {
  CheckInactive();
  dsOpenCursorID();
  if (cursor_) dsCloseCursorID();
}

void TvxStatementDataSet::dsCheckInactiveFromCursor() {
  TvxDataset::dsCheckInactiveFromCursor();
  UnPrepare();
}

void TvxStatementDataSet::dsShutdownFromCursor() {
  TvxDataset::dsShutdownFromCursor();
  if (!preparedBeforeOpen_) UnPrepare();
}

void TvxStatementDataSet::PSSetParams(TParams* params) {
  if (params && params->Count() > 0) params_.Assign(*params);
  Close();
  PSReset();
}

// ---- "ParamData" (Q5) ------------------------------------------------------------------------
namespace {

constexpr const char* kParamTypeNames[] = {"ptUnknown", "ptInput", "ptOutput", "ptInputOutput", "ptResult"};
constexpr int kParamTypeCount = static_cast<int>(std::size(kParamTypeNames));

[[noreturn]] void BadParamData() { throw EvxReadError::CreateCode(vxec::IncompatibleStream); }

void WriteVariant(TvxWriter& w, const TvxVariant& v) {
  switch (v.VarType()) {
    case vxvtNull: w.WriteValue(vaNull); break;
    case vxvtSmallint: case vxvtInteger: case vxvtShortInt: case vxvtByte: case vxvtWord:
      w.WriteInteger(v.AsInteger());
      break;
    case vxvtLongWord: case vxvtInt64: w.WriteInteger(v.AsInt64()); break;
    case vxvtSingle: case vxvtDouble: w.WriteFloat(v.AsDouble()); break;
    case vxvtCurrency: w.WriteCurrency(v.AsCurrency()); break;
    case vxvtDate: w.WriteDate(v.AsDateTime()); break;
    case vxvtBoolean: w.WriteBoolean(v.AsBoolean()); break;
    case vxvtOleStr: w.WriteWideString(v.AsOleStr()); break;
    case vxvtByteArray: {
      const std::vector<uint8_t>& bytes = v.RawBytes();
      w.WriteBinary(bytes.data(), static_cast<int32_t>(bytes.size()));
      break;
    }
    default: w.WriteString(v.AsString()); break;
  }
}

TvxVariant ReadVariant(TvxReader& r) {
  switch (r.NextValue()) {
    case vaNull: r.ReadValue(); return TvxVariant::Null();
    case vaNil: r.ReadValue(); return TvxVariant();
    case vaInt8: case vaInt16: case vaInt32: return TvxVariant(r.ReadInteger());
    case vaInt64: return TvxVariant(r.ReadInt64());
    case vaExtended: return TvxVariant(r.ReadFloat());
    case vaSingle: return TvxVariant::Single(r.ReadSingle());
    case vaCurrency: return TvxVariant::Currency(r.ReadCurrency());
    case vaDate: return TvxVariant::Date(r.ReadDate());
    case vaFalse: case vaTrue: return TvxVariant(r.ReadBoolean());
    case vaString: case vaLString: return TvxVariant::AnsiString(r.ReadString());
    case vaWString: case vaUTF8String: return TvxVariant(r.ReadWideString());
    case vaBinary: return TvxVariant::ByteArray(r.ReadBinary(), 0);  // as parameters hold bytes
    default: BadParamData();
  }
}

}  // namespace

bool TvxStatementDataSet::sdsParamDataStored(const TvxStatementDataSet* ancestor) const {
  return ancestor ? !params_.IsEqual(ancestor->params_) : params_.Count() > 0;
}

void TvxStatementDataSet::sdsWriteParamData(TvxWriter& writer) const {
  writer.WriteValue(vaCollection);
  for (int i = 0; i < params_.Count(); ++i) {
    const TParam* p = params_.Items(i);
    writer.WriteListBegin();
    writer.WriteString("DataType");
    writer.WriteIdent(vxdfFieldTypeName(p->DataType));
    writer.WriteString("Name");
    writer.WriteString(p->Name);
    writer.WriteString("ParamType");
    writer.WriteIdent(kParamTypeNames[p->ParamType < kParamTypeCount ? p->ParamType : 0]);
    if (!p->GetValue().IsEmpty()) {
      writer.WriteString("Value");
      WriteVariant(writer, p->GetValue());
    }
    writer.WriteListEnd();
  }
  writer.WriteListEnd();
}

void TvxStatementDataSet::sdsReadParamData(TvxReader& reader) {
  TParams read;
  if (reader.ReadValue() != vaCollection) BadParamData();
  while (!reader.EndOfList()) {
    reader.ReadListBegin();
    std::string name;
    TFieldType dataType = ftUnknown;
    TParamType paramType = ptUnknown;
    TvxVariant value;
    while (!reader.EndOfList()) {
      const std::string property = reader.ReadString();
      if (property == "DataType") {
        const std::string ident = reader.ReadIdent();
        int t = 0;
        while (t < vxdfFieldTypeCount && ident != vxdfFieldTypeName(static_cast<TFieldType>(t))) ++t;
        if (t == vxdfFieldTypeCount) BadParamData();
        dataType = static_cast<TFieldType>(t);
      } else if (property == "Name") {
        name = reader.ReadString();
      } else if (property == "ParamType") {
        const std::string ident = reader.ReadIdent();
        int t = 0;
        while (t < kParamTypeCount && ident != kParamTypeNames[t]) ++t;
        if (t == kParamTypeCount) BadParamData();
        paramType = static_cast<TParamType>(t);
      } else if (property == "Value") {
        value = ReadVariant(reader);
      } else {
        BadParamData();
      }
    }
    reader.ReadListEnd();
    TParam* p = read.CreateParam(dataType, name, paramType);
    if (!value.IsEmpty()) p->SetValue(value);
  }
  reader.ReadListEnd();
  params_.Assign(read);  // Q5: whole
}

void TvxStatementDataSet::sdsCheckStage(int32_t code, const char* format, TvxStream* stream) {
  if (code == 0) return;
  std::string text;
  if (stream && stream->GetSize() >= 4) {
    stream->SetPosition(0);
    int32_t length = 0;
    stream->ReadBuffer(&length, 4);
    if (length > 0 && length <= stream->GetSize() - 4) {
      text.resize(static_cast<size_t>(length));
      stream->ReadBuffer(text.data(), length);
    }
  }
  if (text.empty()) dsRaise(code);
  throw EvxDatabaseError::CreateCodeFmt(this, code, format, "\r\n", text.c_str());
}

namespace {

// The framework types the field converters do not map, as the mapped type
// of the same kind a parameter's value is sent as: without this a time
// stamp went out as a 32-bit integer and wide memo text failed to convert.
TFieldType ParamFamilyType(TFieldType type) {
  switch (type) {
    case ftFixedWideChar: return ftWideString;
    case ftWideMemo: return ftWideMemo;  // sent as wide memo text, below
    case ftTimeStamp:
    case ftOraTimeStamp: return ftDateTime;
    case ftFMTBcd: return ftBCD;
    case ftVarBytes: return ftBytes;
    case ftOraBlob: return ftBlob;
    case ftOraClob: return ftMemo;
    default: return type;
  }
}

}  // namespace

void TvxStatementDataSet::sdsBuildParamList() {
  paramList_.clear();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam* p = params_.Items(i);
    TvxSqlParam e;
    e.Name = p->Name;
    e.ParamType = p->ParamType;
    if (p->ParamType >= ptOutput) hasOutput_ = true;
    const TFieldType family = ParamFamilyType(p->DataType);
    int32_t size;
    switch (family) {
      case ftWideString: size = p->IsNull() ? 0 : static_cast<int32_t>(p->GetValue().AsOleStr().size()); break;
      case ftLargeint: size = 8; break;
      case ftGuid: size = 16; break;
      default: size = p->GetDataSize(); break;
    }
    int32_t length = 0;
    TvxFieldType type = family == ftWideMemo ? vxtBlobWideMemo : vxtInt32;
    TvxBasePlatformFieldMapper::GetEngineTypeFor(family, size, length, type);
    e.DataType = type;
    if (!p->IsNull()) {
      const TvxVariant& v = p->GetValue();
      if (type == vxtBlob || type == vxtBlobGraphic) {
        if (v.IsByteArray()) {
          e.Value = v.RawBytes();
        } else {
          e.Value.resize(static_cast<size_t>(std::max(p->GetDataSize(), 0)));
          if (!e.Value.empty()) p->GetData(e.Value.data());
        }
      } else if (type == vxtBCD) {
        vxVariantToBytes(type, 65001, e.Value, v, 4, 16);
      } else {
        vxVariantToBytes(type, 65001, e.Value, v, 0, 0);
      }
    }
    paramList_.push_back(std::move(e));
  }
}

void TvxStatementDataSet::sdsCopyOutParams() {
  // Q3: the engine's list must describe the same parameters.
  if (static_cast<int>(paramList_.size()) != params_.Count()) dsRaise(kQueryInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i)
    if (paramList_[static_cast<size_t>(i)].ParamType != params_.Items(i)->ParamType) dsRaise(kQueryInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i) {
    TParam* p = params_.Items(i);
    const TvxSqlParam& e = paramList_[static_cast<size_t>(i)];
    if (e.ParamType < ptOutput) continue;
    if (e.Value.empty()) {
      p->Clear();
      continue;
    }
    // The engine's value may be shorter than its type's native form: it is
    // read from a zero-padded copy, never past its bytes (Q3).
    std::vector<uint8_t> value(e.Value.size() + 64, 0);
    std::memcpy(value.data(), e.Value.data(), e.Value.size());
    TvxVariant v;
    vxFieldToVariant(e.DataType, 65001, static_cast<int>(e.Value.size()), value.data(), 0, v);
    p->SetValue(v);
  }
}

void TvxStatementDataSet::sdsAssignMasterParams() {
  TDataSet* master = link_.GetDataSet();
  if (!link_.GetActive() || !master) return;
  master->FieldDefs().Update();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam* p = params_.Items(i);
    if (p->Bound) continue;
    p->AssignField(master->FieldByName(p->Name));
    p->Bound = false;
  }
}

void TvxStatementDataSet::sdsRefreshFromMaster() {
  if (!GetActive()) return;
  DisableControls();
  try {
    if (link_.GetActive() && link_.GetDataSet()->GetState() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

int32_t TvxStatementDataSet::sdsClientVersion() {
  TvxDatabase* db = GetCursorHandle()->GetDatabase();
  TvxAbstractDatabase* server = db ? db->GetServerDatabase() : nullptr;
  TvxAbstractSession* session = server ? server->GetSession() : nullptr;
  return session ? session->GetClientVersion() : vxEngineVersion;
}

void TvxStatementDataSet::sdsReadReply(TvxStream* reply, bool withCursor) {
  // Q4: the items in the order the engine writes them.
  TReplyReader r(reply, this);
  if (withCursor) {
    const bool live = r.U8() != 0;
    live_ = live && requestLive_;
    if (sdsClientVersion() >= kIndexNumberVersion) r.I32();  // the cursor's index: the cursor knows it itself
    rowsRead_ = 0;  // not part of a reply with a result cursor
  } else {
    rowsRead_ = r.I32();
  }
  rowsAffected_ = r.I32();
  const int32_t lines = r.I32();
  if (lines < 0 || lines > (reply->GetSize() - reply->GetPosition()) / 4) dsRaise(kReplyDamaged);
  for (int32_t i = 0; i < lines; ++i) sqlLog_.push_back(r.Text());
}

void TvxStatementDataSet::dsOpenCursorID() {
  paramList_.clear();
  hasOutput_ = false;
  preparedBeforeOpen_ = statement_ != nullptr;
  try {
    sdsAssignMasterParams();
    if (params_.Count() > 0) {
      sdsBuildParamList();
      if (statement_) {
        // The statement interface's SetParams has no reply stream: the
        // engine leaves its text as the thread's pending error.
        TvxMemoryStream setReply;
        const int32_t code = statement_->SetParams(paramList_.data(), static_cast<int32_t>(paramList_.size()));
        if (code != 0) {
          const auto pending = EvxBaseException::GetPendingError();
          if (pending.first == code && !pending.second.empty()) {
            const auto length = static_cast<int32_t>(pending.second.size());
            uint8_t head[4];
            vxll::PutU32(head, static_cast<uint32_t>(length));
            setReply.WriteBuffer(head, 4);
            setReply.WriteBuffer(pending.second.data(), length);
          }
        }
        sdsCheckStage(code, kMsgSetParams, &setReply);
      }
    }
    const TvxServerOpenMode openMode = requestLive_ ? TvxServerOpenMode::ReadWrite : TvxServerOpenMode::ReadOnly;
    TvxMemoryStream reply, outParams, prepareReply, setParamsReply;
    sqlLog_.clear();
    TvxAbstractCursor* cursor = nullptr;
    int32_t r;
    if (statement_) {
      r = statement_->Execute(cursor, openMode, &reply);
    } else {
      std::u16string text;
      TvxPrepareMode mode = TvxPrepareMode::Sql;
      sdsGetStatementText(text, mode);
      if (text.empty()) dsRaiseMsg(kMsgNoStatement);
      GetDatabase();
      GetCursorHandle()->Open();
      rowsAffected_ = -1;
      rowsRead_ = 0;
      live_ = false;
      uint8_t stage = 0;
      r = GetCursorHandle()->GetDatabase()->GetServerDatabase()->ExecDirect(
          static_cast<uint32_t>(dsGetEffectiveTimeout()), mode, text, &prepareReply, paramList_, &setParamsReply,
          cursor, openMode, &reply, hasOutput_ ? &outParams : nullptr, stage);
      if (r != 0) {
        if (cursor) TvxAbstractServerObject::Free(cursor);
        cursor = nullptr;
        switch (stage) {
          case 1: sdsCheckStage(r, kMsgPrepare, &prepareReply); break;
          case 2: sdsCheckStage(r, kMsgSetParams, &setParamsReply); break;
          case 4: sdsCheckStage(r, kMsgGetParams, &outParams); break;
          case 3: break;
          default: dsRaise(r);
        }
      }
    }
    if (r != 0) {
      if (cursor) TvxAbstractServerObject::Free(cursor);
      sdsCheckStage(r, kMsgExecute, &reply);
    }
    live_ = false;
    dsTakeCursor(cursor);
    if (!cursor) hasRecRev_ = false;
    sdsReadReply(&reply, cursor != nullptr);
    if (hasOutput_) {
      if (statement_) {
        outParams.SetSize(0);
        sdsCheckStage(statement_->GetParams(paramList_, &outParams), kMsgGetParams, &outParams);
      }
      sdsCopyOutParams();
    }
  } catch (EvxBaseException& e) {
    if (sqlLog_.empty()) {
      const std::string log = e.Properties().Value("SqlLog");
      if (!log.empty()) {
        for (std::string& line : SplitCommaText(log)) sqlLog_.push_back(std::move(line));
      }
    }
    if (cursor_) dsCloseCursorID();
    throw;
  }
}

// =============================================================================================
// TvxQuery
// =============================================================================================
TvxQuery::TvxQuery(TvxComponentRoot* owner) : TvxStatementDataSet(owner) {}

TvxQuery::~TvxQuery() {
  Destroying();
  dsCloseForGood();
}

void TvxQuery::SetSQL(const std::string& text) {
  if (text == sql_) return;
  Close();
  UnPrepare();
  sql_ = text;
  qrSQLChanged();
}

void TvxQuery::qrSQLChanged() {
  Close();
  UnPrepare();
  const std::u16string wide = vxStringToWideString(sql_, 0);
  if (ParamCheck) {
    TParams fresh;
    text_ = vxdbParseSQL(wide, &fresh);
    fresh.AssignValues(Params());
    Params().Clear();
    Params().Assign(fresh);
  } else {
    text_ = wide.substr(0, wide.find(u'\0'));
  }
  DataEvent(dePropertyChange, 0);
}

std::string TvxQuery::PSGetTableName() {
  // The first name after FROM.
  std::string upper = sql_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t at = upper.find("FROM");
  if (at == std::string::npos) return {};
  at = sql_.find_first_not_of(" \t\r\n", at + 4);
  if (at == std::string::npos) return {};
  const size_t end = sql_.find_first_of(" \t\r\n,;()", at);
  return sql_.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool WordAt(const std::string& upper, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  if (upper.compare(at, n, word) != 0) return false;
  if (at > 0 && IsNameChar(upper[at - 1])) return false;
  return at + n >= upper.size() || !IsNameChar(upper[at + n]);
}

// Where the outermost last ORDER BY of a statement text ends (after "BY"),
// or npos; quoted texts, comments and parenthesised parts are skipped.
size_t FindOrderBy(const std::string& sql) {
  std::string upper = sql;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t found = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < upper.size(); ++i) {
    const char c = upper[i];
    if (c == '\'' || c == '"') {
      const size_t end = upper.find(c, i + 1);
      if (end == std::string::npos) break;
      i = end;
    } else if (c == '-' && i + 1 < upper.size() && upper[i + 1] == '-') {
      i = upper.find_first_of("\r\n", i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < upper.size() && upper[i + 1] == '*') {
      i = upper.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0 && WordAt(upper, i, "ORDER")) {
      size_t j = upper.find_first_not_of(" \t\r\n", i + 5);
      if (j != std::string::npos && WordAt(upper, j, "BY")) {
        found = j + 2;
        i = j + 1;
      }
    }
  }
  return found;
}

}  // namespace

std::unique_ptr<TIndexDef> TvxQuery::PSGetDefaultOrder() {
  if (auto framework = TvxStatementDataSet::PSGetDefaultOrder()) return framework;
  size_t i = FindOrderBy(sql_);
  if (i == std::string::npos) return nullptr;
  auto def = std::make_unique<TIndexDef>();
  def->Name = "DEFAULT_ORDER";
  auto skipBlanks = [&] { i = std::min(sql_.find_first_not_of(" \t\r\n", i), sql_.size()); };
  for (;;) {
    // A field name, qualified or not; the last part names the field.
    std::string name;
    for (;;) {
      skipBlanks();
      if (i < sql_.size() && sql_[i] == '"') {
        const size_t end = sql_.find('"', i + 1);
        if (end == std::string::npos) return nullptr;
        name = sql_.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        const size_t start = i;
        while (i < sql_.size() && IsNameChar(sql_[i])) ++i;
        name = sql_.substr(start, i - start);
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return nullptr;
      }
      if (i < sql_.size() && sql_[i] == '.') {
        ++i;
        continue;
      }
      break;
    }
    if (name.empty()) return nullptr;
    skipBlanks();
    bool descending = false;
    std::string word;
    for (size_t k = i; k < sql_.size() && IsNameChar(sql_[k]); ++k)
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql_[k])));
    if (word == "ASC" || word == "DESC") {
      descending = word == "DESC";
      i += word.size();
      skipBlanks();
    }
    def->Fields += (def->Fields.empty() ? "" : ";") + name;
    if (descending) def->DescFields += (def->DescFields.empty() ? "" : ";") + name;
    if (i < sql_.size() && sql_[i] == ',') {
      ++i;
      continue;
    }
    if (i >= sql_.size() || sql_[i] == ';') return def;
    return nullptr;  // an expression, a collation or a clause after the order
  }
}

// ---- provider statement execution of every dataset ------------------------------------------
int32_t TvxDataset::PSExecuteStatement(const std::string& sql, TParams* params, TDataSet** resultSet) {
  if (resultSet) *resultSet = nullptr;
  auto* q = new TvxQuery(nullptr);
  try {
    q->dsSetDataBase(GetDatabase());
    // "?" markers become ":P1", ":P2", ... in order; a "?" inside a string
    // literal or a quoted name stays what it is.
    std::string text;
    int n = 0;
    char quote = 0;
    for (char c : sql) {
      if (quote) {
        if (c == quote) quote = 0;  // a doubled quote closes and reopens
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '?') {
        text += ":P" + std::to_string(++n);
        continue;
      }
      text += c;
    }
    q->SetSQL(text);
    if (params) q->Params().AssignValues(*params);
    for (int i = 0; params && i < params->Count() && i < q->Params().Count(); ++i)
      q->Params().Items(i)->Assign(*params->Items(i)), q->Params().Items(i)->Name = "P" + std::to_string(i + 1);
    q->Open();
    const int32_t rows = q->RowsAffected();
    if (resultSet) {
      *resultSet = q;
      return rows;
    }
    q->Free();
    return rows;
  } catch (...) {
    q->Free();
    throw;
  }
}
