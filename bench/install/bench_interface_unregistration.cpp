// bench_interface_unregistration: IMSG_UNREGISTER_INTERFACES of U unused
// interfaces (QV_BENCH_INTERFACES, 100) among D registered devices
// (QV_BENCH_DEVICES, 20,000), each device with one interface subkey, against
// the floor: one bare walk of the Devices key that reads the same names (every
// device's name and the names of its subkeys). Each time is the best of
// QV_BENCH_ROUNDS (3) rounds in this one run; the unused interfaces are
// written again before each round.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qvtest.h"

namespace {


// Opens the key when it exists already, so a later round can write Camera again over the one the
// last removal left in place.
void Create(HKEY parent, const std::string& name, HeldKey& key) {
    REQUIRE(RegCreateKeyExA(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.key, nullptr) ==
            ERROR_SUCCESS);
}

// For REG_SZ the size must count the closing null; the callers get it from sizeof of a char array.
void SetValue(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
    REQUIRE(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS);
}

// Pads to five digits, so 42 with "Camera" gives "Camera 00042". wsprintfA isn't told the buffer's
// size, so prefixes must stay short: six letters, a space and ten digits at most make 17
// characters.
std::string Numbered(const char* prefix, DWORD i) {
    char text[64];
    wsprintfA(text, "%s %05lu", prefix, i);
    return text;
}

// Camera and the unused interfaces get the same three values; what sets them apart is that the
// devices have a subkey named Camera.
void WriteInterface(HKEY interfaces, const std::string& name) {
    HeldKey key;
    Create(interfaces, name, key);
    const DWORD numbers[3] = {4, 260, 0x50};
    SetValue(key.key, "R1OValue", REG_DWORD, &numbers[0], 4);
    SetValue(key.key, "R2OValue", REG_DWORD, &numbers[1], 4);
    SetValue(key.key, "MOCValue", REG_DWORD, &numbers[2], 4);
}

// The subkey created under each device bears the interface's name, which is what keeps Camera in
// use during the removal.
void WriteDevices(DWORD count) {
    HeldKey devices;
    Create(HKEY_LOCAL_MACHINE, kDevicesPath, devices);
    const DWORD type = MODULE_TYPE_DLL, flag = INSTALL_FLAG_BY_NAME;
    const char module[] = "camera_module.dll", entry[] = "CameraEntry";
    for (DWORD i = 0; i < count; ++i) {
        HeldKey device, binding;
        Create(devices.key, Numbered("Camera", i), device);
        SetValue(device.key, "InstallFlag", REG_DWORD, &flag, 4);
        Create(device.key, "Camera", binding);
        SetValue(binding.key, "ModuleType", REG_DWORD, &type, 4);
        SetValue(binding.key, "ModuleName", REG_SZ, module, sizeof(module));
        SetValue(binding.key, "ModuleEP", REG_SZ, entry, sizeof(entry));
    }
}

// Every device's name and the names of its subkeys; answers how many of
// those subkeys there were.
DWORD BareWalk() {
    HeldKey devices;
    REQUIRE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDevicesPath, 0, KEY_READ, &devices.key) == ERROR_SUCCESS);
    DWORD subkeys = 0;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // The call replaces length with the name's length without its null. Left at 12 after
        // "Camera 00000", it would be too small for the next name, which needs 13, and the walk
        // would end early.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(devices.key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // The device must be opened before the inner loop, which reads subkey names into the same
        // buffer.
        HeldKey device;
        if (RegOpenKeyExA(devices.key, name, 0, KEY_READ, &device.key) != ERROR_SUCCESS) continue;
        for (DWORD j = 0;; ++j) {
            length = sizeof(name);
            if (RegEnumKeyExA(device.key, j, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            ++subkeys;
        }
    }
    return subkeys;
}

}  // namespace

TEST_CASE("interface removal against one walk of the Devices key") {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const DWORD unused = Setting("QV_BENCH_INTERFACES", 100);
    const DWORD deviceCount = Setting("QV_BENCH_DEVICES", 20000);
    const int rounds = static_cast<int>(Setting("QV_BENCH_ROUNDS", 3));
    DeleteDatabase();
    SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION);
    double start = Now();
    WriteDevices(deviceCount);
    std::printf("registered %lu devices in %.1f s\n", static_cast<unsigned long>(deviceCount), Now() - start);

    // One buffer holds the header and, directly behind it, one entry for each unused interface;
    // count must agree with the entries allocated.
    std::vector<BYTE> bytes(sizeof(InterfaceRegistrationBlock) + unused * sizeof(InterfaceEntry));
    auto* block = reinterpret_cast<InterfaceRegistrationBlock*>(bytes.data());
    block->version = DATABASE_VERSION;
    block->count = static_cast<LONG>(unused);
    auto* entries = reinterpret_cast<InterfaceEntry*>(block + 1);
    // The rounds write their registry keys from these same names, so the request and the database
    // can't drift apart.
    for (DWORD i = 0; i < unused; ++i) std::strcpy(entries[i].name, Numbered("Unused", i).c_str());

    Library lib(false);
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    double removal = 1e30;
    // Timed by hand rather than through Best, because each removal needs its interfaces written
    // again and that work must stay outside the clock.
    for (int round = 0; round < rounds; ++round) {
        {
            HeldKey interfaces;
            Create(HKEY_LOCAL_MACHINE, kInterfacesPath, interfaces);
            WriteInterface(interfaces.key, "Camera");
            for (DWORD i = 0; i < unused; ++i) WriteInterface(interfaces.key, entries[i].name);
        }
        start = Now();
        REQUIRE(lib.Install(IMSG_UNREGISTER_INTERFACES, block) == Result(RES_OK));
        const double elapsed = Now() - start;
        if (elapsed < removal) removal = elapsed;
        // Only the interface the devices use is left.
        REQUIRE(SubkeyCount(kInterfacesPath) == 1);
    }
    DWORD subkeys = 0;
    const double floor = Best(rounds, [&] { subkeys = BareWalk(); });
    // Each device has exactly one subkey, so a smaller count means the walk stopped early or
    // skipped a device, and its time would be no fair floor.
    REQUIRE(subkeys == deviceCount);

    std::printf("IMSG_UNREGISTER_INTERFACES of %lu unused interfaces: %10.3f s\n", static_cast<unsigned long>(unused),
                removal);
    std::printf("bare walk of %lu devices and their subkeys:      %10.3f s\n",
                static_cast<unsigned long>(deviceCount), floor);
    std::printf("ratio removal / walk:                              %10.2f (aim: at most 2)\n", removal / floor);
    // A CHECK lets the test go on after a failure, so the unloading and the database's deletion
    // still run.
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
    lib.Unload();
    DeleteDatabase();
}
