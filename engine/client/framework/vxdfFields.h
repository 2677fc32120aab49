// Fields of the dataset framework: TField and its typed descendants over the
// framework's native buffers (see vxdfConsts.h for the buffer forms), field
// definitions (TFieldDef, TFieldDefs), index definitions (TIndexDef,
// TIndexDefs) and the default field class of each field type.
//
// A field reads and writes its value only through its dataset
// (TDataSet::GetFieldData / SetFieldData) in its native buffer form; the
// As... accessors convert between that buffer and C++ values. Conversions
// that cannot be made raise EDatabaseError ("Cannot access field '%s' as
// type %s", "'%s' is not a valid value for field '%s'", range errors).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxdfConsts.h"
#include "vxdfErrors.h"
#include "vxllComponents.h"
#include "vxllFormatSettings.h"
#include "vxllVariant.h"
#include "vxsdFmtBcd.h"

class TDataSet;
class TvxStream;

// Date and time buffer values (see vxdfConsts.h).
int32_t vxdfDateTimeToDays(TvxDateTime value);      // date part as days (TDateTime + 693594)
int32_t vxdfDateTimeToMSecs(TvxDateTime value);     // time part as milliseconds since midnight
double vxdfDateTimeToStamp(TvxDateTime value);      // days * 86400000 + milliseconds
TvxDateTime vxdfDaysToDateTime(int32_t days);
TvxDateTime vxdfMSecsToDateTime(int32_t msecs);
TvxDateTime vxdfStampToDateTime(double stamp);

class TField : public TvxComponentRoot {
  VX_CLASS_INFO(TField, TvxComponentRoot)
 public:
  explicit TField(TvxComponentRoot* owner = nullptr);
  // Leaves its dataset's field list.
  ~TField() override;

  // Binding: a field belongs to at most one dataset, which lists it.
  TDataSet* GetDataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  const std::string& GetFieldName() const { return fieldName_; }
  void SetFieldName(std::string_view name);
  // The name with the names of parent object fields (none here).
  std::string GetFullName() const { return fieldName_; }
  std::string GetDisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  void SetDisplayLabel(std::string_view label) { displayLabel_ = label; }
  // 1-based number of a data field in its dataset's field definitions;
  // negative for calculated and lookup fields; 0 before binding.
  int32_t GetFieldNo() const { return fieldNo_; }
  TFieldType GetDataType() const { return dataType_; }
  int32_t GetSize() const { return size_; }
  void SetSize(int32_t size);
  TFieldKind GetFieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind);
  bool GetCalculated() const { return fieldKind_ == fkCalculated; }
  bool GetLookup() const { return fieldKind_ == fkLookup; }
  bool GetReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool GetRequired() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool GetVisible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  // Whether 8-bit texts are translated by the dataset (the client's string
  // and memo conversions read it at each conversion).
  bool GetTransliterate() const { return transliterate_; }
  void SetTransliterate(bool value) { transliterate_ = value; }
  // Offset of a calculated or lookup field in its dataset's calculated area.
  int32_t GetOffset() const { return offset_; }
  // Bytes of the native buffer.
  virtual int32_t GetDataSize() const { return vxdfNativeDataSize(dataType_, size_); }
  virtual bool IsBlob() const { return false; }
  bool GetCanModify() const;

  // Lookup definition.
  TDataSet* LookupDataSet = nullptr;
  std::string KeyFields, LookupKeyFields, LookupResultField;

  // Events.
  std::function<void(TField*)> OnValidate;
  std::function<void(TField*)> OnChange;

  // Native buffer access through the dataset. GetData answers false for a
  // null value (and when there is no value to read).
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // Runs OnValidate (the buffer the dataset is about to store).
  void Validate(const void* buffer);
  // Told when the dataset binds (open) or unbinds (close) its fields.
  virtual void Bind(bool binding) { (void)binding; }
  // Runs OnChange; the dataset calls it after a field change.
  void Change();

  // Value accessors (the framework's As... properties).
  virtual std::string GetAsString() const;
  virtual void SetAsString(const std::string& value);
  virtual std::u16string GetAsWideString() const;
  virtual void SetAsWideString(const std::u16string& value);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual double GetAsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TvxDateTime GetAsDateTime() const;
  virtual void SetAsDateTime(TvxDateTime value);
  // Ten-thousandths.
  virtual int64_t GetAsCurrency() const;
  virtual void SetAsCurrency(int64_t value);
  virtual TvxBcd GetAsBCD() const;
  virtual void SetAsBCD(const TvxBcd& value);
  // Null for a null field.
  virtual TvxVariant GetAsVariant() const;
  // Empty or Null clears the field; other values go to SetVarValue.
  void SetAsVariant(const TvxVariant& value);
  // Copies the value (or null) of another field.
  void AssignValue(const TField* source);

 protected:
  // Stores a non-null Variant (by its kind, through the As... setters).
  virtual void SetVarValue(const TvxVariant& value);
  void SetDataType(TFieldType type) { dataType_ = type; }
  [[noreturn]] void AccessError(const char* typeName) const;
  [[noreturn]] void InvalidValue(const std::string& text) const;
  [[noreturn]] void RangeError(const std::string& value, const std::string& low, const std::string& high) const;
  // Reads the native buffer into `buffer` (GetDataSize bytes); false for null.
  bool ReadNative(std::vector<uint8_t>& buffer) const;
  // A direct read (TDataSet::SetFieldDirectRead): 1 value read, 0 null or
  // no record, -1 the state reads through the dataset's GetFieldData.
  int ReadDirect(void* buffer) const;
  // The same for a field whose direct reads copy 4 bytes; -1 for others.
  int ReadDirect4(int32_t& value) const;
  // The record a direct read reads (nullptr when there is none); false in
  // states that are not read directly.
  bool DirectRecord(const uint8_t*& record) const;

 private:
  friend class TDataSet;
  TDataSet* dataSet_ = nullptr;
  // where a direct read finds the value: its offset in the record, its null
  // bit and its size (0: the field reads through GetFieldData)
  int32_t directOffset_ = 0, directNullAt_ = 0;
  uint8_t directNullMask_ = 0, directSize_ = 0;
  std::string fieldName_, displayLabel_;
  int32_t fieldNo_ = 0;
  TFieldType dataType_ = ftUnknown;
  int32_t size_ = 0;
  TFieldKind fieldKind_ = fkData;
  bool readOnly_ = false, required_ = false, visible_ = true, transliterate_ = false;
  int32_t offset_ = 0;
};

