/*
 * A sample status plug-in. It tells whether a device is present from a value
 * that its camera's own software keeps: HKCU\Software\QvLensorSamples\Status,
 * a DWORD named after the device (1 connected, 0 not). A device it has no
 * value for is reported absent.
 */
#include "demo_protocol.h"

#define STATUS_KEY "Software\\QvLensorSamples\\Status"

DWORD WINAPI QvLensorPlugInEntryPoint(DWORD message, void *block) {
    if (message == PMSG_QUERY_CAPS) {
        ((PlugInCapsBlock *)block)->fields[PLUGIN_STATUS_SUPPORT_FIELD] = 1;
        return 0;
    }
    if (message == PMSG_QUERY_STATUS) {
        DeviceStatusRecord *record = (DeviceStatusRecord *)block;
        HKEY key;
        DWORD present = 0, size = sizeof(present);
        if (RegOpenKeyExA(HKEY_CURRENT_USER, STATUS_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            if (RegQueryValueExA(key, record->deviceName, NULL, NULL, (BYTE *)&present, &size) != ERROR_SUCCESS)
                present = 0;
            RegCloseKey(key);
        }
        record->status = present ? 1 : 0;
        return 0;
    }
    return 1;
}
