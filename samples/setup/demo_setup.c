/*
 * A sample setup program: installs and uninstalls the demo camera.
 *
 *   demo_setup install     registers the demo capture interface, the device
 *                          "Demo Camera" by name with its module and plug-in,
 *                          and every Plug and Play camera of the demo's
 *                          hardware identifier, by a search of its class
 *   demo_setup uninstall   removes them again (the database goes with them)
 *
 * The module and the plug-in are registered by their full paths, in the
 * folder of this program.
 */
#include <stdio.h>
#include <string.h>

#include "demo_protocol.h"

static int failures = 0;

/* Every result by its name, and a failure with its meaning, from the header. */
static DWORD Report(const char *what, DWORD result) {
    const char *name = QvLensorResultName(result);
    printf("  %-40s %s\n", what, name ? name : "an unknown result");
    if (result != RES_OK) {
        printf("    0x%04lX: %s\n", (unsigned long)result, QvLensorResultMeaning(result));
        ++failures;
    }
    return result;
}

/* The folder of this program, with its trailing backslash. */
static void ProgramFolder(char *folder, DWORD size) {
    char *slash;
    GetModuleFileNameA(NULL, folder, size);
    slash = strrchr(folder, '\\');
    if (slash) slash[1] = '\0';
}

static void Install(void) {
    struct {
        InterfaceRegistrationBlock head;
        InterfaceEntry entry;
    } interfaces;
    struct {
        DeviceRegistrationBlock head;
        ModuleEntry module;
    } device;
    char folder[MAX_PATH];

    ProgramFolder(folder, sizeof(folder));
    memset(&interfaces, 0, sizeof(interfaces));
    interfaces.head.version = DATABASE_VERSION;
    interfaces.head.count = 1;
    lstrcpynA(interfaces.entry.name, DEMO_INTERFACE_NAME, sizeof(interfaces.entry.name));
    interfaces.entry.deviceNameOffset = DEMO_DEVICE_NAME_OFFSET;
    interfaces.entry.contextOffset = DEMO_CONTEXT_OFFSET;
    interfaces.entry.openCommand = DEMO_MSG_OPEN;

    memset(&device, 0, sizeof(device));
    device.head.version = DATABASE_VERSION;
    device.head.flags = INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN;
    lstrcpynA(device.head.deviceName, DEMO_DEVICE_NAME, sizeof(device.head.deviceName));
    _snprintf(device.head.plugInPath, sizeof(device.head.plugInPath) - 1, "%s%s", folder, DEMO_PLUGIN_FILE);
    device.head.count = 1;
    lstrcpynA(device.module.interfaceName, DEMO_INTERFACE_NAME, sizeof(device.module.interfaceName));
    device.module.moduleType = MODULE_TYPE_DLL;
    _snprintf(device.module.moduleName, sizeof(device.module.moduleName) - 1, "%s%s", folder, DEMO_MODULE_FILE);
    lstrcpynA(device.module.entryPointName, DEMO_MODULE_ENTRY, sizeof(device.module.entryPointName));

    Report("IMSG_BEGIN_INSTALL", QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, NULL));
    Report("IMSG_REGISTER_INTERFACES " DEMO_INTERFACE_NAME, QvLensorInstallEntryPoint(IMSG_REGISTER_INTERFACES, &interfaces));
    Report("IMSG_REGISTER_DEVICE \"" DEMO_DEVICE_NAME "\"", QvLensorInstallEntryPoint(IMSG_REGISTER_DEVICE, &device));

    /* The same module for the Plug and Play cameras, found by their class and
     * hardware identifier; no plug-in: Plug and Play tells their presence. */
    device.head.flags = 0;
    memset(device.head.deviceName, 0, sizeof(device.head.deviceName));
    memset(device.head.plugInPath, 0, sizeof(device.head.plugInPath));
    lstrcpynA(device.head.classGuid, DEMO_PNP_CLASS_GUID, sizeof(device.head.classGuid));
    lstrcpynA(device.head.hardwareId, DEMO_PNP_HARDWARE_ID, sizeof(device.head.hardwareId));
    Report("IMSG_REGISTER_DEVICE by search " DEMO_PNP_HARDWARE_ID, QvLensorInstallEntryPoint(IMSG_REGISTER_DEVICE, &device));
    Report("IMSG_END_INSTALL", QvLensorInstallEntryPoint(IMSG_END_INSTALL, NULL));
}

static void Uninstall(void) {
    DeviceUnregistrationBlock device;
    struct {
        InterfaceRegistrationBlock head;
        InterfaceEntry entry;
    } interfaces;

    memset(&device, 0, sizeof(device));
    device.version = DATABASE_VERSION;
    lstrcpynA(device.deviceName, DEMO_DEVICE_NAME, sizeof(device.deviceName));
    memset(&interfaces, 0, sizeof(interfaces));
    interfaces.head.version = DATABASE_VERSION;
    interfaces.head.count = 1;
    lstrcpynA(interfaces.entry.name, DEMO_INTERFACE_NAME, sizeof(interfaces.entry.name));

    Report("IMSG_BEGIN_INSTALL", QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, NULL));
    Report("IMSG_UNREGISTER_DEVICE \"" DEMO_DEVICE_NAME "\"", QvLensorInstallEntryPoint(IMSG_UNREGISTER_DEVICE, &device));
    memset(device.deviceName, 0, sizeof(device.deviceName));
    lstrcpynA(device.classGuid, DEMO_PNP_CLASS_GUID, sizeof(device.classGuid));
    lstrcpynA(device.hardwareId, DEMO_PNP_HARDWARE_ID, sizeof(device.hardwareId));
    Report("IMSG_UNREGISTER_DEVICE by class " DEMO_PNP_HARDWARE_ID, QvLensorInstallEntryPoint(IMSG_UNREGISTER_DEVICE, &device));
    Report("IMSG_UNREGISTER_INTERFACES " DEMO_INTERFACE_NAME, QvLensorInstallEntryPoint(IMSG_UNREGISTER_INTERFACES, &interfaces));
    Report("IMSG_END_INSTALL (the database goes)", QvLensorInstallEntryPoint(IMSG_END_INSTALL, NULL));
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "install") == 0) {
        Install();
    } else if (argc == 2 && strcmp(argv[1], "uninstall") == 0) {
        Uninstall();
    } else {
        fprintf(stderr, "usage: demo_setup install|uninstall\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
