// The demo of the whole road: a setup program installs the demo cameras, an
// application lists them with their presence and captures frames through the
// camera module, the application is told when the Plug and Play camera
// leaves and arrives, and the setup program uninstalls everything again.
//
// The samples run as programs of their own. Plug and Play is played by the
// test ground: it makes the demo's Plug and Play camera, and the stand-in
// configuration manager beside the programs reports its presence; since no
// device-change broadcast comes by itself here, the demo sends the hidden
// notification window the broadcasts Windows would send.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

#include "common/result_names.h"
#include "demo_protocol.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// The Imaging devices setup class, as DEMO_PNP_CLASS_GUID spells it.
const GUID kImageClass = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};

void Section(const char* title) { std::printf("\n== %s\n", title); }

void Say(const char* text) { std::printf("   %s\n", text); }

DWORD Step(const char* what, DWORD result) {
    char scratch[16];
    std::printf("  %-40s %s\n", what, ResultName(result, scratch));
    return result;
}

// Runs one of the sample programs beside the demo and waits for it.
DWORD RunSample(const std::string& commandLine) {
    std::printf("  > %s\n", commandLine.c_str());
    std::string command = "\"" + ProgramFolder() + commandLine.substr(0, commandLine.find(' ')) + ".exe\"" +
                          commandLine.substr(commandLine.find(' '));
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    REQUIRE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    REQUIRE(WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return exitCode;
}

// What the sample plug-in reads: the camera software's own note of whether
// the camera is connected.
void SetPlugInPresence(DWORD present) {
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QvLensorSamples\\Status", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) == ERROR_SUCCESS);
    RegSetValueExA(key, DEMO_DEVICE_NAME, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&present), sizeof(present));
    RegCloseKey(key);
}

// The devnode of a device of this process's own device information set,
// valid while `set` lives.
DWORD DevnodeOf(HDEVINFO set, const std::string& instanceId) {
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i, data.cbSize = sizeof(data)) {
        char id[MAX_DEVICE_ID_LEN];
        if (SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof(id), nullptr) && lstrcmpiA(id, instanceId.c_str()) == 0)
            return data.DevInst;
    }
    FAIL("the Plug and Play camera is not in the device set");
    return 0;
}

// Sends the hidden notification window what Windows broadcasts when the
// devnode arrives or leaves.
void Broadcast(WPARAM event, DWORD devnode) {
    HWND hidden = FindWindowA("LensorDevNotification", "Device Notification Window");
    REQUIRE(hidden != nullptr);
    DEV_BROADCAST_DEVNODE header = {};
    header.dbcd_size = sizeof(header);
    header.dbcd_devicetype = DBT_DEVTYP_DEVNODE;
    header.dbcd_devnode = devnode;
    SendMessageA(hidden, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&header));
}

const char* EventName(DWORD code) {
    switch (code) {
    case NOTIFY_DEVICES_CHANGED: return "NOTIFY_DEVICES_CHANGED";
    case NOTIFY_DEVICE_ARRIVED: return "NOTIFY_DEVICE_ARRIVED";
    case NOTIFY_DEVICE_REMOVED: return "NOTIFY_DEVICE_REMOVED";
    default: return "an unknown event";
    }
}

// Waits up to two seconds for the next NOTIFY_MESSAGE to `window`; its event code, or 0.
DWORD NextNotification(HWND window) {
    DWORD deadline = GetTickCount() + 2000;
    while (static_cast<LONG>(deadline - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message != NOTIFY_MESSAGE) {
                DispatchMessageA(&msg);
                continue;
            }
            const auto* record = reinterpret_cast<const NotificationRecord*>(msg.wParam);
            std::printf("  NOTIFY_MESSAGE                           %s \"%s\"\n", EventName(record->eventCode),
                        record->description);
            return record->eventCode;
        }
    }
    Say("no notification came");
    return 0;
}

}  // namespace

TEST_CASE("the whole road") {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("QvLensor demo: a setup program and an application driving the demo cameras\n");
    DeleteDatabase();

    Section("Plug and Play: the test ground plugs in the demo's USB camera");
    PnpGround ground;
    PnpDeviceDraft wanted;
    wanted.name = "QVDEMOCAM";
    wanted.setupClass = kImageClass;
    wanted.hardwareIds = std::vector<std::string>{"QVDEMO\\USBCAM", "QVDEMO\\GENERIC"};
    wanted.description = DEMO_PNP_DEVICE_NAME;
    wanted.configFlags = 0;
    wanted.driverDesc = DEMO_PNP_DEVICE_NAME;
    wanted.status = DN_DRIVER_LOADED;
    const std::string camera = ground.Add(wanted);
    std::printf("   %s, \"%s\", driver loaded\n", camera.c_str(), DEMO_PNP_DEVICE_NAME);
    SetPlugInPresence(1);
    Say("and the camera software of \"" DEMO_DEVICE_NAME "\" notes its camera as connected");

    Section("Setup program: install");
    CHECK(RunSample("demo_setup install") == 0);

    Section("Application: the cameras and their presence");
    Say("\"" DEMO_DEVICE_NAME "\" is answered by its status plug-in, \"" DEMO_PNP_DEVICE_NAME "\" by Plug and Play");
    CHECK(RunSample("demo_app list") == 0);

    Section("Application: open the camera's interface and capture");
    CHECK(RunSample("demo_app capture") == 0);

    Section("Application: told when the USB camera leaves and arrives");
    HWND window = CreateWindowExA(0, "STATIC", "demo", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    REQUIRE(window != nullptr);
    NotificationRequestBlock request = {};
    request.clientWindow = window;
    request.deviceNamed = 1;
    lstrcpynA(request.description, DEMO_PNP_DEVICE_NAME, sizeof(request.description));
    CHECK(Step("MSG_START_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_START_NOTIFICATION, &request)) == RES_OK);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    REQUIRE(set != INVALID_HANDLE_VALUE);
    const DWORD devnode = DevnodeOf(set, camera);

    Say("unplugged: its driver unloads, Windows broadcasts DBT_DEVICEREMOVECOMPLETE");
    ground.SetStatus(camera, 0);
    Broadcast(DBT_DEVICEREMOVECOMPLETE, devnode);
    CHECK(NextNotification(window) == NOTIFY_DEVICE_REMOVED);
    Say("plugged in again: DBT_DEVICEARRIVAL");
    ground.SetStatus(camera, DN_DRIVER_LOADED);
    Broadcast(DBT_DEVICEARRIVAL, devnode);
    CHECK(NextNotification(window) == NOTIFY_DEVICE_ARRIVED);
    SetupDiDestroyDeviceInfoList(set);
    CHECK(Step("MSG_STOP_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_STOP_NOTIFICATION, nullptr)) == RES_OK);
    DestroyWindow(window);

    Section("Setup program: uninstall");
    CHECK(RunSample("demo_setup uninstall") == 0);
    CHECK_FALSE(KeyExists(kRootPath));
    Say(KeyExists(kRootPath) ? "the database is still there" : "the database is gone");
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\QvLensorSamples\\Status");
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\QvLensorSamples");
}

int main(int argc, char** argv) {
    doctest::Context context(argc, argv);
    // A transcript, not a test report: only failures are printed besides it.
    context.setOption("minimal", true);
    context.setOption("no-version", true);
    const int failed = context.run();
    std::printf("\n%s\n", failed ? "The demo ended with failures." : "The demo ran the whole road.");
    return failed;
}
