// The record mapper engine.
#include "vxsrRecordMapperEngine.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "vxsdServerEngine.h"

namespace {
int CompareText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }
}  // namespace

TvxRecordMapperEngine::TvxRecordMapperEngine(TvxBaseRecordMapperDescriptor* descriptor, TvxAbstractCursor* target,
                                             TvxAbstractCursor* source) {
  auto* records = dynamic_cast<TvxRecordMapperDescriptor*>(descriptor);
  if (!records)
    throw EvxBaseRecordMapperEngineException::CreateCodeFmt(vxec::UnsupportedDescriptor,
                                                            "%s class is not supported: %s", "RecordMapperDescriptor",
                                                            descriptor->ClassName());
  // 1. The named fields, in the descriptor's order.
  std::vector<std::string> mapped;
  for (int i = 0; i < records->FieldMapperCount(); ++i) {
    TvxFieldMapperDescriptor* d = records->FieldMappers(i);
    engines_.push_back(TvxBaseFieldMapperEngine::CreateFieldMapperEngine(d, source, target));
    mapped.push_back(d->GetTargetFieldName());
  }
  // 2. The other target fields, in sorted name order.
  TvxFieldsDescriptor* fields = target->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<std::string> names;
  for (int i = 0; i < fields->Count(); ++i) names.push_back(fields->GetField(i)->GetName());
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return CompareText(a, b) < 0; });
  std::sort(mapped.begin(), mapped.end(), [](const auto& a, const auto& b) { return CompareText(a, b) < 0; });
  size_t m = 0;
  for (const std::string& name : names) {
    while (m < mapped.size() && CompareText(mapped[m], name) < 0) ++m;
    if (m < mapped.size() && CompareText(mapped[m], name) == 0) continue;
    TvxFieldDescriptor* field = fields->GetField(fields->GetFieldFromName(name));
    bool useDefault = records->GetApplyDefaults() && field->GetDefaultValue();
    if (!useDefault && !TvxBaseFieldMapperEngine::HasSpecialFieldMapperEngine(field->GetFieldType())) continue;
    auto extra = std::make_unique<TvxFieldMapperDescriptor>(std::string_view(), dlaFail, name);
    extra->SetUseDefault(records->GetApplyDefaults());
    extra_.push_back(std::move(extra));
    engines_.push_back(TvxBaseFieldMapperEngine::CreateFieldMapperEngine(extra_.back().get(), source, target));
  }
  // The engines of the plain field mapper class are called directly.
  for (auto& e : engines_) plain_.push_back(dynamic_cast<TvxFieldMapperEngine*>(e.get()));
  // The plan: which engines copy.
  copies_.resize(engines_.size());
  for (size_t i = 0; i < engines_.size(); ++i)
    if (plain_[i] && !plain_[i]->fmeGetCopy(copies_[i])) copies_[i] = TvxFieldMapperEngine::TCopy{};
}

TvxRecordMapperEngine::~TvxRecordMapperEngine() {
  engines_.clear();
  extra_.clear();
}

void TvxRecordMapperEngine::BeginMapping() {
  for (auto& e : engines_) e->BeginMapping();
}

void TvxRecordMapperEngine::EndMapping() {
  for (auto& e : engines_) e->EndMapping();
}

int32_t TvxRecordMapperEngine::MapRecord(const void* source, void* target) {
  const size_t n = engines_.size();
  const auto* s = static_cast<const uint8_t*>(source);
  auto* t = static_cast<uint8_t*>(target);
  for (size_t i = 0; i < n; ++i) {
    const TvxFieldMapperEngine::TCopy& copy = copies_[i];
    if (copy.Size != 0 && t) {
      // As MapField maps the field (the copy's contract).
      const uint8_t* from = copy.Bytes;
      if (!from && s && (s[copy.SourceNullAt] & copy.SourceNullMask) == 0) from = s + copy.SourceOffset;
      if (from) {
        uint8_t* to = t + copy.TargetOffset;
        if (copy.Text) {
          const size_t most = copy.Size - 1;
          const void* end = std::memchr(from, 0, most);
          const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - from) : most;
          std::memcpy(to, from, length);
          to[length] = 0;
        } else {
          switch (copy.Size) {  // the common sizes without a call
            case 1: *to = *from; break;
            case 2: std::memcpy(to, from, 2); break;
            case 4: std::memcpy(to, from, 4); break;
            case 8: std::memcpy(to, from, 8); break;
            default: std::memcpy(to, from, copy.Size);
          }
        }
        t[copy.TargetNullAt] = static_cast<uint8_t>(t[copy.TargetNullAt] & ~copy.TargetNullMask);
        continue;
      }
    }
    TvxFieldMapperEngine* plain = plain_[i];
    if (int32_t r = plain ? plain->MapField(source, target) : engines_[i]->MapField(source, target)) return r;
  }
  return 0;
}

void vxsrRecordMapperEngineInit() {
  TvxBaseRegisterableEngine::RegisterEngine<TvxRecordMapperEngine>(
      [](TvxBaseRecordMapperDescriptor* d, TvxAbstractCursor* t, TvxAbstractCursor* s) -> TvxBaseRecordMapperEngine* {
        return new TvxRecordMapperEngine(d, t, s);
      });
}

void vxsrRecordMapperEngineFini() { TvxBaseRegisterableEngine::UnregisterEngine<TvxRecordMapperEngine>(); }
