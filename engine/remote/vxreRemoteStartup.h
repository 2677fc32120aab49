// Start-up of the remote layer: the client layer below, then the remote
// units that register their component classes by name (the remote server
// engine and the named-pipe, shared-memory and TCP transports), so that
// TvxRegisterableComponent::rcFind finds them; shut-down unregisters them.
#pragma once

void vxRemoteStartup();
