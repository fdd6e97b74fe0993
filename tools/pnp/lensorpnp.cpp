// lensorpnp: the Plug and Play simulator's devices, for programs under Wine.
//
//   lensorpnp add NAME --class GUID --hardware-id ID [--hardware-id ID...]
//                      --device-desc TEXT [--driver-desc TEXT] [--absent]
//   lensorpnp plug NAME        the driver is loaded: the device is present
//   lensorpnp unplug NAME      the driver is not loaded: the device is absent
//   lensorpnp status NAME VALUE|none
//   lensorpnp remove NAME | --all
//   lensorpnp list
//
// A device NAME is ROOT\NAME\0000, made with Wine's SetupAPI as Windows keeps
// it: its class, HardwareID, DeviceDesc and ConfigFlags 0 in its Enum key, and
// a driver key holding DriverDesc. Its devnode status is the value that the
// simulator's cfgmgr32.dll reports. Every change is announced to the library's
// notification windows in running programs with WM_DEVICECHANGE: always
// DBT_DEVNODES_CHANGED, as Windows NT announces changes, and for a device that
// arrives or leaves DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with its
// devnode, as Windows 98 and Me do. That devnode is the simulator's own for the
// device (SimulatorDevnode), which the simulator's cfgmgr32.dll knows in every
// process; SetupAPI's devnodes under Wine belong to one device set of one
// process.
#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ends in a backslash so that an instance id can be appended directly; the path is relative to
// HKEY_LOCAL_MACHINE.
constexpr char kEnumPath[] = "System\\CurrentControlSet\\Enum\\";
// A device's Driver value, a class GUID and a subkey name, is appended here to reach its driver
// key.
constexpr char kClassPath[] = "System\\CurrentControlSet\\Control\\Class\\";
// Marks the devices this tool made: list and remove touch no others.
constexpr char kMarker[] = "QvLensorPnpSimulator";
// Read by the simulator's cfgmgr32.dll.
constexpr char kStatusValue[] = "TestDevNodeStatus";
// Written once by Add, then read back to fill in announcements and to choose the next free
// devnode.
constexpr char kDevnodeValue[] = "SimulatorDevnode";
// The base itself is not handed out: the first device gets 0x51000001.
constexpr DWORD kSimulatorDevnodeBase = 0x51000000;

enum class Change { kOther, kArrived, kRemoved };

// Owns a SetupAPI device set and destroys it at scope exit. SetupAPI reports failure as
// INVALID_HANDLE_VALUE, not null, so both tests compare with that. Copying is forbidden because
// two owners would destroy the same set twice.
class DeviceSet {
public:
    explicit DeviceSet(HDEVINFO set) : set_(set) {}
    ~DeviceSet() { if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_); }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return set_; }
    explicit operator bool() const { return set_ != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO set_;
};

// Owns a registry key handle and closes it at scope exit; null means that nothing was opened.
class Key {
public:
    Key() = default;
    ~Key() { if (key_) RegCloseKey(key_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For an open call to fill in. Use it on an empty Key: a second open would overwrite the first
    // handle without closing it.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    HKEY key_ = nullptr;
};

// The name LENSOR gives ROOT\LENSOR\0000; the instance part is fixed, so a name stands for one
// device.
std::string InstanceId(const std::string& name) { return "ROOT\\" + name + "\\0000"; }
std::string EnumPath(const std::string& instanceId) { return kEnumPath + instanceId; }

// Returns false in all cases, so that a caller can report and give up in one return statement.
bool Fail(const char* what, DWORD error) {
    std::fprintf(stderr, "lensorpnp: %s failed (error %lu)\n", what, static_cast<unsigned long>(error));
    return false;
}

bool OpenEnumKey(const std::string& instanceId, REGSAM access, Key& key) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, EnumPath(instanceId).c_str(), 0, access, key.out()) == ERROR_SUCCESS;
}

