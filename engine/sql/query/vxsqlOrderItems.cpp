// ORDER BY items and their list: text, equality, copies, node stream and the collation look-up.
#include "vxsqlOrderItems.h"

#include "vxllExceptions.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseStream.h"


// ---- TvxSqlOrderColumn ----------------------------------------------------------------------

void TvxSqlOrderColumn::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlOrderColumn&>(source);
  Table.Set(s.Table.Get());
  Column.Set(s.Column.Get());
}

bool TvxSqlOrderColumn::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlOrderColumn*>(other);
  return vxSqlSameText(Table.Get(), o->Table.Get()) && vxSqlSameText(Column.Get(), o->Column.Get());
}

void TvxSqlOrderColumn::GetSQL(std::u16string& text) const {
  const std::string table = Table.Get();
  text = u" " + vxStringToWideString(table.empty() ? Column.Get() : table + "." + Column.Get());
}

void TvxSqlOrderColumn::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- TvxSqlOrderItem ------------------------------------------------------------------------

int32_t TvxSqlOrderItem::GetLocale() {
  if (Locale == 0) {
    const std::string name = collation_.Get();
    if (!name.empty()) {
      const int32_t id = vxLocaleFromName(name);
      if (id == -1) throw EvxBaseException::CreateMsgFmt("Unknown collation:%s", name.c_str());
      Locale = id;  // looked up once
    }
  }
  return Locale;
}

void TvxSqlOrderItem::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlOrderItem&>(source);
  Column.reset();
  if (s.Column) Column.reset(static_cast<TvxSqlOrderColumn*>(s.Column->Clone(this).release()));
  Position = s.Position;
  Desc = s.Desc;
  IgnoreCase = s.IgnoreCase;
  CompareFlags = s.CompareFlags ? s.CompareFlags->Clone(this) : nullptr;
  Locale = s.Locale;
  NullOrder = s.NullOrder;
}

bool TvxSqlOrderItem::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlOrderItem*>(other);
  if (Desc != o->Desc || Position != o->Position || IgnoreCase != o->IgnoreCase || Locale != o->Locale ||
      NullOrder != o->NullOrder)
    return false;
  if ((Column == nullptr) != (o->Column == nullptr) || (Column && !Column->IsEqual(o->Column.get()))) return false;
  if ((CompareFlags == nullptr) != (o->CompareFlags == nullptr) ||
      (CompareFlags && !CompareFlags->IsEqual(o->CompareFlags.get())))
    return false;
  return true;
}

void TvxSqlOrderItem::LoadFromStream(TvxSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TvxSqlOrderColumn>(this);
  Desc = reader.ReadBoolean();
  Position = reader.ReadInteger();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = reader.ReadOptionalNode(this);
  Locale = reader.ReadInteger();
  NullOrder = static_cast<uint8_t>(reader.ReadInteger());
  collation_.Set(reader.ReadString());
}

void TvxSqlOrderItem::SaveToStream(TvxSqlPSMWriter& writer) const {
  // The stream holds the column as a mandatory node: an item given by
  // position cannot be stored in a routine or view.
  if (!Column)
    throw EvxBaseException::CreateMsg("An ORDER BY item given by position cannot be stored; name the column");
  writer.WriteNode(*Column);
  writer.WriteBoolean(Desc);
  writer.WriteInteger(Position);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(Locale);
  writer.WriteInteger(NullOrder);
  writer.WriteString(collation_.Get());
}

void TvxSqlOrderItem::GetSQL(std::u16string& text) const {
  if (Column)
    Column->GetSQL(text);
  else
    text = u" " + vxStringToWideString(std::to_string(Position));
  text += Desc ? u" DESC" : u" ASC";
  if (Locale != 0) text += u" LOCALE " + vxStringToWideString(std::to_string(Locale));
  if (IgnoreCase) text += u" IGNORE CASE";
  if (CompareFlags) {
    std::u16string flags;
    CompareFlags->GetSQL(flags);
    text += flags;
  }
  static const char16_t* const nulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND", u" NO NULLS",
                                          u" NULLS ONLY"};
  if (NullOrder < 5) text += nulls[NullOrder];
}

void TvxSqlOrderItem::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Column) Column->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlOrderList ------------------------------------------------------------------------

bool TvxSqlOrderList::CollectTableColumns(const std::string& table, std::vector<std::string>& names) const {
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxSqlOrderItem* item = GetOrderItem(i);
    if (!item->Column || item->Column->Table.Get().empty()) return false;
    if (vxSqlSameText(item->Column->Table.Get(), table)) names.push_back(item->Column->Column.Get());
  }
  return true;
}

std::string vxSqlQuotedColumnText(const TvxSqlBaseColumn& column) {
  std::string name = column.Column.Get();
  if (name.find(' ') != std::string::npos || vxSqlIsReservedWord(vxStringToWideString(name)))
    name = "\"" + name + "\"";
  const std::string table = column.Table.Get();
  return table.empty() ? name : table + "." + name;
}

void vxsqlOrderItemsInit() {
  RegisterSqlNodeClass(TvxSqlOrderColumn::NodeClass());
  RegisterSqlNodeClass(TvxSqlOrderItem::NodeClass());
  RegisterSqlNodeClass(TvxSqlOrderList::NodeClass());
}

void vxsqlOrderItemsFini() {
  UnregisterSqlNodeClass(TvxSqlOrderList::NodeClass());
  UnregisterSqlNodeClass(TvxSqlOrderItem::NodeClass());
  UnregisterSqlNodeClass(TvxSqlOrderColumn::NodeClass());
}
