// The SQL filter and CHECK statements, their installation in the
// dictionary's class references, and the node base's condition parser.
#include "vxsqlEngineFilter.h"

#include "vxSQLParse.h"
#include "vxSQLParserBase.h"
#include "vxllComponents.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlEngine.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"

namespace {

const char16_t kPrefix[] = u"SELECT * FROM x WHERE ";

double FilterNow() { return TvxStateComponent::vxNowHook(); }

// The SQL proxy of the cursor's database when it is a local server database
// (with the settings of that engine's SQL engine), else nil.
TvxSqlDatabaseProxy* ProxyOf(TvxAbstractCursor* cursor, TvxLocaleDescriptor*& locale) {
  locale = nullptr;
  if (!dynamic_cast<TvxServerBaseCursor*>(cursor)) return nullptr;
  auto* db = dynamic_cast<TvxServerDatabase*>(cursor->GetDatabase());
  if (!db) return nullptr;
  TvxSqlPSMDictionaryMode mode = dmPersistant;
  uint32_t formatLocale = 0;
  TvxServerSession* session = db->GetServerSession();
  if (session) {
    if (TvxServerEngine* engine = session->GetServerEngine())
      if (auto* sql = dynamic_cast<TvxSqlEngine*>(engine->GetSqlEngine())) {
        mode = sql->GetDictionaryMode();
        formatLocale = sql->GetFormatLocale();
      }
    locale = session->ssGetDefaultLocale();
  }
  return GetSqlDatabaseProxy(db, formatLocale, mode);
}

TvxBaseSqlFilterStatement* CreateFilter(IvxFieldsSource* source, const std::u16string& condition) {
  return new TvxSqlFilterStatement(source, condition);
}

TvxBaseSqlCheckStatement* CreateCheck(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                                      TvxAbstractCursor* cursor, const std::u16string& condition) {
  return new TvxSqlCheckStatement(fields, field, cursor, condition);
}

const TvxSqlFilterStatementClass filterClass{&TvxSqlFilterStatement::ClassInfo(), CreateFilter};
const TvxSqlCheckStatementClass checkClass{&TvxSqlCheckStatement::ClassInfo(), CreateCheck};

}  // namespace

// ---- filter -------------------------------------------------------------------------------

TvxSqlFilterStatement::TvxSqlFilterStatement(IvxFieldsSource* fieldsSource, const std::u16string& condition)
    : TvxBaseSqlFilterStatement(fieldsSource, condition),
      cursor_(fieldsSource ? fieldsSource->GetCursor() : nullptr) {
  text_ = kPrefix + condition + u";";
  block_ = vxSqlParseScript(text_, tokens_);
  TvxLocaleDescriptor* locale = nullptr;
  if (TvxSqlDatabaseProxy* proxy = ProxyOf(cursor_, locale)) block_->SetDatabaseProxy(proxy);
  context_ = std::make_unique<TvxSqlContext>(locale, FilterNow());
  context_->OnExternalField = [this](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                                     TvxLocaleDescriptor*& loc) { return GetFieldInfo(name, type, size, decimals, loc); };
  context_->OnExternalValue = [this](int32_t index, TvxVariant& value) { GetFieldValue(index, value); };
  context_->PerRecordFilter = 1;
  if (!block_->IsFilterStatement())
    throw EvxBaseException::CreateMsgFmt("The statement \"%s\" cannot be used as a stand-alone SQL filter statement",
                                         vxWideStringToString(condition).c_str());
  block_->PrepareFilter(context_.get());
}

TvxSqlFilterStatement::~TvxSqlFilterStatement() {
  context_.reset();
  block_.reset();  // before the tokens its nodes point into
  tokens_.reset();
}

bool TvxSqlFilterStatement::MatchRecord() { return block_->EvaluateFilter(context_.get()) == 2; }

// ---- CHECK --------------------------------------------------------------------------------

