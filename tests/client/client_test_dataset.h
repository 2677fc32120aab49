// Test support: a small in-memory dataset that implements the framework's
// record-fetch contract, and a data link that records what it is told.
//
// Record buffer: the record part (each field's native buffer in field
// order, then one null flag byte per field), a 4-byte row id as the
// bookmark, the calculated area, the bookmark flag byte.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vxdfDataSet.h"

namespace clienttest {

struct ColumnDef {
  std::string name;
  TFieldType type;
  int32_t size = 0;
};

class TMemDataSet : public TDataSet {
  VX_CLASS_INFO(TMemDataSet, TDataSet)
 public:
  explicit TMemDataSet(std::vector<ColumnDef> columns, TvxComponentRoot* owner = nullptr)
      : TDataSet(owner), columns_(std::move(columns)) {}
  ~TMemDataSet() override {
    Destroying();
    Close();
  }

  std::vector<std::string>* log = nullptr;  // Internal... calls, when set
  bool readOnly = false;
  int failPosts = 0;  // the next posts that fail with "post refused"

  int32_t RowCount() const { return static_cast<int32_t>(rows_.size()); }
  int32_t GetRecordCount() override { return RowCount(); }
  int32_t GetRecNo() override {
    uint8_t* b = ActiveBuffer();
    if (!b) return -1;
    return IndexOf(Id(b)) + 1;
  }
  bool GetCanModify() override { return !readOnly; }

  // ---- field access over the active buffer of the state
  bool GetFieldData(TField* field, void* buffer) override {
    uint8_t* rec = StateBuffer();
    if (!rec) return false;
    if (field->GetFieldNo() > 0) {
      int i = field->GetFieldNo() - 1;
      if (rec[recordPart_ - NFields() + i]) return false;
      if (buffer) std::memcpy(buffer, rec + offsets_[static_cast<size_t>(i)], static_cast<size_t>(sizes_[static_cast<size_t>(i)]));
      return true;
    }
    uint8_t* calc = rec + recordPart_ + 4 + field->GetOffset();
    if (!calc[0]) return false;
    if (buffer) std::memcpy(buffer, calc + 1, static_cast<size_t>(field->GetDataSize()));
    return true;
  }
  void SetFieldData(TField* field, const void* buffer) override {
    TDataSetState s = GetState();
    if (s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsFilter && s != dsSetKey)
      vxdfDatabaseError(vxdfmsg::NotEditing, this);
    uint8_t* rec = StateBuffer();
    if (field->GetFieldNo() > 0) {
      if (s == dsCalcFields) vxdfDatabaseErrorFmt(this, vxdfmsg::FieldReadOnly, field->GetFieldName().c_str());
      field->Validate(buffer);
      int i = field->GetFieldNo() - 1;
      rec[recordPart_ - NFields() + i] = buffer ? 0 : 1;
      if (buffer) std::memcpy(rec + offsets_[static_cast<size_t>(i)], buffer, static_cast<size_t>(sizes_[static_cast<size_t>(i)]));
    } else {
      uint8_t* calc = rec + recordPart_ + 4 + field->GetOffset();
      calc[0] = buffer ? 1 : 0;
      if (buffer) std::memcpy(calc + 1, buffer, static_cast<size_t>(field->GetDataSize()));
    }
    if (s != dsCalcFields && s != dsFilter) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }

  // A linear search over the rows (single or several key fields).
  TvxVariant Lookup(const std::string& keyFields, const TvxVariant& keyValues, const std::string& resultFields) override {
    int row = Find(keyFields, keyValues);
    if (row < 0) return TvxVariant::Null();
    return ValueAt(row, resultFields);
  }
  bool Locate(const std::string& keyFields, const TvxVariant& keyValues, TLocateOptions) override {
    CheckBrowseMode();
    int row = Find(keyFields, keyValues);
    if (row < 0) return false;
    DoBeforeScroll();
    cursor_ = row;
    Resync(rmExact | rmCenter);
    DoAfterScroll();
    return true;
  }

