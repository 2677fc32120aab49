// Base of the table mapper descriptors.
#include "vxsdTableMapperDescriptorBase.h"

#include <strings.h>

#include "vxllStartup.h"

namespace {

// Smallest stream form of a nested table mapper with its class name: an
// identifier of at least one character (3), the version (2), two empty
// strings (4), a Boolean (1) and the count (2).
constexpr int64_t kMinNestedBytes = 12;

thread_local int32_t readDepth = 0;

struct TDepthScope {
  TDepthScope() {
    if (++readDepth > vxMaxTableMapperDepth) {
      --readDepth;
      throw EvxBaseTableMapperDescriptorException::CreateCodeMsg(vxec::IncompatibleStream,
                                                                 "Table mappers are nested too deeply");
    }
  }
  ~TDepthScope() { --readDepth; }
  TDepthScope(const TDepthScope&) = delete;
  TDepthScope& operator=(const TDepthScope&) = delete;
};

const TvxRegistryEntry<TvxBaseTableMapperDescriptor::TvxFactory>* FindTableClass(std::string_view name) {
  const auto* entry = TvxBaseRegisterableDescriptor::FindDescriptorClass<TvxBaseTableMapperDescriptor>(name);
  if (!entry)
    throw EvxBaseTableMapperDescriptorException::CreateCodeFmt(vxec::UnsupportedDescriptor,
                                                               "%s class is not supported: %s",
                                                               "TableMapperDescriptor", std::string(name).c_str());
  return entry;
}

}  // namespace

TvxBaseTableMapperDescriptor::~TvxBaseTableMapperDescriptor() { ClearTableMappers(); }

TvxBaseRecordMapperDescriptor* TvxBaseTableMapperDescriptor::SetRecordMapper(std::string_view className) {
  const auto* entry = TvxBaseRegisterableDescriptor::FindDescriptorClass<TvxBaseRecordMapperDescriptor>(className);
  if (!entry)
    throw EvxBaseRecordMapperDescriptorException::CreateCodeFmt(vxec::UnsupportedDescriptor,
                                                                "%s class is not supported: %s",
                                                                "RecordMapperDescriptor", std::string(className).c_str());
  recordMapper_.reset();
  recordMapper_.reset(entry->Create());
  return recordMapper_.get();
}

TvxBaseTableMapperDescriptor* TvxBaseTableMapperDescriptor::AddTableMapper(std::string_view name,
                                                                           std::string_view className) {
  if (IndexOfTableMapper(name) >= 0)
    throw EvxBaseTableMapperDescriptorException::CreateCodeFmt(10009, "Duplicated table name: %s",
                                                               std::string(name).c_str());
  std::unique_ptr<TvxBaseTableMapperDescriptor> mapper(
      className.empty() ? new TvxBaseTableMapperDescriptor() : FindTableClass(className)->Create());
  mapper->name_ = name;
  mapper->parent_ = this;
  tableMappers_.push_back(std::move(mapper));
  return tableMappers_.back().get();
}

int TvxBaseTableMapperDescriptor::IndexOfTableMapper(std::string_view name) const {
  for (size_t i = 0; i < tableMappers_.size(); ++i) {
    const std::string& n = tableMappers_[i]->name_;
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

void TvxBaseTableMapperDescriptor::ClearTableMappers() {
  recordMapper_.reset();
  while (!tableMappers_.empty()) tableMappers_.pop_back();
}

std::unique_ptr<TvxBaseTableMapperDescriptor> TvxBaseTableMapperDescriptor::Clone() const {
  TvxMemoryStream stream;
  {
    TvxWriter writer(&stream);
    Write(writer, vxEngineVersion);
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  std::unique_ptr<TvxBaseTableMapperDescriptor> copy(
      &GetClassInfo() == &TvxBaseTableMapperDescriptor::ClassInfo() ? new TvxBaseTableMapperDescriptor()
                                                                    : FindTableClass(ClassName())->Create());
  TvxReader reader(&stream);
  copy->Read(reader);
  return copy;
}

void TvxBaseTableMapperDescriptor::Write(TvxWriter& writer, int32_t engineVersion) const {
  writer.WriteInteger(1);
  writer.WriteString(name_);
  writer.WriteString(mapTo_);
  writer.WriteBoolean(recordMapper_ != nullptr);
  if (recordMapper_) vxWriteRecordMapperDescriptor(*recordMapper_, writer, engineVersion);
  writer.WriteInteger(TableMapperCount());
  for (const auto& m : tableMappers_) vxWriteTableMapperDescriptor(*m, writer, engineVersion);
}

void TvxBaseTableMapperDescriptor::Read(TvxReader& reader) {
  TDepthScope depth;  // M2: nesting capped
  if (reader.ReadInteger() != 1) throw EvxBaseTableMapperDescriptorException::CreateCode(vxec::IncompatibleStream);
  name_ = reader.ReadString();
  mapTo_ = reader.ReadString();
  recordMapper_.reset();
  if (reader.ReadBoolean()) recordMapper_ = vxReadRecordMapperDescriptor(reader);
  const int32_t count = reader.ReadInteger();
  // M2: the count must fit the bytes that are left.
  TvxStream* stream = reader.GetStream();
  const int64_t left = stream ? static_cast<int64_t>(stream->GetSize()) - reader.GetPosition() : 0;
  if (count < 0 || count > left / kMinNestedBytes)
    throw EvxBaseTableMapperDescriptorException::CreateCodeMsg(vxec::IncompatibleStream,
                                                               "Invalid count of nested table mappers");
  while (!tableMappers_.empty()) tableMappers_.pop_back();
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TvxBaseTableMapperDescriptor> nested = vxReadTableMapperDescriptor(reader);
    nested->parent_ = this;
    tableMappers_.push_back(std::move(nested));
  }
}

void vxWriteTableMapperDescriptor(const TvxBaseTableMapperDescriptor& descriptor, TvxWriter& writer,
                                  int32_t engineVersion) {
  writer.WriteIdent(descriptor.ClassName());
  descriptor.Write(writer, engineVersion);
}

std::unique_ptr<TvxBaseTableMapperDescriptor> vxReadTableMapperDescriptor(TvxReader& reader) {
  const std::string name = reader.ReadIdent();
  std::unique_ptr<TvxBaseTableMapperDescriptor> descriptor(FindTableClass(name)->Create());
  descriptor->Read(reader);  // M3: the unique_ptr frees it when Read raises
  return descriptor;
}

void vxsdTableMapperDescriptorBaseStartup() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxBaseTableMapperDescriptor>();
}

void vxsdTableMapperDescriptorBaseShutdown() { TvxBaseTableMapperDescriptor::Registry().reset(); }
