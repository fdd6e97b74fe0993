// A camera module: its open command reads the device name and stores a
// context; it records every call and answers what its settings say.
#include "camera_module.h"

extern "C" {
__declspec(dllexport) CameraSettings cameraSettings = DefaultCameraSettings();
__declspec(dllexport) CameraLog cameraLog;

__declspec(dllexport) DWORD WINAPI CameraEntry(DWORD context, DWORD message, void* block) {
    ++cameraLog.calls;
    cameraLog.last.context = context;
    cameraLog.last.message = message;
    cameraLog.last.block = block;
    if (message != cameraSettings.openCommand) return cameraSettings.result;

    BYTE* bytes = static_cast<BYTE*>(block);
    const char* name = reinterpret_cast<const char*>(bytes + cameraSettings.nameOffset);
    int i = 0;
    for (; i < 255 && name[i]; ++i) cameraLog.openedName[i] = name[i];
    cameraLog.openedName[i] = '\0';
    if (cameraSettings.openResult != 0) return cameraSettings.openResult;

    const DWORD stored = static_cast<DWORD>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&cameraSettings.nextContext)) - 1);
    CopyMemory(bytes + cameraSettings.contextOffset, &stored, sizeof(stored));
    if (cameraSettings.revokeBlockOnOpen) {
        DWORD old = 0;
        VirtualProtect(block, 1, PAGE_NOACCESS, &old);
    }
    return 0;
}
}