// The marker's presence is what counts; its value is not looked at. A missing Enum key also gives
// false.
bool IsSimulated(const std::string& instanceId) {
    Key key;
    return OpenEnumKey(instanceId, KEY_READ, key) &&
           RegQueryValueExA(key.get(), kMarker, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Leaves text untouched when the value is missing or longer than 1022 bytes, so callers that
// ignore the result keep their empty string.
bool ReadString(HKEY key, const char* name, std::string* text) {
    char buffer[1024] = {};
    // Two zero bytes stay beyond what the registry may fill, because registry strings can be
    // stored without their terminator.
    DWORD size = sizeof(buffer) - 2;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    *text = buffer;
    return true;
}

// The devices this tool made, by instance id.
std::vector<std::string> SimulatedDevices() {
    std::vector<std::string> found;
    // Without DIGCF_PRESENT the set also takes in devices that are not present, so unplugged ones
    // are found too.
    DeviceSet set(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    if (!set) return found;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    // SetupAPI checks cbSize on input, so it is set again before the next call. The loop ends when
    // the index passes the last device.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &data); ++i, data.cbSize = sizeof(data)) {
        char id[MAX_DEVICE_ID_LEN];
        if (SetupDiGetDeviceInstanceIdA(set.get(), &data, id, sizeof(id), nullptr) && IsSimulated(id))
            found.push_back(id);
    }
    return found;
}

// Gives the fallback when the key or the value is missing, or when the data does not fit in four
// bytes.
DWORD ReadDword(const std::string& instanceId, const char* name, DWORD otherwise) {
    Key key;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!OpenEnumKey(instanceId, KEY_READ, key) ||
        RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return otherwise;
    return value;
}

// A device without a status value reads as 0 here and so counts as absent.
bool IsPresent(const std::string& instanceId) { return ReadDword(instanceId, kStatusValue, 0) & DN_DRIVER_LOADED; }

// Tells every notification window of the library, in every process, that the
// device tree changed, and which device arrived or left.
void AnnounceChange(Change change, const std::string& instanceId) {
    DEV_BROADCAST_DEVNODE header = {};
    header.dbcd_size = sizeof(header);
    header.dbcd_devicetype = DBT_DEVTYP_DEVNODE;
    // The devnode comes from the device's Enum key, so a removal must be announced before that key
    // is deleted. Zero means that no device is named.
    header.dbcd_devnode = instanceId.empty() ? 0 : ReadDword(instanceId, kDevnodeValue, 0);
    HWND window = nullptr;
    // A null parent searches the top-level windows, and passing the last window found continues
    // the search after it.
    while ((window = FindWindowExA(nullptr, window, "LensorDevNotification", nullptr)) != nullptr) {
        DWORD_PTR answer = 0;
        // A window gets at most five seconds per message, and one already known to hang is given
        // up sooner, so a stuck program cannot block the tool for good.
        SendMessageTimeoutA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG, 5000, &answer);
        // Without a change of presence or a known devnode there is no device to name, and the
        // general message is enough.
        if (change == Change::kOther || !header.dbcd_devnode) continue;
        const WPARAM event = change == Change::kArrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        // The call waits for the receiver or the timeout, so the header can live on this
        // function's stack.
        SendMessageTimeoutA(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&header), SMTO_ABORTIFHUNG, 5000,
                            &answer);
    }
}

// A devnode of the simulator's own, one above the highest it gave.
DWORD NextSimulatorDevnode() {
    // Only devices that still exist are counted: with 0x51000001 and 0x51000003 the next is
    // 0x51000004, and once the highest is removed its number can be given again.
    DWORD highest = kSimulatorDevnodeBase;
    for (const auto& id : SimulatedDevices()) {
        const DWORD devnode = ReadDword(id, kDevnodeValue, 0);
        if (devnode > highest) highest = devnode;
    }
    return highest + 1;
}

// A null status deletes the value, which makes the status unreadable instead of zero. Devices
// without the marker are refused.
bool SetStatus(const std::string& name, const DWORD* status) {
    const std::string id = InstanceId(name);
    Key key;
    if (!IsSimulated(id) || !OpenEnumKey(id, KEY_ALL_ACCESS, key)) {
        std::fprintf(stderr, "lensorpnp: no simulated device %s\n", id.c_str());
        return false;
    }
    // Must be read before the write, since the change to announce is found by comparing presence
    // before and after it.
    const bool wasPresent = IsPresent(id);
    LONG done = status ? RegSetValueExA(key.get(), kStatusValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(status),
                                        sizeof(*status))
                       : RegDeleteValueA(key.get(), kStatusValue);
    // Deleting a status that is not there counts as success, because the wanted state already
    // holds.
    if (done != ERROR_SUCCESS && !(status == nullptr && done == ERROR_FILE_NOT_FOUND))
        return Fail("writing the status", static_cast<DWORD>(done));
    const bool present = IsPresent(id);
    // Going from 0 to DN_DRIVER_LOADED is an arrival, and deleting a loaded status is a removal.
    // Plugging a present device again is kOther, which sends the general message alone.
    AnnounceChange(present == wasPresent ? Change::kOther : present ? Change::kArrived : Change::kRemoved, id);
    return true;
}

