// Start-up of the remote layer: the client layer, then the remote component classes by name.
#include "vxreRemoteStartup.h"

#include "vxdbStartup.h"
#include "vxllStartup.h"
#include "vxnpNamedPipeTransport.h"
#include "vxreRemoteServerEngine.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

namespace {

// One unit per class: its start registers the class, its end unregisters it.
template <class C>
void vxreRegisterClass() {
  TvxRegisterableComponent::rcRegister<C>();
}
template <class C>
void vxreUnregisterClass() {
  TvxRegisterableComponent::rcUnregister<C>();
}

}  // namespace

void vxRemoteStartup() {
  vxClientStartup();
  vxStartUnit("vxreRemoteServerEngine", vxreRegisterClass<TvxRemoteServerEngine>,
              vxreUnregisterClass<TvxRemoteServerEngine>);
  vxStartUnit("vxnpNamedPipeTransport", vxreRegisterClass<TvxNamedPipeTransport>,
              vxreUnregisterClass<TvxNamedPipeTransport>);
  vxStartUnit("vxtmSharedMemoryTransport", vxreRegisterClass<TvxSharedMemoryTransport>,
              vxreUnregisterClass<TvxSharedMemoryTransport>);
  vxStartUnit("vxtwWinsockTransport", vxreRegisterClass<TvxWinsockTransport>,
              vxreUnregisterClass<TvxWinsockTransport>);
  vxStartUnit("vxtwIPv4Transport", vxreRegisterClass<TvxIPv4Transport>, vxreUnregisterClass<TvxIPv4Transport>);
}
