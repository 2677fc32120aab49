// The table proxy's virtual indices, ensured indices, ordering a table (ApplyOrder) and the duplicate-row test.
#include <memory>

#include "vxllExceptions.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerTableCursor.h"

uint8_t CompareVariantsFast(const TvxVariant& left, const TvxVariant& right, uint32_t locale, uint32_t flags);

namespace {

bool vxIsCharacterType(uint8_t type) {
  return type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
         type == vxtWideString;
}

bool vxIsLargeObjectType(uint8_t type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtByteArray ||
         type == vxtBlobWideMemo;
}

}  // namespace

// ---- token index ------------------------------------------------------------------------------

bool TvxSqlTableProxy::stpIsTokenIndex() const {
  TvxIndexDescriptor* index = stpDictionary()->GetIndicesDescriptor()->GetIndex(stpGetActiveIndexNumber());
  return dynamic_cast<TvxMainIndexTokenKeyDescriptor*>(index->GetKeyDescriptor()) != nullptr;
}

// ---- ensured indices ----------------------------------------------------------------------------

bool TvxSqlTableProxy::stpEnsureIndex(TvxIndexDescriptor* index) {
  if (!stpKeyFitsPage(index)) return false;
  if (IndexOfIndex(index->GetName()) >= 0) {
    SetIndex(index->GetName());
    return true;
  }
  // The cursor adds the index and builds it from the stored records.
  const int32_t code = stpAddBuiltIndex(index, true);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  if (IndexOfIndex(index->GetName()) < 0) throw EvxBaseException::CreateMsg("Error when creating index");
  SetIndex(index->GetName());
  return true;
}

// ---- virtual indices -------------------------------------------------------------------------------

TvxSqlTableProxy::TVirtualIndex::~TVirtualIndex() {
  if (Keys) Keys->SetOwner(nullptr);
}