// ftString (and ftFixedChar): 8-bit text, at most Size characters.
class TStringField : public TField {
  VX_CLASS_INFO(TStringField, TField)
 public:
  explicit TStringField(TvxComponentRoot* owner = nullptr);
  bool GetFixedChar() const { return GetDataType() == ftFixedChar; }
  void SetFixedChar(bool value) { SetDataType(value ? ftFixedChar : ftString); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsString(std::to_string(value)); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsString(std::to_string(value)); }
  double GetAsFloat() const override;
  void SetAsFloat(double value) override;
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "True" : "False"); }
  TvxDateTime GetAsDateTime() const override;
  void SetAsDateTime(TvxDateTime value) override;
  TvxVariant GetAsVariant() const override;
};

// ftWideString: UTF-16 text, at most Size units.
class TWideStringField : public TField {
  VX_CLASS_INFO(TWideStringField, TField)
 public:
  explicit TWideStringField(TvxComponentRoot* owner = nullptr);
  std::u16string GetAsWideString() const override;
  void SetAsWideString(const std::u16string& value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;

 protected:
  void SetVarValue(const TvxVariant& value) override;
};

// ftGuid: the 38-character braced text.
class TGuidField : public TStringField {
  VX_CLASS_INFO(TGuidField, TStringField)
 public:
  explicit TGuidField(TvxComponentRoot* owner = nullptr);
  void SetAsString(const std::string& value) override;
};

// Integer fields with their ranges (a value outside raises the range error).
class TIntegerField : public TField {
  VX_CLASS_INFO(TIntegerField, TField)
 public:
  explicit TIntegerField(TvxComponentRoot* owner = nullptr);
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
  void SetAsFloat(double value) override;
  bool GetAsBoolean() const override { return GetAsLargeInt() != 0; }
  void SetAsBoolean(bool value) override { SetAsInteger(value ? 1 : 0); }
  TvxVariant GetAsVariant() const override;
  int64_t MinValue() const { return min_; }
  int64_t MaxValue() const { return max_; }

 protected:
  TIntegerField(TvxComponentRoot* owner, TFieldType type, int64_t min, int64_t max);

