#include "manager/guarded_calls.h"

#include <string.h>

#include "manager/fault_guard.h"

namespace guarded {

namespace {

constexpr DWORD kDone = 1;
constexpr DWORD kFaulted = 0;

DWORD FreeLibraryBody(GuardFrame&, void* module, DWORD, void*) {
    FreeLibrary(static_cast<HMODULE>(module));
    return RES_OK;
}

DWORD PlugInBody(GuardFrame&, void* entryPoint, DWORD message, void* block) {
    return reinterpret_cast<PlugInEntryPoint>(entryPoint)(message, block);
}

DWORD CopyBody(GuardFrame&, void* to, DWORD size, void* from) {
    memcpy(to, from, size);
    return kDone;
}

}  // namespace

DWORD UnloadModule(HMODULE module, DWORD faultResult) {
    return RunGuarded(FreeLibraryBody, module, 0, nullptr, faultResult);
}

DWORD CallPlugIn(PlugInEntryPoint entryPoint, DWORD message, void* block, DWORD faultResult) {
    return RunGuarded(PlugInBody, reinterpret_cast<void*>(entryPoint), message, block, faultResult);
}

bool CopyCallerMemory(void* to, const void* from, DWORD size) {
    return RunGuarded(CopyBody, to, size, const_cast<void*>(from), kFaulted) == kDone;
}

}  // namespace guarded
