// Tests of vxllRegistries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vxllRegistries.h"

namespace {

// A descriptor family whose classes are built from an integer.
class TestDescriptor : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TestDescriptor, TvxBaseRegisterableDescriptor)
  VX_REGISTRY_FAMILY(TestDescriptor* (*)(int))
 public:
  explicit TestDescriptor(int v) : value(v) {}
  int value;
};
class TestSimpleDescriptor : public TestDescriptor {
  VX_CLASS_INFO(TestSimpleDescriptor, TestDescriptor)
 public:
  using TestDescriptor::TestDescriptor;
};
class TestOtherDescriptor : public TestDescriptor {
  VX_CLASS_INFO(TestOtherDescriptor, TestDescriptor)
 public:
  using TestDescriptor::TestDescriptor;
};

// An engine family with its own registry.
class TestEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(TestEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(TestEngine* (*)(const TestDescriptor*))
 public:
  explicit TestEngine(const TestDescriptor* d) : descriptor(d) {}
  const TestDescriptor* descriptor;
};
class TestSimpleEngine : public TestEngine {
  VX_CLASS_INFO(TestSimpleEngine, TestEngine)
 public:
  using TestEngine::TestEngine;
};

// A second family: its registry is separate.
class OtherFamilyEngine : public TvxBaseRegisterableEngine {
  VX_CLASS_INFO(OtherFamilyEngine, TvxBaseRegisterableEngine)
  VX_REGISTRY_FAMILY(OtherFamilyEngine* (*)())
};

VX_DECLARE_EXCEPTION(EvxTestEngineException, EvxBaseRegisterableEngineException);

// The factory of the family, as the families' own Parts build it.
std::unique_ptr<TestEngine> CreateEngineFor(const TestDescriptor& d) {
  std::string name = vxEngineClassNameOf(d.ClassName());
  auto* e = TvxBaseRegisterableEngine::FindEngineClass<TestEngine>(name);
  if (!e) vxRaiseUnknownEngine<EvxTestEngineException>("Test", name);
  return std::unique_ptr<TestEngine>(e->Create(&d));
}

TEST(Registries, LookupBeforeRegistrationCreatesNothing) {
  EXPECT_EQ(TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("TestSimpleDescriptor"), nullptr);
  EXPECT_EQ(TestDescriptor::Registry(), nullptr);
  EXPECT_EQ(TvxBaseRegisterableDescriptor::Registry(), nullptr);
}

TEST(Registries, RegisterFindCreateWithoutRegardToCase) {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TestSimpleDescriptor>();
  auto* e = TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("testsimpledescriptor");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Class, &TestSimpleDescriptor::ClassInfo());
  EXPECT_EQ(e->Name, "TestSimpleDescriptor");
  std::unique_ptr<TestDescriptor> d(e->Create(42));
  EXPECT_STREQ(d->ClassName(), "TestSimpleDescriptor");
  EXPECT_EQ(d->value, 42);
  EXPECT_TRUE(e->Class->InheritsFrom(TestDescriptor::ClassInfo()));
  EXPECT_TRUE(e->Class->InheritsFrom(TvxPersistent::ClassInfo()));
  // The family's other classes share the one registry.
  EXPECT_EQ(&TestSimpleDescriptor::Registry(), &TestDescriptor::Registry());
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TestSimpleDescriptor>();
  EXPECT_EQ(TestDescriptor::Registry(), nullptr);
}

TEST(Registries, OneClassUnderSeveralNames) {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TestSimpleDescriptor>("Simple");
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TestSimpleDescriptor>("Plain");
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TestOtherDescriptor>();
  EXPECT_EQ(TestDescriptor::Registry()->Count(), 3);
  EXPECT_EQ(TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("PLAIN")->Class,
            &TestSimpleDescriptor::ClassInfo());
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TestSimpleDescriptor>();
  EXPECT_EQ(TestDescriptor::Registry()->Count(), 1);
  EXPECT_EQ(TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("Simple"), nullptr);
  EXPECT_EQ(TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("Plain"), nullptr);
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TestOtherDescriptor>();
  EXPECT_EQ(TestDescriptor::Registry(), nullptr) << "freed with its last class";
}

TEST(Registries, DuplicateNameIsRefusedAndTheFirstStays) {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TestSimpleDescriptor>("Name");
  EXPECT_THROW(TvxBaseRegisterableDescriptor::RegisterDescriptor<TestOtherDescriptor>("NAME"), vxos::EStringListError);
  EXPECT_EQ(TvxBaseRegisterableDescriptor::FindDescriptorClass<TestDescriptor>("name")->Class,
            &TestSimpleDescriptor::ClassInfo());
  EXPECT_EQ(TestDescriptor::Registry()->Count(), 1);
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TestSimpleDescriptor>();
  EXPECT_EQ(TestDescriptor::Registry(), nullptr);
  // A refused first registration leaves no empty registry behind.
  TvxBaseRegisterableEngine::RegisterEngine<TestSimpleEngine>();
  EXPECT_THROW(TvxBaseRegisterableEngine::RegisterEngine<TestSimpleEngine>(), vxos::EStringListError);
  TvxBaseRegisterableEngine::UnregisterEngine<TestSimpleEngine>();
  EXPECT_EQ(TestEngine::Registry(), nullptr);
}

TEST(Registries, EngineForADescriptor) {
  EXPECT_EQ(vxEngineClassNameOf("TestSimpleDescriptor"), "TestSimpleEngine");
  EXPECT_EQ(vxEngineClassNameOf("TvxBaseDESCRIPTORxDescriptor"), "TvxBaseEnginexEngine");
  TvxBaseRegisterableEngine::RegisterEngine<TestSimpleEngine>();
  EXPECT_EQ(TvxBaseRegisterableEngine::FindEngineClass<OtherFamilyEngine>("TestSimpleEngine"), nullptr)
      << "families are separate";
  TestSimpleDescriptor d(1);
  auto engine = CreateEngineFor(d);
  EXPECT_STREQ(engine->ClassName(), "TestSimpleEngine");
  EXPECT_EQ(engine->descriptor, &d);
  TestOtherDescriptor other(2);
  try {
    CreateEngineFor(other);
    FAIL();
  } catch (const EvxTestEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15503);
    EXPECT_EQ(e.GetRawMessage(), "Unknown Test engine: \"TestOtherEngine\"");
  }
  TvxBaseRegisterableEngine::UnregisterEngine<TestSimpleEngine>();
  EXPECT_EQ(TestEngine::Registry(), nullptr);
}

TEST(Registries, PersistentAnswersWithoutCounting) {
  TestSimpleDescriptor d(0);
  void* p = &d;
  EXPECT_EQ(d.QueryInterface(TvxGuid{1, 2, 3, {}}, &p), VX_E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(d.AddRef(), -1);
  EXPECT_EQ(d.Release(), -1);
}

}  // namespace