 private:
  int32_t ReadAsInteger() const;
  int64_t min_, max_;
};
class TSmallintField : public TIntegerField {
  VX_CLASS_INFO(TSmallintField, TIntegerField)
 public:
  explicit TSmallintField(TvxComponentRoot* owner = nullptr);
};
class TWordField : public TIntegerField {
  VX_CLASS_INFO(TWordField, TIntegerField)
 public:
  explicit TWordField(TvxComponentRoot* owner = nullptr);
};
class TAutoIncField : public TIntegerField {
  VX_CLASS_INFO(TAutoIncField, TIntegerField)
 public:
  explicit TAutoIncField(TvxComponentRoot* owner = nullptr);
};
class TLargeintField : public TIntegerField {
  VX_CLASS_INFO(TLargeintField, TIntegerField)
 public:
  explicit TLargeintField(TvxComponentRoot* owner = nullptr);
};

// ftBoolean: 16-bit, 0 false, anything else true (true is written as -1).
class TBooleanField : public TField {
  VX_CLASS_INFO(TBooleanField, TField)
 public:
  explicit TBooleanField(TvxComponentRoot* owner = nullptr);
  bool GetAsBoolean() const override;
  void SetAsBoolean(bool value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t GetAsInteger() const override { return GetAsBoolean() ? 1 : 0; }
  void SetAsInteger(int32_t value) override { SetAsBoolean(value != 0); }
  TvxVariant GetAsVariant() const override;
};

// ftFloat and ftCurrency: doubles (a currency field holds the value itself).
class TFloatField : public TField {
  VX_CLASS_INFO(TFloatField, TField)
 public:
  explicit TFloatField(TvxComponentRoot* owner = nullptr);
  double GetAsFloat() const override;
  void SetAsFloat(double value) override;
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  int64_t GetAsCurrency() const override;
  void SetAsCurrency(int64_t value) override { SetAsFloat(static_cast<double>(value) / 10000.0); }
  TvxBcd GetAsBCD() const override { return vxDoubleToBcd(GetAsFloat()); }
  void SetAsBCD(const TvxBcd& value) override { SetAsFloat(vxBcdToDouble(value)); }
  TvxVariant GetAsVariant() const override;

 protected:
  TFloatField(TvxComponentRoot* owner, TFieldType type);
};
class TCurrencyField : public TFloatField {
  VX_CLASS_INFO(TCurrencyField, TFloatField)
 public:
  explicit TCurrencyField(TvxComponentRoot* owner = nullptr);
  TvxVariant GetAsVariant() const override;
};

// ftBCD and ftFMTBcd: the 34-byte BCD record. Size holds the decimals,
// Precision the digits (0 = as the value comes).
class TBCDField : public TField {
  VX_CLASS_INFO(TBCDField, TField)
 public:
  explicit TBCDField(TvxComponentRoot* owner = nullptr);
  int32_t GetPrecision() const { return precision_; }
  void SetPrecision(int32_t value) { precision_ = value; }
  TvxBcd GetAsBCD() const override;
  void SetAsBCD(const TvxBcd& value) override;
  int64_t GetAsCurrency() const override;
  void SetAsCurrency(int64_t value) override { SetAsBCD(vxCurrencyToBcd(value)); }
  double GetAsFloat() const override { return vxBcdToDouble(GetAsBCD()); }
  void SetAsFloat(double value) override { SetAsBCD(vxDoubleToBcd(value)); }
  int32_t GetAsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsBCD(vxInt64ToBcd(value)); }
  int64_t GetAsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsBCD(vxInt64ToBcd(value)); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;

 protected:
  TBCDField(TvxComponentRoot* owner, TFieldType type);

 private:
  int32_t precision_ = 0;
};
class TFMTBCDField : public TBCDField {
  VX_CLASS_INFO(TFMTBCDField, TBCDField)
 public:
  explicit TFMTBCDField(TvxComponentRoot* owner = nullptr);
};

// ftDateTime, ftDate, ftTime.
class TDateTimeField : public TField {
  VX_CLASS_INFO(TDateTimeField, TField)
 public:
  explicit TDateTimeField(TvxComponentRoot* owner = nullptr);
  TvxDateTime GetAsDateTime() const override;
  void SetAsDateTime(TvxDateTime value) override;
  double GetAsFloat() const override { return GetAsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;

 protected:
  TDateTimeField(TvxComponentRoot* owner, TFieldType type);
};
class TDateField : public TDateTimeField {
  VX_CLASS_INFO(TDateField, TDateTimeField)
 public:
  explicit TDateField(TvxComponentRoot* owner = nullptr);
};
class TTimeField : public TDateTimeField {
  VX_CLASS_INFO(TTimeField, TDateTimeField)
 public:
  explicit TTimeField(TvxComponentRoot* owner = nullptr);
};

// ftBytes (Size bytes) and ftVarBytes (16-bit length, then up to Size bytes);
// their Variant is a byte array.
class TBytesField : public TField {
  VX_CLASS_INFO(TBytesField, TField)
 public:
  explicit TBytesField(TvxComponentRoot* owner = nullptr);
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;

 protected:
  TBytesField(TvxComponentRoot* owner, TFieldType type);
  void SetVarValue(const TvxVariant& value) override;
};
class TVarBytesField : public TBytesField {
  VX_CLASS_INFO(TVarBytesField, TBytesField)
 public:
  explicit TVarBytesField(TvxComponentRoot* owner = nullptr);
};

// BLOB fields: contents through the dataset's BLOB streams.
class TBlobField : public TField {
  VX_CLASS_INFO(TBlobField, TField)
 public:
  explicit TBlobField(TvxComponentRoot* owner = nullptr);
  bool IsBlob() const override { return true; }
  // Set by writing BLOB streams, cleared by the dataset after a post.
  bool GetModified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  // The whole contents as bytes (a read stream); empty for null.
  std::string GetAsString() const override;
  // Replaces the contents (a write stream); an empty value empties the BLOB.
  void SetAsString(const std::string& value) override;
  TvxVariant GetAsVariant() const override;
  // A BLOB is null when the dataset says so (GetData without buffer).
 protected:
  TBlobField(TvxComponentRoot* owner, TFieldType type);

