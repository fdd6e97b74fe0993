/*
 * Builds the text that describes one registered camera, read from the manager's registry database.
 * CameraDetails opens the device's key, states how it was registered and which status plug-in it
 * has, then adds a block for each subkey, taking every subkey as an interface. What cannot be read
 * turns into an empty string or an explaining sentence; only a device key that does not open ends
 * the text early.
 */
#include "camera_details.h"

#include <windows.h>

#include <vector>

#include "QvLensor.h"
#include "manager/registry.h"

namespace {

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    char name[db::kSubkeyNameSize];
    DWORD failed = 0;
    // A failed index is skipped, and a success resets the count, so only an unbroken run of
    // kMaxFailedIndexes failures ends the loop. Without that limit a key that fails at every index
    // would keep it running. The names read so far are still returned.
    for (DWORD i = 0; failed < db::kMaxFailedIndexes; ++i) {
        db::EnumResult read = db::EnumSubkey(key, i, name, sizeof(name));
        if (read == db::EnumResult::kNoMoreItems) break;
        if (read == db::EnumResult::kFailed) {
            ++failed;
            continue;
        }
        failed = 0;
        names.push_back(name);
    }
    return names;
}

// A null key gives an empty string, just like a value that cannot be read. CameraDetails relies on
// this when an interface's key does not open.
std::string ReadString(HKEY key, const char* name) {
    char buffer[db::kStringBufferSize];
    return key && db::ReadString(key, name, buffer) ? std::string(buffer) : std::string();
}

std::string Hex(DWORD value) {
    // The longest result, 0xFFFFFFFF, takes 11 bytes with its NUL.
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

std::string Registration(HKEY device) {
    DWORD flags = 0;
    if (!db::ReadDword(device, db::kInstallFlag, &flags)) return "Registered: how is not recorded (no InstallFlag).";
    // Only this one bit decides the sentence; the whole value is shown so that other bits can be
    // seen.
    if (flags & INSTALL_FLAG_BY_NAME) return "Registered by name (flags " + Hex(flags) + "): it can be removed by name.";
    return "Registered by a Plug and Play search (flags " + Hex(flags) + "): it cannot be removed by name.";
}

std::string OpenCommand(HKEY interfaces, const std::string& name) {
    // Looked up under the Interfaces key, not in the device's own subkey, so an interface the
    // device lists may still be unregistered here.
    RegKey registered = db::OpenForRead(interfaces, name.c_str());
    DWORD command = 0;
    if (!registered) return "none: the interface is not registered, so it cannot be opened";
    if (!db::ReadDword(registered.get(), db::kMOCValue, &command)) return "none recorded: the interface cannot be opened";
    return Hex(command);
}

}  // namespace

std::string CameraDetails(const std::string& name) {
    RegKey root = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    RegKey devices = db::OpenForRead(root.get(), db::kDevicesKey);
    RegKey device = db::OpenForRead(devices.get(), name.c_str());
    if (!device) return "\"" + name + "\" is no longer registered.";
    RegKey interfaces = db::OpenForRead(root.get(), db::kInterfacesKey);

    std::string text = name + "\r\n" + Registration(device.get()) + "\r\n";
    const std::string plugIn = ReadString(device.get(), db::kPlugIn);
    text += plugIn.empty() ? "Status plug-in: none (presence comes from Plug and Play)\r\n" : "Status plug-in: " + plugIn + "\r\n";
    const std::vector<std::string> names = SubkeyNames(device.get());
    if (names.empty()) text += "No interface is registered for it.\r\n";
    for (const std::string& interfaceName : names) {
        RegKey entry = db::OpenForRead(device.get(), interfaceName.c_str());
        // Stays 0 when the key or the value cannot be read, and is then judged like a stored 0.
        DWORD type = 0;
        if (entry) db::ReadDword(entry.get(), db::kModuleType, &type);
        text += "Interface " + interfaceName + "\r\n";
        text += "    Module: " + ReadString(entry.get(), db::kModuleName) +
                (type == MODULE_TYPE_DLL ? "" : " (module type " + Hex(type) + ": it cannot be opened)") + "\r\n";
        text += "    Entry point: " + ReadString(entry.get(), db::kModuleEP) + "\r\n";
        text += "    Open command: " + OpenCommand(interfaces.get(), interfaceName) + "\r\n";
    }
    return text;
}