// The size is in bytes and must include the terminating zeros of text.
bool SetProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const void* bytes, DWORD size) {
    if (SetupDiSetDeviceRegistryPropertyA(set, data, property, static_cast<const BYTE*>(bytes), size)) return true;
    return Fail("SetupDiSetDeviceRegistryPropertyA", GetLastError());
}

// Deletes the key when it holds neither subkeys nor values.
void DeleteIfEmpty(const std::string& path) {
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return;
    // Both counts start at 1 so that a failed query leaves the key looking occupied, and it is
    // kept.
    DWORD subkeys = 1;
    DWORD values = 1;
    RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                     nullptr, nullptr);
    if (subkeys == 0 && values == 0) RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

// RegDeleteKeyA refuses a key that has subkeys, so the children go first, depth first. A path that
// does not exist is silently accepted.
void DeleteTree(const std::string& path) {
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return;
    char child[MAX_PATH];
    DWORD size = sizeof(child);
    // The index stays 0 because deleting the first child moves the next one into its place;
    // counting up would skip children.
    while (RegEnumKeyExA(key.get(), 0, child, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        DeleteTree(path + "\\" + child);
        // The enumeration overwrote size with the length of the name, which would be too small a
        // limit for a longer one.
        size = sizeof(child);
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

// Removes the device through SetupAPI, then clears its registry keys directly. It announces
// nothing; that is left to the caller.
void RemoveDevice(const std::string& instanceId) {
    std::string driver;
    {
        Key key;
        // The Driver value is the only link to the driver key, so it is read before the Enum key
        // goes. The inner scope closes the handle before the deletion starts.
        if (OpenEnumKey(instanceId, KEY_READ, key)) ReadString(key.get(), "Driver", &driver);
    }
    DeviceSet set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (set) {
        SP_DEVINFO_DATA data = {};
        data.cbSize = sizeof(data);
        // The result is not needed: the deletions below run whether or not SetupAPI knew the
        // device.
        if (SetupDiOpenDeviceInfoA(set.get(), instanceId.c_str(), nullptr, 0, &data)) SetupDiRemoveDevice(set.get(), &data);
    }
    // Whatever SetupAPI left of the device's keys, and their parents when empty.
    const std::string path = EnumPath(instanceId);
    DeleteTree(path);
    // For ROOT\LENSOR\0000 this looks at ROOT\LENSOR, which stays if it holds another instance.
    DeleteIfEmpty(path.substr(0, path.find_last_of('\\')));
    if (!driver.empty()) {
        DeleteTree(kClassPath + driver);
        // The part before the backslash is the class key, which other devices may share; it goes
        // only when nothing is left in it.
        DeleteIfEmpty(kClassPath + driver.substr(0, driver.find('\\')));
    }
}

// The have flags tell an option given with empty text from one not given at all.
struct AddRequest {
    std::string name;
    std::string setupClass;
    std::vector<std::string> hardwareIds;
    std::string deviceDesc;
    std::string driverDesc;
    bool haveDeviceDesc = false;
    bool haveDriverDesc = false;
    bool present = true;
};

bool ParseGuid(const std::string& text, GUID* guid) {
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // The widths are upper limits, so sscanf alone would take shorter groups.
    int read = std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                           &b[3], &b[4], &b[5], &b[6], &b[7]);
    // All 11 fields must be read, and 38 characters are 32 digits, four hyphens and two braces.
    if (read != 11 || text.size() != 38) return false;
    guid->Data1 = d1;
    guid->Data2 = static_cast<WORD>(d2);
    guid->Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<BYTE>(b[i]);
    return true;
}

// Creates and registers the device, marks it, writes its properties and sets its status last, so
// that programs hear of the arrival once the description is complete.
bool Add(const AddRequest& wanted) {
    GUID setupClass;
    if (!ParseGuid(wanted.setupClass, &setupClass)) {
        std::fprintf(stderr, "lensorpnp: --class needs a GUID text {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\n");
        return false;
    }
    const std::string id = InstanceId(wanted.name);
    if (IsSimulated(id)) RemoveDevice(id);  // added again: made afresh
    DeviceSet set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (!set) return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    if (!SetupDiCreateDeviceInfoA(set.get(), id.c_str(), &setupClass, nullptr, nullptr, 0, &data))
        return Fail("SetupDiCreateDeviceInfoA", GetLastError());
    // Registration makes the device outlast this set, which is destroyed when the function
    // returns.
    if (!SetupDiRegisterDeviceInfo(set.get(), &data, 0, nullptr, nullptr, nullptr))
        return Fail("SetupDiRegisterDeviceInfo", GetLastError());
    {
        Key key;
        const DWORD one = 1;
        // Chosen before the marker is written, so the new device does not yet take part in the
        // search for the highest number.
        const DWORD devnode = NextSimulatorDevnode();
        // The marker has to be in place before SetStatus below, which refuses a device without it.
        if (!OpenEnumKey(id, KEY_ALL_ACCESS, key) ||
            RegSetValueExA(key.get(), kMarker, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)) !=
                ERROR_SUCCESS ||
            RegSetValueExA(key.get(), kDevnodeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&devnode),
                           sizeof(devnode)) != ERROR_SUCCESS)
            return Fail("marking the device", GetLastError());
    }
    std::string list;
    // Builds a REG_MULTI_SZ: ids A and B become A, zero, B, zero, and the closing zero makes five
    // bytes. The length must come from the string object, as strlen would stop after A.
    for (const auto& hardwareId : wanted.hardwareIds) list.append(hardwareId).push_back('\0');
    list.push_back('\0');
    const DWORD configFlags = 0;
    bool made = SetProperty(set.get(), &data, SPDRP_HARDWAREID, list.data(), static_cast<DWORD>(list.size())) &&
                SetProperty(set.get(), &data, SPDRP_CONFIGFLAGS, &configFlags, sizeof(configFlags));
    // Once a step has failed, made stays false, the later steps are skipped and the device is
    // removed below.
    if (made && wanted.haveDeviceDesc)
        made = SetProperty(set.get(), &data, SPDRP_DEVICEDESC, wanted.deviceDesc.c_str(),
                           static_cast<DWORD>(wanted.deviceDesc.size() + 1));
    if (made && wanted.haveDriverDesc) {
        // SetupAPI also records the new key in the device's Driver value, which RemoveDevice and
        // PrintDevice follow. Failure is INVALID_HANDLE_VALUE, which Key would take for an open
        // handle, so the handle is closed by hand.
        HKEY driver = SetupDiCreateDevRegKeyA(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
        if (driver == INVALID_HANDLE_VALUE) {
            made = Fail("SetupDiCreateDevRegKeyA", GetLastError());
        } else {
            made = RegSetValueExA(driver, "DriverDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.driverDesc.c_str()),
                                  static_cast<DWORD>(wanted.driverDesc.size() + 1)) == ERROR_SUCCESS;
            RegCloseKey(driver);
            if (!made) Fail("writing DriverDesc", GetLastError());
        }
    }
    if (!made) {
        // No status was written yet, so the device was never announced and its removal needs no
        // message.
        RemoveDevice(id);
        return false;
    }
    const DWORD status = wanted.present ? DN_DRIVER_LOADED : 0;
    // A fresh device has no status and counts as absent, so a loaded status is announced as an
    // arrival, and --absent as a general change.
    if (!SetStatus(wanted.name, &status)) return false;
    std::printf("%s\n", id.c_str());
    return true;
}

// Values that cannot be read are printed as empty text; a device whose key cannot be opened prints
// nothing.
void PrintDevice(const std::string& id) {
    Key key;
    if (!OpenEnumKey(id, KEY_READ, key)) return;
    std::string deviceDesc, driver, driverDesc;
    ReadString(key.get(), "DeviceDesc", &deviceDesc);
    ReadString(key.get(), "Driver", &driver);
    char ids[1024] = {};
    // The two zero bytes kept at the end stop the walk below even if the stored list lacks its own
    // terminators.
    DWORD size = sizeof(ids) - 2;
    RegQueryValueExA(key.get(), "HardwareID", nullptr, nullptr, reinterpret_cast<BYTE*>(ids), &size);
    std::string hardwareIds;
    // Steps over one string and its zero at a time until an empty string, joining A and B as "A
    // B".
    for (const char* p = ids; *p; p += std::strlen(p) + 1) hardwareIds += (hardwareIds.empty() ? "" : " ") + std::string(p);
    if (!driver.empty()) {
        Key driverKey;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kClassPath + driver).c_str(), 0, KEY_READ, driverKey.out()) == ERROR_SUCCESS)
            ReadString(driverKey.get(), "DriverDesc", &driverDesc);
    }
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    // Queried directly rather than through ReadDword, because a missing status must be told apart
    // from a stored 0.
    const bool haveStatus = RegQueryValueExA(key.get(), kStatusValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&status),
                                             &statusSize) == ERROR_SUCCESS;
    char statusText[32];
    if (!haveStatus)
        std::strcpy(statusText, "status cannot be read");
    else
        std::snprintf(statusText, sizeof(statusText), "%s (0x%lX)", (status & DN_DRIVER_LOADED) ? "present" : "absent",
                      static_cast<unsigned long>(status));
    std::printf("%s\n  hardware ids: %s\n  device description: \"%s\"\n  driver description: \"%s\"\n  %s\n", id.c_str(),
                hardwareIds.c_str(), deviceDesc.c_str(), driverDesc.c_str(), statusText);
}

