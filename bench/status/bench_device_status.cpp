// bench_device_status; sizes from QV_BENCH_PNP_DEVICES (P, 2000),
// QV_BENCH_REGISTERED (R, 200) and QV_BENCH_NAMES (L, 10000).
//
// 1. With P Plug and Play devices of the test ground and R registered devices
//    (each named after the description of every (P/R)-th Plug and Play device,
//    so the last one lies near the end of the set), the time of one
//    MSG_ENUM_DEVICE_STATUS against the floor, a bare walk of the same device
//    set reading the same three properties of every device, and against R
//    calls of MSG_GET_DEVICE_STATUS (estimated from an even sample of
//    QV_BENCH_SINGLE_CALLS of them, 20 by default).
// 2. The cost per name of MSG_ENUM_DEVICES over L registered devices, against
//    a bare RegEnumKeyExA walk of the same key.
// Each time is the best of a few rounds in this one run.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {5B2D8E14-3C7A-4F61-A0D2-9E8C1B7F20BE}
constexpr GUID kClass = {0x5b2d8e14, 0x3c7a, 0x4f61, {0xa0, 0xd2, 0x9e, 0x8c, 0x1b, 0x7f, 0x20, 0xbe}};

using GetPropertyFn = CONFIGRET(WINAPI*)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG);

std::string Description(DWORD i) {
    char text[64];
    wsprintfA(text, "QvBench Camera %05lu", i);
    return text;
}

// The floor of the status list: every device of all classes, its config
// flags, hardware identifiers and description read into one buffer.
DWORD BareWalk(GetPropertyFn getProperty) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    REQUIRE(set != INVALID_HANDLE_VALUE);
    static char buffer[4097];
    SP_DEVINFO_DATA data;
    DWORD readable = 0;
    for (DWORD i = 0;; ++i) {
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
        DWORD flags = 0;
        ULONG length = sizeof(flags);
        getProperty(data.DevInst, CM_DRP_CONFIGFLAGS, nullptr, &flags, &length, 0);
        length = 4096;
        if (getProperty(data.DevInst, CM_DRP_HARDWAREID, nullptr, buffer, &length, 0) != CR_SUCCESS) continue;
        length = 4096;
        if (getProperty(data.DevInst, CM_DRP_DEVICEDESC, nullptr, buffer, &length, 0) == CR_SUCCESS) ++readable;
    }
    SetupDiDestroyDeviceInfoList(set);
    return readable;
}

void AddDeviceKeys(DWORD count) {
    HKEY devices = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kRootPath) + "\\Devices").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &devices, nullptr) == ERROR_SUCCESS);
    for (DWORD i = 0; i < count; ++i) {
        HKEY device = nullptr;
        REQUIRE(RegCreateKeyExA(devices, Description(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device,
                                nullptr) == ERROR_SUCCESS);
        DWORD flag = INSTALL_FLAG_BY_NAME;
        RegSetValueExA(device, "InstallFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof(flag));
        RegCloseKey(device);
    }
    RegCloseKey(devices);
}

void MakeDatabase() {
    DeleteDatabase();
    CreateKey(std::string(kRootPath) + "\\Info");
    CreateKey(std::string(kRootPath) + "\\Interfaces");
    CreateKey(std::string(kRootPath) + "\\Devices");
}

}  // namespace

