// The test ground and the test folder's configuration manager: devices made
// with SetupAPI are listed in their class, and their properties and status
// are answered from their registry keys as Windows answers them.
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>

#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {6F3A1C52-8B0E-4D7A-9C11-2E5B7D40A001}
constexpr GUID kClass = {0x6f3a1c52, 0x8b0e, 0x4d7a, {0x9c, 0x11, 0x2e, 0x5b, 0x7d, 0x40, 0xa0, 0x01}};

using GetPropertyFn = CONFIGRET(WINAPI*)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG);
using GetStatusFn = CONFIGRET(WINAPI*)(PULONG, PULONG, DEVINST, ULONG);

// The configuration manager beside the test program, as the library finds it.
struct ConfigManager {
    // Members are initialised in the order they are declared, so module has to stay first: both
    // lookups below use it.
    HMODULE module = LoadLibraryA("cfgmgr32.dll");
    GetPropertyFn getProperty = reinterpret_cast<GetPropertyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_DevNode_Registry_PropertyA")));
    GetStatusFn getStatus =
        reinterpret_cast<GetStatusFn>(reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_DevNode_Status")));
    // The two function pointers must not be called after this, since they point into the module.
    ~ConfigManager() { FreeLibrary(module); }
};

// A snapshot of kClass taken at construction. A device added or removed later does not change it,
// so the tests build one after each change they want to see.
struct ClassSet {
    // Without DIGCF_PRESENT the set also lists devices that are installed but not present.
    HDEVINFO set = SetupDiGetClassDevsA(&kClass, nullptr, nullptr, 0);
    ~ClassSet() { if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set); }
    // The devnode of the device with this instance id; false when not listed.
    bool Find(const std::string& id, DEVINST* devnode, SP_DEVINFO_DATA* found = nullptr) const {
        // SetupAPI rejects the structure unless cbSize is set before the call.
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        // The enumeration returns FALSE past the last device and also for an invalid set, so a set
        // that failed to open ends in "not listed".
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            char name[MAX_DEVICE_ID_LEN];
            // The comparison is exact, including case. When the id cannot be read, the && keeps
            // the unfilled name from being looked at.
            if (SetupDiGetDeviceInstanceIdA(set, &data, name, sizeof(name), nullptr) && id == name) {
                *devnode = data.DevInst;
                // The copy is an element of this set and is only of use together with it, so the
                // set must outlive it.
                if (found) *found = data;
                return true;
            }
        }
        return false;
    }
};

PnpDeviceDraft FullDraft() {
    PnpDeviceDraft wanted;
    wanted.name = "QVGROUND_FULL";
    wanted.setupClass = kClass;
    // The comma inside the second id shows that ids are separated by NULs alone: it has to come
    // back as one string.
    wanted.hardwareIds = std::vector<std::string>{"USB\\VID_1234&PID_0001", "P,Q", "R"};
    wanted.description = "Ground Camera";
    // Nonzero, so that a read which left the caller's 0 in place would be noticed.
    wanted.configFlags = 0x40;
    wanted.driverDesc = "Ground Driver";
    wanted.status = DN_DRIVER_LOADED | DN_STARTED;
    return wanted;
}

}  // namespace

