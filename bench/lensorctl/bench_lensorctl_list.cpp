// bench_lensorctl_list; sizes from QV_BENCH_REGISTERED (R, 20000) and
// QV_BENCH_PNP_DEVICES (P, 200).
//
// With R registered devices, the first P of them also Plug and Play devices
// of the test ground (every other one with its driver loaded), the time of
// `lensorctl list` (a process of its own, started, run to its end, its output
// read through a pipe) against one MSG_ENUM_DEVICE_STATUS of the same
// devices in this process. The list may cost at most 1.5 times the message.
// Each time is the best of a few rounds in this one run.
#include <windows.h>
#include <cfgmgr32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {2A6F4C81-93D5-4E17-B8A0-6C3E1F9D5B42}
constexpr GUID kClass = {0x2a6f4c81, 0x93d5, 0x4e17, {0xb8, 0xa0, 0x6c, 0x3e, 0x1f, 0x9d, 0x5b, 0x42}};

std::string Description(DWORD i) {
    char text[64];
    wsprintfA(text, "QvBench List Camera %05lu", i);
    return text;
}

void MakeDatabase(DWORD registered) {
    DeleteDatabase();
    CreateKey(std::string(kRootPath) + "\\Info");
    CreateKey(std::string(kRootPath) + "\\Interfaces");
    HKEY devices = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kRootPath) + "\\Devices").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &devices, nullptr) == ERROR_SUCCESS);
    for (DWORD i = 0; i < registered; ++i) {
        HKEY device = nullptr;
        REQUIRE(RegCreateKeyExA(devices, Description(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device,
                                nullptr) == ERROR_SUCCESS);
        DWORD flag = INSTALL_FLAG_BY_NAME;
        RegSetValueExA(device, "InstallFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof(flag));
        RegCloseKey(device);
    }
    RegCloseKey(devices);
}

// `lensorctl list` run to its end; the bytes it wrote.
DWORD RunList() {
    ChildOptions options;
    options.captureOutput = true;
    const ChildRun run = RunChild(BesideCommand("lensorctl.exe", "list"), 600000, options);
    REQUIRE(run.ended);
    CHECK(run.exitCode == 0);
    return static_cast<DWORD>(run.output.size());
}

}  // namespace

TEST_CASE("lensorctl list against MSG_ENUM_DEVICE_STATUS") {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const DWORD registered = Setting("QV_BENCH_REGISTERED", 20000);
    const DWORD pnpCount = Setting("QV_BENCH_PNP_DEVICES", 200);
    PnpGround ground;
    for (DWORD i = 0; i < pnpCount; ++i) {
        PnpDeviceDraft wanted;
        char name[32];
        wsprintfA(name, "QVBENCHLIST_%05lu", i);
        wanted.name = name;
        wanted.setupClass = kClass;
        wanted.hardwareIds = std::vector<std::string>{std::string("QV\\") + name};
        wanted.description = Description(i);
        wanted.configFlags = 0;
        wanted.status = (i % 2) ? DN_DRIVER_LOADED : 0;
        ground.Add(wanted);
    }
    MakeDatabase(registered);

    double message = 0;
    {
        Library lib(false);
        std::vector<BYTE> bytes(DEVICE_STATUS_LIST_BLOCK_SIZE(registered));
        auto* list = reinterpret_cast<DeviceStatusListBlock*>(bytes.data());
        message = Best(3, [&] {
            list->count = registered;
            REQUIRE(lib.Run(MSG_ENUM_DEVICE_STATUS, list) == Result(RES_OK));
        });
        REQUIRE(list->count == registered);
    }
    DWORD written = 0;
    const double listed = Best(3, [&] { written = RunList(); });
    printf("%lu registered devices (%lu of them Plug and Play devices), %lu bytes listed\n", registered, pnpCount, written);
    printf("MSG_ENUM_DEVICE_STATUS  %8.3f s\n", message);
    printf("lensorctl list          %8.3f s (the whole process)\n", listed);
    printf("ratio list/message      %8.2f  (target: at most 1.50)\n", listed / message);
    CHECK(written > registered * 20);
    DeleteDatabase();
}
