// A DLL that sends the library runtime messages from its entry function (see
// dllmain_caller.h).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvLensor.h"
#include "dllmain_caller.h"

namespace {

// Adds one result to the list by reading the variable, extending it and writing it back. The read
// is limited to 1008 of the 1024 bytes, which leaves room for a comma, eight hexadecimal digits
// and the NUL. With "0" stored, a result of 0x10 gives "0,10".
void AppendResult(DWORD result) {
    char results[1024] = {};
    GetEnvironmentVariableA(kCallerResults, results, sizeof results - 16);
    char one[16];
    std::snprintf(one, sizeof one, "%s%lx", results[0] ? "," : "", static_cast<unsigned long>(result));
    std::strcat(results, one);
    SetEnvironmentVariableA(kCallerResults, results);
}

DWORD Send(QvLensorEntryPointFn entry, const char* action, size_t length) {
    if (length == 4 && std::strncmp(action, "open", 4) == 0) return entry(nullptr, MSG_OPEN, nullptr);
    if (length == 5 && std::strncmp(action, "close", 5) == 0) return entry(nullptr, MSG_CLOSE, nullptr);
    if (length == 4 && std::strncmp(action, "stop", 4) == 0) return entry(nullptr, MSG_STOP_NOTIFICATION, nullptr);
    if (length == 5 && std::strncmp(action, "start", 5) == 0) {
        char client[32] = {};
        GetEnvironmentVariableA(kCallerClient, client, sizeof client);
        NotificationRequestBlock request = {};
        request.clientWindow = reinterpret_cast<HWND>(std::strtoul(client, nullptr, 16));
        return entry(nullptr, MSG_START_NOTIFICATION, &request);
    }
    // An unknown word sends nothing and is recorded as ffffffff, distinct from the fffffffe that
    // Run records when it has no entry point.
    return 0xFFFFFFFF;
}

void Run(const char* variable) {
    char actions[256] = {};
    if (!GetEnvironmentVariableA(variable, actions, sizeof actions)) return;
    // Looks the library up without loading it or taking a reference, since this runs under the
    // loader lock; it must already be in the process.
    HMODULE library = GetModuleHandleA("QvLensor.dll");
    auto entry = library ? reinterpret_cast<QvLensorEntryPointFn>(
                               reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")))
                         : nullptr;
    // Words are passed by pointer and length, not cut out: "open,stop" gives length 4 twice, with
    // the comma skipped in between.
    for (const char* action = actions; *action;) {
        size_t length = std::strcspn(action, ",");
        AppendResult(entry ? Send(entry, action, length) : 0xFFFFFFFE);
        action += length;
        if (*action == ',') ++action;
    }
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI CallerEntry(DWORD, DWORD, void*) { return 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) Run(kCallerOnAttach);
    if (reason == DLL_PROCESS_DETACH) Run(kCallerOnDetach);
    return TRUE;
}
