// Base of the table mapper descriptors: how the records of a source table
// become records of a target table (one record mapper for the table's own
// fields, one nested table mapper per nested table carried over). These
// descriptors arrive in requests from clients, so their reader trusts no
// count.
//
// Stream form (after the class name as an identifier): Int 1; Str name;
// Str map-to; Bool record mapper follows; [record mapper with its class
// name]; Int n; n nested table mappers, each with its class name. Derived
// classes append their values after these.
//
// Invariants:
//  M1. A table mapper owns its record mapper and its nested table mappers;
//      the parent link is a plain back reference.
//  M2. Reading refuses (15498) a negative count, a count the remaining bytes
//      could not hold, and nesting deeper than vxMaxTableMapperDepth;
//      nested mappers are appended one by one as they are read, so nothing
//      is reserved ahead of what the stream holds.
//  M3. A failed read frees the half-built descriptor and passes on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxsdRecordMapperDescriptorBase.h"

VX_DECLARE_EXCEPTION(EvxBaseTableMapperDescriptorException, EvxBaseRegisterableDescriptorException);

// The deepest nesting of table mappers a stream may carry.
constexpr int32_t vxMaxTableMapperDepth = 64;

class TvxBaseTableMapperDescriptor : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TvxBaseTableMapperDescriptor, TvxBaseRegisterableDescriptor)
  VX_REGISTRY_FAMILY(TvxBaseTableMapperDescriptor* (*)())
 public:
  // Name and map-to ".", no record mapper, no nested mappers.
  TvxBaseTableMapperDescriptor() = default;
  ~TvxBaseTableMapperDescriptor() override;
  TvxBaseTableMapperDescriptor(const TvxBaseTableMapperDescriptor&) = delete;
  TvxBaseTableMapperDescriptor& operator=(const TvxBaseTableMapperDescriptor&) = delete;

  TvxBaseTableMapperDescriptor* GetParent() const { return parent_; }
  const std::string& GetName() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  const std::string& GetMapTo() const { return mapTo_; }
  void SetMapTo(std::string_view name) { mapTo_ = name; }
  TvxBaseRecordMapperDescriptor* GetRecordMapper() const { return recordMapper_.get(); }
  int TableMapperCount() const { return static_cast<int>(tableMappers_.size()); }
  TvxBaseTableMapperDescriptor* GetTableMapper(int i) const { return tableMappers_[static_cast<size_t>(i)].get(); }

  // Replaces the record mapper by a new one of the class registered as
  // `className` (15499 when none); the descriptor keeps it.
  TvxBaseRecordMapperDescriptor* SetRecordMapper(std::string_view className);
  // A nested mapper of the class registered as `className` (empty: this
  // base class) named `name` with this descriptor as parent, appended;
  // 10009 "Duplicated table name: %s" when the name is taken (any case).
  TvxBaseTableMapperDescriptor* AddTableMapper(std::string_view name, std::string_view className = {});
  // The first nested mapper named `name` (any case), -1 when none.
  int IndexOfTableMapper(std::string_view name) const;
  // Frees the record mapper and every nested mapper (last first).
  void ClearTableMappers();
  // An independent copy of the same class (written for the engine's own
  // version and read back); the caller owns it.
  std::unique_ptr<TvxBaseTableMapperDescriptor> Clone() const;

  virtual void Write(TvxWriter& writer, int32_t engineVersion) const;
  // Reads into a fresh descriptor (M2, M3).
  virtual void Read(TvxReader& reader);

 private:
  TvxBaseTableMapperDescriptor* parent_ = nullptr;  // not owned
  std::string name_ = ".";
  std::string mapTo_ = ".";
  std::unique_ptr<TvxBaseRecordMapperDescriptor> recordMapper_;
  std::vector<std::unique_ptr<TvxBaseTableMapperDescriptor>> tableMappers_;
};

// The class name as an identifier, then the descriptor's Write.
void vxWriteTableMapperDescriptor(const TvxBaseTableMapperDescriptor& descriptor, TvxWriter& writer,
                                  int32_t engineVersion);
// A new descriptor of the class the stream names (15499 when the family has
// no such class), read; the caller owns it.
std::unique_ptr<TvxBaseTableMapperDescriptor> vxReadTableMapperDescriptor(TvxReader& reader);

// Start-up registers TvxBaseTableMapperDescriptor; shut-down frees the registry.
void vxsdTableMapperDescriptorBaseStartup();
void vxsdTableMapperDescriptorBaseShutdown();
