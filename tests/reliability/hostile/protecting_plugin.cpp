// A status plug-in that, asked for a status, makes the page named by the
// environment variable QV_PROTECT_PAGE (a hexadecimal address) inaccessible:
// the caller's block goes away while the manager's message runs, as when
// another thread of the host frees it. Then it answers status 1.
#include <windows.h>
#include <stdlib.h>

#include "QvLensor.h"

extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
    if (message == PMSG_QUERY_CAPS) {
        static_cast<PlugInCapsBlock*>(block)->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
        return 0;
    }
    if (message != PMSG_QUERY_STATUS) return 1;
    char text[32];
    const DWORD length = GetEnvironmentVariableA("QV_PROTECT_PAGE", text, sizeof(text));
    if (length != 0 && length < sizeof(text)) {
        DWORD old = 0;
        VirtualProtect(reinterpret_cast<void*>(strtoul(text, nullptr, 16)), 1, PAGE_NOACCESS, &old);
    }
    static_cast<DeviceStatusRecord*>(block)->status = 1;
    return 0;
}