 protected:
  uint8_t* AllocRecordBuffer() override { return new uint8_t[static_cast<size_t>(BufferSize())](); }
  void FreeRecordBuffer(uint8_t*& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override {
    (void)doCheck;
    for (;;) {
      switch (mode) {
        case gmNext:
          if (cursor_ >= RowCount() - 1) {
            cursor_ = RowCount();
            return grEOF;
          }
          ++cursor_;
          break;
        case gmPrior:
          if (cursor_ <= 0) {
            cursor_ = -1;
            return grBOF;
          }
          --cursor_;
          break;
        case gmCurrent:
          if (cursor_ < 0 || cursor_ >= RowCount()) return grError;
          break;
      }
      Load(cursor_, buffer);
      if (!Accepted(buffer)) {
        if (mode == gmCurrent) return grError;
        continue;
      }
      GetCalcFields(buffer);
      return grOK;
    }
  }
  int32_t GetRecordSize() override { return recordPart_; }
  void InternalOpen() override {
    Log("InternalOpen");
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    offsets_.clear();
    sizes_.clear();
    int32_t at = 0;
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      TFieldDef* d = FieldDefs().Items(i);
      int32_t n = std::max(vxdfNativeDataSize(d->DataType, d->Size), 1);
      offsets_.push_back(at);
      sizes_.push_back(n);
      at += n;
    }
    recordPart_ = at + NFields();
    SetBookmarkSize(4);
    cursor_ = -1;
    open_ = true;
  }
  void InternalClose() override {
    Log("InternalClose");
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
  }
  bool IsCursorOpen() override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (auto& c : columns_) FieldDefs().Add(c.name, c.type, c.size, false);
  }
  void InternalFirst() override { cursor_ = -1; }
  void InternalLast() override { cursor_ = RowCount(); }
  void InternalGotoBookmark(const void* bookmark) override {
    int32_t id;
    std::memcpy(&id, bookmark, 4);
    int i = IndexOf(id);
    if (i < 0) vxdfDatabaseError(vxdfmsg::RecordNotFound, this);
    cursor_ = i;
  }
  void InternalSetToRecord(uint8_t* buffer) override {
    int i = IndexOf(Id(buffer));
    if (i >= 0) cursor_ = i;
  }
  void InternalInitRecord(uint8_t* buffer) override {
    std::memset(buffer, 0, static_cast<size_t>(recordPart_));
    for (int i = 0; i < NFields(); ++i) buffer[recordPart_ - NFields() + i] = 1;
  }
  void InternalEdit() override { Log("InternalEdit"); }
  void InternalInsert() override { Log("InternalInsert"); }
  void InternalCancel() override { Log("InternalCancel"); }
  void InternalPost() override {
    Log("InternalPost");
    if (failPosts > 0) {
      --failPosts;
      throw EDatabaseError::CreateMsg("post refused");
    }
    uint8_t* b = ActiveBuffer();
    std::vector<uint8_t> rec(b, b + recordPart_);
    if (GetState() == dsInsert) {
      Row r{nextId_++, rec};
      int at;
      if (GetBookmarkFlag(b) == bfEOF || RowCount() == 0)
        at = RowCount();
      else {
        at = IndexOf(Id(b));
        if (at < 0) at = std::clamp(cursor_, 0, RowCount());
      }
      rows_.insert(rows_.begin() + at, r);
      cursor_ = at;
    } else {
      int i = IndexOf(Id(b));
      rows_[static_cast<size_t>(i)].data = rec;
      cursor_ = i;
    }
  }
  void InternalDelete() override {
    Log("InternalDelete");
    if (cursor_ >= 0 && cursor_ < RowCount()) rows_.erase(rows_.begin() + cursor_);
  }
  TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) override {
    return static_cast<TBookmarkFlag>(buffer[BufferSize() - 1]);
  }
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override { buffer[BufferSize() - 1] = flag; }
  void GetBookmarkData(uint8_t* buffer, void* data) override { std::memcpy(data, buffer + recordPart_, 4); }
  void SetBookmarkData(uint8_t* buffer, const void* data) override { std::memcpy(buffer + recordPart_, data, 4); }
  void ClearCalcFields(uint8_t* buffer) override {
    std::memset(buffer + recordPart_ + 4, 0, static_cast<size_t>(GetCalcFieldsSize()));
  }

 private:
  struct Row {
    int32_t id;
    std::vector<uint8_t> data;
  };
  int NFields() const { return static_cast<int>(columns_.size()); }
  int32_t BufferSize() const { return recordPart_ + 4 + GetCalcFieldsSize() + 1; }
  static int32_t Id(const uint8_t* buffer, int32_t at) {
    int32_t id;
    std::memcpy(&id, buffer + at, 4);
    return id;
  }
  int32_t Id(const uint8_t* buffer) const { return Id(buffer, recordPart_); }
  int IndexOf(int32_t id) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
  }
  void Load(int row, uint8_t* buffer) {
    const Row& r = rows_[static_cast<size_t>(row)];
    std::memcpy(buffer, r.data.data(), r.data.size());
    std::memcpy(buffer + recordPart_, &r.id, 4);
    SetBookmarkFlag(buffer, bfCurrent);
  }
  uint8_t* StateBuffer() {
    switch (GetState()) {
      case dsBrowse:
      case dsEdit:
      case dsInsert:
      case dsBlockRead: return ActiveBuffer();
      case dsCalcFields: return CalcBuffer();
      case dsFilter: return filterBuffer_;
      default: return nullptr;
    }
  }
  bool Accepted(uint8_t* buffer) {
    if (!GetFiltered() || !GetOnFilterRecord()) return true;
    TDataSetState old = SetTempState(dsFilter);
    filterBuffer_ = buffer;
    bool accept = true;
    try {
      GetOnFilterRecord()(this, accept);
    } catch (...) {
      filterBuffer_ = nullptr;
      RestoreState(old);
      throw;
    }
    filterBuffer_ = nullptr;
    RestoreState(old);
    return accept;
  }
  // Reads fields of row `row` through a scratch buffer in the dsFilter state.
  template <class F>
  auto WithRow(int row, F f) {
    std::vector<uint8_t> scratch(static_cast<size_t>(BufferSize()), 0);
    Load(row, scratch.data());
    TDataSetState old = SetTempState(dsFilter);
    filterBuffer_ = scratch.data();
    struct Restore {
      TMemDataSet* d;
      TDataSetState s;
      ~Restore() {
        d->filterBuffer_ = nullptr;
        d->RestoreState(s);
      }
    } restore{this, old};
    return f();
  }
  int Find(const std::string& keyFields, const TvxVariant& keyValues) {
    std::vector<TField*> keys;
    GetFieldList(keys, keyFields);
    for (int row = 0; row < RowCount(); ++row) {
      bool match = WithRow(row, [&] {
        for (size_t k = 0; k < keys.size(); ++k) {
          TvxVariant want = keyValues.IsVariantArray() ? keyValues.Items()[k] : keyValues;
          TvxVariant have = keys[k]->GetAsVariant();
          if (have.IsNull() || want.IsNull() || have.AsString() != want.AsString()) return false;
        }
        return true;
      });
      if (match) return row;
    }
    return -1;
  }
  TvxVariant ValueAt(int row, const std::string& fields) {
    return WithRow(row, [&] { return FieldByName(fields)->GetAsVariant(); });
  }
  void Log(const char* what) {
    if (log) log->push_back(what);
  }

  std::vector<ColumnDef> columns_;
  std::vector<Row> rows_;
  std::vector<int32_t> offsets_, sizes_;
  int32_t recordPart_ = 0, cursor_ = -1, nextId_ = 1;
  bool open_ = false;
  uint8_t* filterBuffer_ = nullptr;
};

