// Ordered start-up and shut-down of the engine's units.
//
// Units do not initialise themselves from static constructors (those are
// dropped from static libraries and run in no defined order). Instead each
// layer has one start-up routine that first starts the layer below and then
// starts its own units, in the engine's fixed order, through vxStartUnit.
// vxShutdown runs the finalisers of every started unit in reverse order.
//
//   vxFoundationStartup();   // foundation units
//   vxDictionaryStartup();   // calls vxFoundationStartup() first, then its own
//
// Programs and tests call the start-up of the highest layer they use; every
// call is idempotent and thread-safe.
#pragma once
#include <cstdint>

// Engine version: stored in files, passed by clients, announced by servers.
constexpr int32_t vxEngineVersion = 20804;

using TvxUnitProc = void (*)();

// Runs `init` once for the unit `name` (nullptr allowed) and records `fini`
// (nullptr allowed) for vxShutdown. Later calls with the same name do nothing.
void vxStartUnit(const char* name, TvxUnitProc init, TvxUnitProc fini);
// True when the unit has been started and not shut down.
bool vxUnitStarted(const char* name);
// Runs the finalisers of every started unit, last started first, and forgets
// them, so that a later start-up starts them again.
void vxShutdown();

// Start-up of the foundation's units in their order.
void vxFoundationStartup();