// Returns 2, the exit code for a wrong command line; Run uses 1 for a command that failed and 0
// for success.
int Usage() {
    std::fprintf(stderr,
                 "usage: lensorpnp add NAME --class GUID --hardware-id ID [--hardware-id ID...]\n"
                 "                     --device-desc TEXT [--driver-desc TEXT] [--absent]\n"
                 "       lensorpnp plug NAME | unplug NAME | status NAME VALUE|none\n"
                 "       lensorpnp remove NAME | remove --all | list\n");
    return 2;
}

int Run(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "list" && argc == 2) {
        for (const auto& id : SimulatedDevices()) PrintDevice(id);
        return 0;
    }
    if (argc < 3) return Usage();
    const std::string name = argv[2];
    if (command == "add") {
        AddRequest wanted;
        wanted.name = name;
        for (int i = 3; i < argc; ++i) {
            const std::string option = argv[i];
            // Handled before the value is fetched, since it is the one option that takes none.
            if (option == "--absent") {
                wanted.present = false;
                continue;
            }
            if (i + 1 >= argc) return Usage();
            // The next argument is taken whatever it looks like, so a value may begin with dashes.
            // Repeated hardware ids add up in order, while for the other options the last one
            // wins.
            const char* value = argv[++i];
            if (option == "--class") {
                wanted.setupClass = value;
            } else if (option == "--hardware-id") {
                wanted.hardwareIds.push_back(value);
            } else if (option == "--device-desc") {
                wanted.deviceDesc = value;
                wanted.haveDeviceDesc = true;
            } else if (option == "--driver-desc") {
                wanted.driverDesc = value;
                wanted.haveDriverDesc = true;
            } else {
                return Usage();
            }
        }
        // The description is tested by its flag, so an empty one is accepted if it was given.
        if (wanted.setupClass.empty() || wanted.hardwareIds.empty() || !wanted.haveDeviceDesc) return Usage();
        return Add(wanted) ? 0 : 1;
    }
    if ((command == "plug" || command == "unplug") && argc == 3) {
        // The whole status is replaced, so other bits set earlier with the status command are
        // lost.
        const DWORD status = command == "plug" ? DN_DRIVER_LOADED : 0;
        return SetStatus(name, &status) ? 0 : 1;
    }
    if (command == "status" && argc == 4) {
        if (std::strcmp(argv[3], "none") == 0) return SetStatus(name, nullptr) ? 0 : 1;
        // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten.
        const DWORD status = std::strtoul(argv[3], nullptr, 0);
        return SetStatus(name, &status) ? 0 : 1;
    }
    if (command == "remove" && argc == 3) {
        std::vector<std::string> doomed;
        if (name == "--all") {
            // The full list is taken before anything is deleted, so removals cannot disturb the
            // enumeration. An empty list still ends in success.
            doomed = SimulatedDevices();
        } else if (IsSimulated(InstanceId(name))) {
            doomed.push_back(InstanceId(name));
        } else {
            std::fprintf(stderr, "lensorpnp: no simulated device %s\n", InstanceId(name).c_str());
            return 1;
        }
        for (const auto& id : doomed) {
            // Told while its key still answers for its devnode.
            if (IsPresent(id)) AnnounceChange(Change::kRemoved, id);
            RemoveDevice(id);
        }
        // Sent once after all the keys are gone, so a program that looks again now finds the final
        // state. The empty id names no device.
        AnnounceChange(Change::kOther, std::string());
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the first output. Without buffering, a line reaches a pipe or file as soon
    // as it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return Run(argc, argv);
}