TEST_CASE("device status list against the Plug and Play walk") {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const DWORD pnpCount = Setting("QV_BENCH_PNP_DEVICES", 2000);
    const DWORD registered = Setting("QV_BENCH_REGISTERED", 200);
    const DWORD step = pnpCount / registered;
    HMODULE cfgmgr = LoadLibraryA("cfgmgr32.dll");
    REQUIRE(cfgmgr != nullptr);
    auto getProperty = reinterpret_cast<GetPropertyFn>(
        reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Get_DevNode_Registry_PropertyA")));
    REQUIRE(reinterpret_cast<void*>(getProperty) != nullptr);

    PnpGround ground;
    double start = Now();
    for (DWORD i = 0; i < pnpCount; ++i) {
        PnpDeviceDraft wanted;
        char name[32];
        wsprintfA(name, "QVBENCH_%05lu", i);
        wanted.name = name;
        wanted.setupClass = kClass;
        wanted.hardwareIds = std::vector<std::string>{std::string("QV\\BENCH_") + name};
        wanted.description = Description(i);
        wanted.configFlags = 0;
        wanted.status = (i % 3) ? DN_DRIVER_LOADED : 0;
        ground.Add(wanted);
    }
    const double created = Now() - start;
    printf("created %lu Plug and Play devices in %.1f s\n", pnpCount, created);

    MakeDatabase();
    {
        HKEY devices = nullptr;
        REQUIRE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kRootPath) + "\\Devices").c_str(), 0, KEY_ALL_ACCESS,
                              &devices) == ERROR_SUCCESS);
        for (DWORD r = 0; r < registered; ++r) {
            HKEY device = nullptr;
            const std::string name = Description(step * r + step - 1);
            REQUIRE(RegCreateKeyExA(devices, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device, nullptr) ==
                    ERROR_SUCCESS);
            RegCloseKey(device);
        }
        RegCloseKey(devices);
    }
    Library lib(false);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));

    std::vector<BYTE> bytes(DEVICE_STATUS_LIST_BLOCK_SIZE(registered));
    auto* list = reinterpret_cast<DeviceStatusListBlock*>(bytes.data());
    DWORD readable = 0;
    const double floor = Best(3, [&] { readable = BareWalk(getProperty); });
    const double listed = Best(3, [&] {
        list->count = registered;
        REQUIRE(lib.Run(MSG_ENUM_DEVICE_STATUS, list) == Result(RES_OK));
    });
    REQUIRE(list->count == registered);
    DWORD present = 0;
    for (DWORD r = 0; r < registered; ++r) present += (&list->records[0])[r].status;
    // Each single query walks the set up to its device, so timing every
    // (R/S)-th of them and scaling by R/S estimates the R calls; S = R times
    // them all (minutes at the full size).
    const DWORD sample = Setting("QV_BENCH_SINGLE_CALLS", 20);
    const DWORD stride = sample && sample < registered ? registered / sample : 1;
    DWORD timed = 0;
    const double sampled = Best(1, [&] {
        for (DWORD r = stride / 2; r < registered; r += stride) {
            DeviceStatusRecord record = {};
            lstrcpyA(record.deviceName, (&list->records[0])[r].deviceName);
            REQUIRE(lib.Run(MSG_GET_DEVICE_STATUS, &record) == Result(RES_OK));
            ++timed;
        }
    });
    const double singles = sampled * registered / timed;
    printf("set walked: %lu devices with readable properties; %lu of %lu registered present\n", readable, present,
           registered);
    printf("bare walk (floor):              %8.1f ms\n", floor * 1e3);
    printf("MSG_ENUM_DEVICE_STATUS:         %8.1f ms\n", listed * 1e3);
    printf("%lu x MSG_GET_DEVICE_STATUS:    %8.1f ms (%lu calls timed, scaled)\n", registered, singles * 1e3, timed);
    printf("ratio status list / floor:      %8.2f (aim: at most 1.5)\n", listed / floor);
    printf("ratio single queries / list:    %8.2f\n", singles / listed);
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    lib.Unload();
    DeleteDatabase();
    start = Now();
}

TEST_CASE("device list cost per name") {
    const DWORD names = Setting("QV_BENCH_NAMES", 10000);
    MakeDatabase();
    double start = Now();
    AddDeviceKeys(names);
    printf("registered %lu devices in %.1f s\n", names, Now() - start);
    Library lib(false);
    std::vector<BYTE> bytes(DEVICE_LIST_BLOCK_SIZE(names));
    auto* list = reinterpret_cast<DeviceListBlock*>(bytes.data());
    for (bool open : {false, true}) {
        if (open) REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        const double listed = Best(5, [&] {
            list->count = names;
            REQUIRE(lib.Run(MSG_ENUM_DEVICES, list) == Result(RES_OK));
        });
        REQUIRE(list->count == names);
        HKEY devices = nullptr;
        REQUIRE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kRootPath) + "\\Devices").c_str(), 0, KEY_READ,
                              &devices) == ERROR_SUCCESS);
        const double floor = Best(5, [&] {
            char name[256];
            for (DWORD i = 0;; ++i) {
                DWORD length = sizeof(name);
                if (RegEnumKeyExA(devices, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            }
        });
        RegCloseKey(devices);
        printf("MSG_ENUM_DEVICES (%s): %lu names, %.2f us per name; bare RegEnumKeyExA %.2f us per name; ratio %.2f\n",
               open ? "manager open" : "not open", names, listed * 1e6 / names, floor * 1e6 / names, listed / floor);
    }
    CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    lib.Unload();
    DeleteDatabase();
}