// A data link that writes each data event and each notification it gets.
class TLogLink : public TDataLink {
 public:
  explicit TLogLink(std::vector<std::string>& log) : log_(log) {}

 protected:
  void DataEvent(TDataEvent event, intptr_t info) override {
    log_.push_back(vxdfDataEventName(event));
    TDataLink::DataEvent(event, info);
  }
  void ActiveChanged() override { log_.push_back(GetActive() ? "link active" : "link inactive"); }
  void EditingChanged() override { log_.push_back(GetEditing() ? "link editing" : "link not editing"); }

 private:
  std::vector<std::string>& log_;
};

// Wires every dataset event to the log.
inline void LogEvents(TDataSet& d, std::vector<std::string>& log) {
  auto on = [&log](const char* name) { return [&log, name](TDataSet*) { log.push_back(name); }; };
  d.BeforeOpen = on("BeforeOpen");
  d.AfterOpen = on("AfterOpen");
  d.BeforeClose = on("BeforeClose");
  d.AfterClose = on("AfterClose");
  d.BeforeInsert = on("BeforeInsert");
  d.AfterInsert = on("AfterInsert");
  d.BeforeEdit = on("BeforeEdit");
  d.AfterEdit = on("AfterEdit");
  d.BeforePost = on("BeforePost");
  d.AfterPost = on("AfterPost");
  d.BeforeCancel = on("BeforeCancel");
  d.AfterCancel = on("AfterCancel");
  d.BeforeDelete = on("BeforeDelete");
  d.AfterDelete = on("AfterDelete");
  d.BeforeScroll = on("BeforeScroll");
  d.AfterScroll = on("AfterScroll");
  d.BeforeRefresh = on("BeforeRefresh");
  d.AfterRefresh = on("AfterRefresh");
  d.OnNewRecord = on("OnNewRecord");
}

}  // namespace clienttest