TvxSqlCheckStatement::TvxSqlCheckStatement(TvxFieldsDescriptor* fields, TvxFieldDescriptor* field,
                                           TvxAbstractCursor* cursor, const std::u16string& condition)
    : TvxBaseSqlCheckStatement(fields, field, cursor, condition),
      serverCursor_(dynamic_cast<TvxServerBaseCursor*>(cursor)) {
  text_ = kPrefix + condition + u";";
  block_ = vxSqlParseScript(text_, tokens_);
  TvxLocaleDescriptor* locale = nullptr;
  if (TvxSqlDatabaseProxy* proxy = ProxyOf(cursor, locale)) block_->SetDatabaseProxy(proxy);
  context_ = std::make_unique<TvxSqlContext>(locale, FilterNow());
  context_->OnExternalField = [this](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                                     TvxLocaleDescriptor*& loc) { return GetFieldInfo(name, type, size, decimals, loc); };
  context_->OnExternalValue = [this](int32_t index, TvxVariant& value) { GetFieldValue(index, value); };
}

TvxSqlCheckStatement::~TvxSqlCheckStatement() {
  context_.reset();
  block_.reset();  // before the tokens its nodes point into
  tokens_.reset();
}

bool TvxSqlCheckStatement::CanReadBlobs() { return GetCursor() != nullptr; }

bool TvxSqlCheckStatement::CheckRecord() {
  // UPDATING and INSERTING in the condition tell a changed record (one
  // with an old image) from a new one.
  context_->Action = GetOldRecord() ? 2 : 1;
  return block_->EvaluateFilter(context_.get()) != 1;
}

void TvxSqlCheckStatement::GetBlobAsVariant(TvxFieldDescriptor* field, bool old, TvxVariant& value,
                                            uint64_t blobNumber) {
  value = TvxVariant::Null();
  TvxAbstractCursor* cursor = GetCursor();
  if (!cursor || !field) return;
  const int32_t number = field->GetNumber();
  uint32_t length = 0;
  int32_t r = serverCursor_ ? serverCursor_->sbcBlobGetLength(number, length, blobNumber, old)
                            : cursor->BlobGetLength(number, length, blobNumber, old);
  if (r != 0) throw EvxSqlCheckStatementException::CreateCode(r);
  if (length == 0) return;
  TvxMemoryStream stream;
  r = serverCursor_ ? serverCursor_->sbcBlobRead(number, 0, blobNumber, length, &stream, old)
                    : cursor->BlobRead(number, 0, blobNumber, length, &stream, old);
  if (r != 0) throw EvxSqlCheckStatementException::CreateCode(r);
  const auto* bytes = stream.GetMemory();
  const std::size_t size = static_cast<std::size_t>(stream.GetSize());
  switch (field->GetFieldType()) {
    case vxtBlobMemo:
      value = TvxVariant(vxStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), size),
                                              field->GetStorageCodePage()));
      break;
    case vxtBlobWideMemo: {
      std::u16string text(size / 2, u'\0');
      for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      value = TvxVariant(text);
      break;
    }
    default:
      value = TvxVariant::ByteArray(std::vector<uint8_t>(bytes, bytes + size), 1);
      break;
  }
}

// ---- installation -------------------------------------------------------------------------

std::unique_ptr<TvxSqlNode> vxSqlParseConditionStatement(const std::string& statementText,
                                                         std::unique_ptr<TvxObject>& tokens) {
  std::unique_ptr<TTokenList> list;
  const std::u16string text = vxStringToWideString(statementText);
  // The token list points into the text: keep a copy beside the tokens.
  struct TOwnedTokens : TvxObject {
    std::u16string Text;
    std::unique_ptr<TTokenList> Tokens;
  };
  auto owned = std::make_unique<TOwnedTokens>();
  owned->Text = text;
  std::unique_ptr<TvxSqlBlock> block = vxSqlParseScript(owned->Text, owned->Tokens);
  tokens = std::move(owned);
  return block;
}

void vxSqlEngineFilterStartup() {
  if (!vxSqlFilterStatementClass) vxSqlFilterStatementClass = &filterClass;
  if (!vxSqlCheckStatementClass) vxSqlCheckStatementClass = &checkClass;
  vxSqlSetConditionParser(vxSqlParseConditionStatement);
}

void vxSqlEngineFilterShutdown() {
  vxSqlSetConditionParser(nullptr);
  if (vxSqlFilterStatementClass == &filterClass) vxSqlFilterStatementClass = nullptr;
  if (vxSqlCheckStatementClass == &checkClass) vxSqlCheckStatementClass = nullptr;
}