TEST_CASE("a device of the ground answers its properties and status") {
    PnpGround ground;
    ConfigManager cm;
    REQUIRE(cm.module != nullptr);
    // The extra parentheses make this one bool, because doctest cannot take apart an expression
    // with &&.
    REQUIRE((cm.getProperty && cm.getStatus));
    std::string id = ground.Add(FullDraft());
    CHECK(id == "ROOT\\QVGROUND_FULL\\0000");

    ClassSet set;
    DEVINST devnode = 0;
    SP_DEVINFO_DATA data{};
    REQUIRE(set.Find(id, &devnode, &data));
    CHECK(InstanceIdOf(devnode) == id);

    char buffer[4096];
    ULONG type = 0;
    ULONG length = sizeof(buffer);
    REQUIRE(cm.getProperty(devnode, CM_DRP_HARDWAREID, &type, buffer, &length, 0) == CR_SUCCESS);
    // 22 + 4 + 2 bytes for the three strings with their NULs, and 1 for the closing NUL: 29 in
    // all.
    const char kList[] = "USB\\VID_1234&PID_0001\0P,Q\0R\0";  // with the closing NUL of the literal
    CHECK(type == REG_MULTI_SZ);
    CHECK(length == sizeof(kList));
    CHECK(std::memcmp(buffer, kList, sizeof(kList)) == 0);

    // The length goes in as the buffer's size and comes out as the size needed: 4 in, 29 out. It
    // must therefore be set again before each call.
    length = 4;
    CHECK(cm.getProperty(devnode, CM_DRP_HARDWAREID, &type, buffer, &length, 0) == CR_BUFFER_SMALL);
    CHECK(length == sizeof(kList));

    length = sizeof(buffer);
    REQUIRE(cm.getProperty(devnode, CM_DRP_DEVICEDESC, nullptr, buffer, &length, 0) == CR_SUCCESS);
    // The buffer still holds the id list from above, so a missing NUL would show as "Ground
    // CameraPID_0001".
    CHECK(std::string(buffer) == "Ground Camera");

    DWORD flags = 0;
    length = sizeof(flags);
    REQUIRE(cm.getProperty(devnode, CM_DRP_CONFIGFLAGS, nullptr, &flags, &length, 0) == CR_SUCCESS);
    CHECK(flags == 0x40);

    ULONG status = 0;
    ULONG problem = 0;
    REQUIRE(cm.getStatus(&status, &problem, devnode, 0) == CR_SUCCESS);
    CHECK(status == (DN_DRIVER_LOADED | DN_STARTED));
    // A status of 0 is still an answer, while a cleared one makes the call fail. The devnode stays
    // the same, so each call has to read the status afresh.
    ground.SetStatus(id, 0);
    REQUIRE(cm.getStatus(&status, &problem, devnode, 0) == CR_SUCCESS);
    CHECK(status == 0);
    ground.ClearStatus(id);
    CHECK(cm.getStatus(&status, &problem, devnode, 0) != CR_SUCCESS);

    HKEY key = SetupDiOpenDevRegKey(set.set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as null.
    REQUIRE(key != INVALID_HANDLE_VALUE);
    char desc[260] = {};
    // One byte is held back, so the zeroed array stays terminated even if the stored value has no
    // NUL.
    DWORD size = sizeof(desc) - 1;
    CHECK(RegQueryValueExA(key, "DriverDesc", nullptr, nullptr, reinterpret_cast<BYTE*>(desc), &size) == ERROR_SUCCESS);
    CHECK(std::string(desc) == "Ground Driver");
    RegCloseKey(key);
}

TEST_CASE("what a wanted leaves out cannot be read") {
    PnpGround ground;
    ConfigManager cm;
    PnpDeviceDraft wanted;
    wanted.name = "QVGROUND_BARE";
    wanted.setupClass = kClass;
    std::string id = ground.Add(wanted);

    ClassSet set;
    DEVINST devnode = 0;
    SP_DEVINFO_DATA data{};
    // The bare device must still be listed; only then do the failures below speak of its missing
    // values.
    REQUIRE(set.Find(id, &devnode, &data));
    char buffer[4096];
    for (ULONG property : {CM_DRP_HARDWAREID, CM_DRP_DEVICEDESC, CM_DRP_CONFIGFLAGS}) {
        CAPTURE(property);
        ULONG length = sizeof(buffer);
        CHECK(cm.getProperty(devnode, property, nullptr, buffer, &length, 0) != CR_SUCCESS);
    }
    ULONG status = 0;
    ULONG problem = 0;
    CHECK(cm.getStatus(&status, &problem, devnode, 0) != CR_SUCCESS);
    CHECK(SetupDiOpenDevRegKey(set.set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ) == INVALID_HANDLE_VALUE);
}

TEST_CASE("the ground removes its devices, and leftovers of an earlier ground") {
    const std::string kClassPath = "System\\CurrentControlSet\\Control\\Class\\";
    std::string id;
    std::string driver;
    {
        PnpGround ground;
        id = ground.Add(FullDraft());
        REQUIRE(KeyExists(PnpGround::EnumPath(id)));
        // The Driver value is the driver key's path below the Class key. It is read now because it
        // goes away with the device's own key.
        REQUIRE(GetString(PnpGround::EnumPath(id), "Driver", &driver));
        REQUIRE(KeyExists(kClassPath + driver));
    }
    CHECK_FALSE(KeyExists(PnpGround::EnumPath(id)));
    CHECK_FALSE(KeyExists(kClassPath + driver));
    DEVINST devnode = 0;
    // A new set is built here, since an older one would still list the device.
    CHECK_FALSE(ClassSet().Find(id, &devnode));

    // A ground that ends without its destructor (a crashed run) leaves its
    // devices; the next ground removes them.
    auto* lost = new PnpGround;
    id = lost->Add(FullDraft());
    { PnpGround next; }
    CHECK_FALSE(KeyExists(PnpGround::EnumPath(id)));
    CHECK_FALSE(ClassSet().Find(id, &devnode));
    ::operator delete(lost);  // its memory only: the devices are gone already
}