bool TvxSqlTableProxy::AddVirtualIndex(const std::string& name, const std::vector<std::string>& columns) {
  if (stpIndexExists(name))
    throw EvxBaseException::CreateMsgFmt("An index named %s already exists on this table", name.c_str());
  if (columns.empty() || columns.size() >= 4 || HasIndexWithLeadingColumns(columns, 2) ||
      HasUniqueIndexOn({columns[0]}, true))
    return false;
  std::vector<TvxSqlFieldProxy*> sources;
  for (const std::string& column : columns) {
    TvxSqlFieldProxy* f = FieldByName(column);
    if (!f) throw EvxBaseException::CreateMsgFmt("Error in AddIndex list. Unknown column:%s", column.c_str());
    sources.push_back(f);
  }
  // The key table: the key columns, then each record's reference. Keys of
  // numbers, dates and the like (no text, whose key may not fit a page, no
  // large object, which a key leaves out) make the table with its index,
  // filled as the records go in, when the index is first made active; the
  // others get it added afterwards, at once.
  TvxSqlFieldDefList defs;
  bool plainKeys = true;
  for (TvxSqlFieldProxy* f : sources) {
    TvxFieldDescriptor* d = layout_->GetField(f->GetFieldNumber());
    // The stored number of an AUTOINC column, never a new one.
    const uint8_t type = vxSqlStoredValueType(static_cast<uint8_t>(d->GetFieldType()));
    if (vxIsCharacterType(type) || vxIsLargeObjectType(type)) plainKeys = false;
    defs.Add(d->GetName(), "", type, d->GetUnits(), d->GetDecimals(), 1, 1, false, 0, TvxVariant(), false,
             d->GetLocaleDescriptor(), nullptr);
  }
  defs.Add(vxSqlVirtualRefField, "", vxtInt64, 8, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  auto entry = std::make_unique<TVirtualIndex>();
  entry->Name = name;
  entry->Columns = columns;
  if (plainKeys) {
    entry->Pending = database_->TempTableWithIndexDefinition(&defs, static_cast<int32_t>(sources.size()), name);
    if (VirtualKeysAtOnce) stpMakeVirtualKeys(*entry);
  } else {
    std::unique_ptr<TvxSqlTableProxy> keys(database_->CreateTempTable(nullptr, &defs));
    stpFillKeyTable(*keys, sources);
    if (!keys->AddIndex(name, columns, vxDupAllowed, false, false)) return false;
    if (keys->IndexOfIndex(name) < 0) return false;
    keys->SetIndex(name);
    entry->Keys = std::move(keys);
  }
  virtual_.push_back(std::move(entry));  // P4
  return true;
}

void TvxSqlTableProxy::stpMakeVirtualKeys(TVirtualIndex& index) {
  std::vector<TvxSqlFieldProxy*> sources;
  for (const std::string& column : index.Columns) {
    TvxSqlFieldProxy* f = FieldByName(column);
    if (!f) throw EvxBaseException::CreateMsgFmt("Error in AddIndex list. Unknown column:%s", column.c_str());
    sources.push_back(f);
  }
  std::unique_ptr<TvxSqlTableProxy> keys(database_->CreateTempTableFrom(nullptr, *index.Pending));
  // P4: all the records, also when a range was left on the cursor: the
  // key table's range governs the reads once the index is active.
  if (cursor_) cursor_->sbcResetRange();
  stpFillKeyTable(*keys, sources);
  keys->SetIndex(index.Name);
  index.Keys = std::move(keys);
  index.Pending.reset();
}

TvxSqlFieldProxy* TvxSqlTableProxy::stpVirtualRefField(TvxSqlTableProxy& keys) {
  // P4: the key table's last field, after the key columns.
  return keys.stpGetField(keys.stpGetFieldCount() - 1);
}

void TvxSqlTableProxy::stpFillKeyTable(TvxSqlTableProxy& keys, const std::vector<TvxSqlFieldProxy*>& sources) {
  TvxSqlRecordCopier copier(false, true);  // BLOBs by reference
  for (size_t i = 0; i < sources.size(); ++i) copier.AddField(sources[i], keys.stpGetField(static_cast<int32_t>(i)));
  auto* refField = static_cast<TvxSqlTableFieldProxy*>(stpVirtualRefField(keys));
  // P4: every record, read in this table's own order, not through another
  // virtual index.
  TvxSqlTableProxy* active = alternate_;
  alternate_ = nullptr;
  database_->StartTransactionWith(nullptr, -1, false, true);
  try {
    keys.BeginBulkInsert();
    try {
      ScanRecords(false, [&] {
        keys.InitRecord();
        copier.Execute();
        refField->SetValue(TvxVariant(static_cast<int64_t>(GetRefNr())), false, true);
        keys.InsertRecord(false);
        return true;
      }, nullptr, true);  // reads the record buffer and its reference alone
    } catch (...) {
      keys.EndBulkInsert(false);  // flushed, also after an error
      throw;
    }
    keys.EndBulkInsert(false);
    database_->Commit();
  } catch (...) {
    alternate_ = active;
    database_->Rollback();
    throw;
  }
  alternate_ = active;
}

bool TvxSqlTableProxy::stpDropVirtualIndex(const std::string& name) {
  for (auto it = virtual_.begin(); it != virtual_.end(); ++it) {
    if (!vxSqlSameText((*it)->Name, name)) continue;
    if ((*it)->Keys && alternate_ == (*it)->Keys.get()) {
      alternate_ = nullptr;
      activeIndex_.clear();
    }
    virtual_.erase(it);
    return true;
  }
  return false;
}

void TvxSqlTableProxy::stpFreeVirtualIndices() {
  alternate_ = nullptr;
  if (stpFindVirtualIndex(activeIndex_)) activeIndex_.clear();
  virtual_.clear();
}

// ---- ordering ------------------------------------------------------------------------------------------

TvxIndexDescriptor* vxSqlIndexOnAllFields(TvxDataDictionary& dictionary, bool largeObjectsAllowed,
                                          bool caseSensitive) {
  TvxFieldsDescriptor* fields = dictionary.GetFieldsDescriptor();
  TvxMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  for (int i = 0; i < fields->Count(); ++i)
    if (!largeObjectsAllowed && vxIsLargeObjectType(static_cast<uint8_t>(fields->GetField(i)->GetFieldType())))
      throw EvxSqlTableProxyException::CreateMsgFmt(
          "Columns of large object type are not allowed in contexts where ordering is required: %s.",
          fields->GetField(i)->GetName().c_str());
  // A table ordered before keeps the index it was given then.
  const int existing = indices->GetIndexFromName("IndexOnAllFields");
  if (existing >= 0) return indices->GetIndex(existing);
  TvxIndexDescriptor* index = indices->AddIndex("IndexOnAllFields", 0, nullptr, nullptr, "", vxDupAllowed);
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int i = 0; i < fields->Count(); ++i) {
    TvxFieldDescriptor* f = fields->GetField(i);
    const uint8_t type = static_cast<uint8_t>(f->GetFieldType());
    TvxKeyFieldDescriptor* kf = nullptr;
    if (vxIsLargeObjectType(type)) continue;  // allowed: checked above
    if (vxIsCharacterType(type)) {
      auto* text = static_cast<TvxTextKeyFieldDescriptor*>(
          key->AddKeyField(i, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()));
      text->SetIgnoreCase(!caseSensitive);
      kf = text;
    } else {
      kf = key->AddKeyField(i);
    }
    kf->SetNullBehaviour(nbTop);
  }
  return index;
}

