#include "camera_ground.h"

#include <algorithm>
#include <cstring>

namespace {

// Opens the key if it exists and creates it otherwise, so repeated registrations meet no error and
// overwrite values in place.
void CreateBelow(HKEY parent, const std::string& name, HeldKey& key) {
    LONG status = RegCreateKeyExA(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.key, nullptr);
    REQUIRE_MESSAGE(status == ERROR_SUCCESS, "cannot create " << name.c_str() << ": " << status);
}

// Each handle is the parent for the next step, so the caller supplies all three holders and they
// must stay open until the chain is complete.
void OpenModuleKey(const std::string& device, const std::string& iface, HeldKey& devices, HeldKey& deviceKey, HeldKey& key) {
    CreateBelow(HKEY_LOCAL_MACHINE, kDevicesPath, devices);
    CreateBelow(devices.key, device, deviceKey);
    CreateBelow(deviceKey.key, iface, key);
}

}  // namespace

std::string InterfacePath(const std::string& name) { return std::string(kInterfacesPath) + "\\" + name; }

void RegisterInterface(const std::string& name, DWORD deviceNameOffset, DWORD contextOffset, DWORD openCommand) {
    SetDword(InterfacePath(name), "R1OValue", deviceNameOffset);
    SetDword(InterfacePath(name), "R2OValue", contextOffset);
    SetDword(InterfacePath(name), "MOCValue", openCommand);
}

void RegisterModule(const std::string& device, const std::string& iface, DWORD type, const std::string& moduleName,
                    const std::string& entryPoint) {
    HeldKey devices, deviceKey, key;
    OpenModuleKey(device, iface, devices, deviceKey, key);
    REQUIRE(RegSetValueExA(key.key, "ModuleType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4) == ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminator, hence the added 1: "FaultRaise" has 10
    // characters and is stored as 11 bytes.
    REQUIRE(RegSetValueExA(key.key, "ModuleName", 0, REG_SZ, reinterpret_cast<const BYTE*>(moduleName.c_str()),
                           static_cast<DWORD>(moduleName.size() + 1)) == ERROR_SUCCESS);
    REQUIRE(RegSetValueExA(key.key, "ModuleEP", 0, REG_SZ, reinterpret_cast<const BYTE*>(entryPoint.c_str()),
                           static_cast<DWORD>(entryPoint.size() + 1)) == ERROR_SUCCESS);
}

// The chain creates missing keys, so for an unregistered device it is the deletion that fails the
// test, after empty keys have been made.
void DeleteModuleValue(const std::string& device, const std::string& iface, const char* value) {
    HeldKey devices, deviceKey, key;
    OpenModuleKey(device, iface, devices, deviceKey, key);
    REQUIRE(RegDeleteValueA(key.key, value) == ERROR_SUCCESS);
}

void DeleteInterfaceValue(const std::string& iface, const char* value) {
    HeldKey key;
    CreateBelow(HKEY_LOCAL_MACHINE, InterfacePath(iface), key);
    REQUIRE(RegDeleteValueA(key.key, value) == ERROR_SUCCESS);
}

// Adds no separator, so it relies on ProgramFolder() ending in one.
std::string FixturePath(const char* file) { return ProgramFolder() + file; }

// GetModuleHandleA adds no reference, so asking does not keep the DLL loaded. A live CameraModule
// does, and makes this true for camera_module.dll.
bool IsLoaded(const char* file) { return GetModuleHandleA(file) != nullptr; }

void InstallStandardRegistrations(Library& lib) {
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    RegisterInterface(kCamera, 4, 260, kCameraOpen);
    RegisterModule(kCam1, kCamera, MODULE_TYPE_DLL, FixturePath("camera_module.dll"), kCameraEntryName);
    RegisterModule(kPlain, kCamera, MODULE_TYPE_DLL, FixturePath("plain_module.dll"), kCameraEntryName);
    RegisterModule(kFaultAv, kCamera, MODULE_TYPE_DLL, FixturePath("fault_module.dll"), "FaultAccessViolation");
    RegisterModule(kFaultRaise, kCamera, MODULE_TYPE_DLL, FixturePath("fault_module.dll"), "FaultRaise");
    RegisterModule(kFaultMsvc, kCamera, MODULE_TYPE_DLL, FixturePath("fault_module.dll"), "FaultMsvcThrow");
    RegisterModule(kFaultClobbering, kCamera, MODULE_TYPE_DLL, FixturePath("fault_module.dll"), "FaultClobbering");
    // The database stays: an interface is registered.
    REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

Ground::Ground() {
    InstallStandardRegistrations(lib);
    REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
}

Result Ground::Open(const std::string& iface, const std::string& device, void** handle) {
    OpenInterfaceBlock block = {};
    // Copies the terminator when it fits: "Camera" takes 7 bytes. A longer name is cut at the
    // array's size and then has no terminator, while the zeroed block ends shorter ones.
    std::memcpy(block.interfaceName, iface.c_str(), std::min(iface.size() + 1, sizeof(block.interfaceName)));
    std::memcpy(block.deviceName, device.c_str(), std::min(device.size() + 1, sizeof(block.deviceName)));
    // A non-null start value shows whether the call wrote the field: a caller that gets this value
    // back knows the handle was left alone, and null means it was cleared.
    block.handle = reinterpret_cast<void*>(0x77777777);
    Result result = lib.Run(MSG_OPEN_INTERFACE, &block);
    *handle = block.handle;
    return result;
}

void* Ground::OpenOk(const std::string& iface, const std::string& device) {
    void* handle = nullptr;
    REQUIRE(Open(iface, device, &handle) == Result(RES_OK));
    REQUIRE(handle != nullptr);
    return handle;
}

void CheckClosedHandle(Ground& g, CameraModule& camera, void* handle, Caller caller) {
    QV_CALLED_FROM(caller);
    const DWORD calls = camera.log().calls;
    CameraOpenBlock block = {};
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_INVALID_HANDLE));
    CHECK(g.Close(handle) == Result(RES_INVALID_HANDLE));
    CHECK(camera.log().calls == calls);
    CHECK(block.deviceName[0] == '\0');
}

CameraModule::CameraModule() {
    // Windows keeps one copy of a loaded DLL per process and counts its users, so settings changed
    // here are seen by other code that uses the same DLL.
    module_ = LoadLibraryA("camera_module.dll");
    REQUIRE(module_ != nullptr);
    settings_ = reinterpret_cast<CameraSettings*>(GetProcAddress(module_, "cameraSettings"));
    log_ = reinterpret_cast<CameraLog*>(GetProcAddress(module_, "cameraLog"));
    entry_ = reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void*>(GetProcAddress(module_, kCameraEntryName)));
    // The inner parentheses make this one bool, since doctest cannot take apart an expression with
    // && in it.
    REQUIRE((settings_ && log_ && entry_));
    *settings_ = DefaultCameraSettings();
    *log_ = CameraLog{};
}

// Gives back this object's reference; what settings(), log() and entry() returned must not be used
// after it, as the DLL may be unmapped.
CameraModule::~CameraModule() { FreeLibrary(module_); }
