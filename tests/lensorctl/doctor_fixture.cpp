// Modules and plug-ins that the manager cannot use, one DLL per fault (chosen
// by a QV_DOCTOR_* definition at build time). Each exports a module entry
// point and a plug-in entry point, so that install accepts it and only
// loading it for real shows the fault.
#include <windows.h>

#include "QvLensor.h"

#if defined(QV_DOCTOR_needs_absent)
extern "C" __declspec(dllimport) DWORD WINAPI QvAbsentFunction();
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
#if defined(QV_DOCTOR_failing_init)
    if (reason == DLL_PROCESS_ATTACH) return FALSE;
#else
    (void)reason;
#endif
    return TRUE;
}

extern "C" __declspec(dllexport) DWORD WINAPI DoctorModuleEntryPoint(DWORD context, DWORD message, void*) {
#if defined(QV_DOCTOR_needs_absent)
    if (message == 0xFFFFFFFF) return QvAbsentFunction();
#else
    (void)message;
#endif
    return context;
}

extern "C" __declspec(dllexport) DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void* block) {
#if defined(QV_DOCTOR_faulting_caps)
    // An address the compiler cannot see through: a real access violation.
    static volatile DWORD* volatile unmapped = reinterpret_cast<DWORD*>(0x10);
    if (message == PMSG_QUERY_CAPS) *unmapped = message;
#elif defined(QV_DOCTOR_hanging_caps)
    if (message == PMSG_QUERY_CAPS) Sleep(INFINITE);
#endif
    if (message == PMSG_QUERY_CAPS) static_cast<PlugInCapsBlock*>(block)->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
    return 0;
}