 private:
  bool modified_ = false;
};
class TMemoField : public TBlobField {
  VX_CLASS_INFO(TMemoField, TBlobField)
 public:
  explicit TMemoField(TvxComponentRoot* owner = nullptr);
  TvxVariant GetAsVariant() const override;
};
class TGraphicField : public TBlobField {
  VX_CLASS_INFO(TGraphicField, TBlobField)
 public:
  explicit TGraphicField(TvxComponentRoot* owner = nullptr);
};

// ftVariant: no buffer of its own here; descendants answer GetAsVariant.
class TVariantField : public TField {
  VX_CLASS_INFO(TVariantField, TField)
 public:
  explicit TVariantField(TvxComponentRoot* owner = nullptr);
  int32_t GetDataSize() const override { return 0; }
  TvxVariant GetAsVariant() const override { return TvxVariant::Null(); }
  std::string GetAsString() const override { return GetAsVariant().IsNull() ? std::string() : GetAsVariant().AsString(); }

 protected:
  void SetVarValue(const TvxVariant&) override {}
};

// The default field class of a field type: a new field of that class, or
// nullptr for a type without one (ftUnknown, object and reference types).
TField* vxdfCreateDefaultField(TFieldType type, TvxComponentRoot* owner);

// ---- Field definitions ------------------------------------------------------------
class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* owner, std::string_view name, TFieldType type, int32_t size, bool required, int32_t fieldNo)
      : Name(name), DataType(type), Size(size), Required(required), FieldNo(fieldNo), owner_(owner) {}
  std::string Name;
  TFieldType DataType;
  int32_t Size;
  int32_t Precision = 0;
  bool Required;
  int32_t FieldNo;  // 1-based
  TFieldAttributes Attributes = 0;
  bool InternalCalcField = false;
  // A new field of the default class for this definition, owned by `owner`
  // and bound to `dataSet` (nullptr for a type without field class).
  TField* CreateField(TvxComponentRoot* owner, TDataSet* dataSet) const;
  TFieldDefs* GetCollection() const { return owner_; }

 private:
  TFieldDefs* owner_;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataSet) : dataSet_(dataSet) {}
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  // Adds a definition numbered after the existing ones (or `fieldNo` when
  // above 0); a duplicate name (ignoring case) raises "Duplicate field name".
  TFieldDef* Add(std::string_view name, TFieldType type, int32_t size = 0, bool required = false, int32_t fieldNo = 0);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  int IndexOf(std::string_view name) const;
  // The definition of that name or "Field '%s' not found".
  TFieldDef* Find(std::string_view name) const;
  // Fills the definitions from the dataset (TDataSet::InitFieldDefs).
  void Update();
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() { --updateCount_; }
  bool GetUpdated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }
  TDataSet* GetDataSet() const { return dataSet_; }

 private:
  TDataSet* dataSet_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
  int updateCount_ = 0;
  bool updated_ = false;
};

// ---- Index definitions -------------------------------------------------------------
struct TIndexDef {
  std::string Name;
  std::string Fields;         // field names separated by ';'
  std::string CaseInsFields;  // those compared without regard to case
  std::string DescFields;     // those in descending order
  TIndexOptions Options = 0;
};

class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataSet) : dataSet_(dataSet) {}
  TIndexDef* Add(std::string_view name, std::string_view fields, TIndexOptions options);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void Delete(int i) { items_.erase(items_.begin() + i); }
  int IndexOf(std::string_view name) const;
  // The definition of that name or "Index '%s' not found".
  TIndexDef* Find(std::string_view name) const;
  // The first definition whose fields begin with `fields` (names compared
  // without regard to case), or nullptr.
  TIndexDef* FindIndexForFields(std::string_view fields) const;
  // As above, also requiring the case rule; raises "No index for fields".
  TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;
  // Copies the definitions of another list.
  void Assign(const TIndexDefs& source);
  // Asks the dataset to refresh the definitions (TDataSet::UpdateIndexDefs).
  void Update();
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() { --updateCount_; }
  bool GetUpdated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }

 private:
  TDataSet* dataSet_;
  std::vector<std::unique_ptr<TIndexDef>> items_;
  int updateCount_ = 0;
  bool updated_ = false;
};

// Splits "A;B; C" into trimmed names (empty names dropped).
std::vector<std::string> vxdfSplitFieldNames(std::string_view names);
