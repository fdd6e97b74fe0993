// What the tools (lensorctl, the Cameras applet) take from the library's own
// code: the static library qvlensor_internal, built once from the library's
// sources and never shipped. Everything else the tools ask of the manager
// goes through the exports of QvLensor.h. No tool includes another header of
// src/: tools/CMakeLists.txt stops the configuration when one does.
//
// One line a thing, with why the exports cannot do its job:
// - RegKey, LoadedModule, KernelHandle, DeviceInfoSet, CriticalSection: the library's owners, released on every path.
// - db:: (the database's names and readers): lensorctl and the applet show what no message answers (plug-ins, bindings).
// - names::EqualIgnoringCase: lensorctl compares interface names and descriptions as the manager compares them.
// - LoadNamedModule: certify and probe load a registered DLL by the manager's own safe search, and by no other.
// - FindNextDevice: lensorctl install names the devices that a registration by search would register.
// - StandingDescription, Candidates: lensorctl doctor finds the device that stands for a name as the status query does.
// - ParseGuidString: lensorctl reads a setup class's text as that registration reads it.
#pragma once

#include "install/guid.h"
#include "manager/module_loading.h"
#include "manager/names.h"
#include "manager/owners.h"
#include "manager/registry.h"
#include "status/pnp_search.h"
