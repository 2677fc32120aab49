#include <gtest/gtest.h>

#include "vxnpNamedPipeTransport.h"
#include "vxreRemoteServerEngine.h"
#include "vxreRemoteStartup.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

namespace {

// After the remote layer's start-up the remote engine and the transports
// are component classes found by name, without regard to case.
TEST(RemoteStartup, RegistersTheRemoteEngineAndTransportClasses) {
  vxRemoteStartup();
  vxRemoteStartup();  // idempotent: a second start registers nothing twice
  struct {
    const char* Name;
    const TvxClassInfo* Class;
  } cases[] = {
      {"TvxRemoteServerEngine", &TvxRemoteServerEngine::ClassInfo()},
      {"tvxnamedpipetransport", &TvxNamedPipeTransport::ClassInfo()},
      {"TvxSharedMemoryTransport", &TvxSharedMemoryTransport::ClassInfo()},
      {"TVXWINSOCKTRANSPORT", &TvxWinsockTransport::ClassInfo()},
      {"TvxIPv4Transport", &TvxIPv4Transport::ClassInfo()},
  };
  for (auto& c : cases) EXPECT_EQ(TvxRegisterableComponent::rcFind(c.Name), c.Class) << c.Name;
  // The bases are not concrete classes and are not registered.
  EXPECT_EQ(TvxRegisterableComponent::rcFind("TvxBasePooledTransport"), nullptr);
  EXPECT_EQ(TvxRegisterableComponent::rcFind("TvxBaseDirectTransport"), nullptr);
  // The pooled transports stand on the direct transport base.
  EXPECT_TRUE(TvxWinsockTransport::ClassInfo().InheritsFrom(TvxBaseDirectTransport::ClassInfo()));
}

}  // namespace