int32_t TvxSqlTableProxy::ApplyOrder(TvxSqlContext*, const TvxSqlOrderIndexBuilder& builder) {
  TvxDataDictionary* current = stpDictionary();
  if (!current) return vxec::InvalidHandle;
  TvxDataDictionary scratch;
  scratch.Assign(*current);
  TvxIndexDescriptor* index = builder(scratch);
  if (!index) return vxec::InvalidParameter;
  if (Temporary) {
    index->SetDuplicatesMode(vxDupAllowed);
    try {
      if (stpEnsureIndex(index)) return 0;
    } catch (const std::exception&) {
      // Not ensured: the records are rewritten in order instead.
    }
  }
  auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_);
  if (!table) return vxec::CapabilityNotSupported;
  int32_t code;
  try {
    code = table->tcSortTable(index);
  } catch (...) {
    code = vxConvertCurrentException();
  }
  // The rewritten records are in order in storage: no index is to reorder them.
  if (code == 0) SetIndex("");
  return code;
}

bool TvxSqlTableProxy::HasDuplicateRows(TvxSqlContext* context, bool largeObjectsAllowed) {
  // Rows are compared case-sensitively below: the order must not mix the
  // cases of a text, or two equal rows could lie apart.
  const int32_t code = ApplyOrder(context, [&](TvxDataDictionary& d) {
    return vxSqlIndexOnAllFields(d, largeObjectsAllowed, true);
  });
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  const int32_t n = stpGetFieldCount();
  std::vector<TvxVariant> previous(static_cast<size_t>(n)), current(static_cast<size_t>(n));
  bool first = true, duplicate = false;
  ScanRecords(false, [&] {
    for (int32_t i = 0; i < n; ++i) stpGetField(i)->GetValue(context, current[static_cast<size_t>(i)]);
    if (!first) {
      bool equal = true;
      for (int32_t i = 0; i < n && equal; ++i) {
        const TvxVariant& a = current[static_cast<size_t>(i)];
        const TvxVariant& b = previous[static_cast<size_t>(i)];
        // A Null on either side makes the rows differ.
        if (a.IsNull() || a.IsEmpty() || b.IsNull() || b.IsEmpty()) equal = false;
        else equal = CompareVariantsFast(a, b, 0, 0) == 1;  // equal
      }
      duplicate = equal;
    }
    first = false;
    previous.swap(current);
    return !duplicate;
  });
  return duplicate;
}
