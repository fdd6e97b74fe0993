#include "host_guard.h"

#include "manager/fault_guard.h"

namespace {

struct Call {
    Library* lib;
    void* handle;
    DWORD message;
    void* parameter;
};

DWORD MakeCall(GuardFrame&, void* call, DWORD, void*) {
    const Call& c = *static_cast<Call*>(call);
    if (c.handle) return c.lib->Run(c.handle, c.message, c.parameter).code;
    // Without a handle, the message number picks the entry point: from IMSG_BEGIN_INSTALL upwards
    // it is the install one.
    const bool install = c.message >= IMSG_BEGIN_INSTALL;
    return (install ? c.lib->Install(c.message, c.parameter) : c.lib->Run(c.message, c.parameter)).code;
}

}  // namespace

Result CallUnderHostGuard(Library& lib, void* handle, DWORD message, void* parameter) {
    Call call{&lib, handle, message, parameter};
    return RunGuarded(MakeCall, &call, 0, nullptr, kFaultReachedHost);
}
