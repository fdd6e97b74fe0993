// Opening and closing an interface handle: the interface's numbers from the
// Interfaces key, the device's module from the Devices key.
#include "interfaces/interface_handle.h"

#include <stddef.h>

#include "entry/fault_guard.h"
#include "manager/module_loading.h"
#include "manager/owners.h"
#include "manager/registry.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(InterfaceHandle, tag) == kInterfaceTagOffset, "the tag follows the table pointer");
static_assert(offsetof(InterfaceHandle, moduleContext) == 28 && offsetof(InterfaceHandle, entryPoint) == 288,
              "the fields of a handle follow one another without gaps");
#pragma GCC diagnostic pop

namespace {

// The length of the text in a fixed field, or `size` when the field holds no
// NUL: such a field is never read past its end.
size_t FieldTextLength(const char* field, size_t size) {
    size_t length = 0;
    while (length < size && field[length] != '\0') ++length;
    return length;
}

void CopyText(char* target, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) target[i] = text[i];
    target[length] = '\0';
}

}  // namespace

ResultCode InterfaceHandle::Open(const InterfaceOpenRequest& request) {
    // An empty or unterminated name names no interface (an empty one would
    // address the Interfaces key itself), nor an empty or unterminated one a device.
    const size_t interfaceLength = FieldTextLength(request.interfaceName, QV_INTERFACE_NAME_LEN);
    if (interfaceLength == 0 || interfaceLength == QV_INTERFACE_NAME_LEN) return RES_REGISTRY_ERROR;
    ResultCode result = ReadInterfaceValues(request.interfacesKey, request.interfaceName);
    if (result != RES_OK) return result;

    const size_t deviceLength = FieldTextLength(request.deviceName, QV_DEVICE_NAME_LEN);
    if (deviceLength == 0 || deviceLength == QV_DEVICE_NAME_LEN) return RES_MODULE_ERROR;
    CopyText(deviceName, request.deviceName, deviceLength);

    // "device\interface" must fit in the path buffer with its NUL; a longer
    // pair is refused rather than cut short to some other key's name.
    char path[db::kStringBufferSize];
    if (deviceLength + 1 + interfaceLength >= sizeof(path)) return RES_MODULE_ERROR;
    CopyText(path, deviceName, deviceLength);
    path[deviceLength] = '\\';
    CopyText(path + deviceLength + 1, request.interfaceName, interfaceLength);

    result = BindModule(request.devicesKey, path);
    if (result == RES_OK) tag = kInterfaceTag;
    return result;
}

ResultCode InterfaceHandle::ReadInterfaceValues(HKEY interfacesKey, const char* interfaceName) {
    RegKey key = db::OpenForRead(interfacesKey, interfaceName);
    if (!key) return RES_REGISTRY_ERROR;
    deviceNameOffset = 4;
    db::ReadDword(key.get(), db::kR1OValue, &deviceNameOffset);  // an interface without it uses 4
    const bool haveContextOffset = db::ReadDword(key.get(), db::kR2OValue, &contextOffset);
    const bool haveOpenCommand = db::ReadDword(key.get(), db::kMOCValue, &openCommand);
    return haveContextOffset && haveOpenCommand ? RES_OK : RES_REGISTRY_ERROR;
}

ResultCode InterfaceHandle::BindModule(HKEY devicesKey, const char* path) {
    RegKey key = db::OpenForRead(devicesKey, path);
    if (!key) return RES_MODULE_ERROR;
    HeapBlock buffer(db::kStringBufferSize);
    if (!buffer) return RES_MODULE_ERROR;
    char* name = buffer.as<char>();

    const bool haveType = db::ReadDword(key.get(), db::kModuleType, &moduleType);
    const bool haveName = db::ReadString(key.get(), db::kModuleName, name) && name[0] != '\0';
    if (!haveType || moduleType != MODULE_TYPE_DLL) return RES_MODULE_ERROR;
    if (!haveName) return RES_MODULE_ERROR;

    LoadedModule loaded(LoadNamedModule(name));
    if (!loaded) {
        // Its DllMain may have overflowed the stack, which the loader caught.
        fault_guard::RestoreStackGuardPage();
        return RES_MODULE_ERROR;
    }
    if (!db::ReadString(key.get(), db::kModuleEP, name)) return RES_MODULE_ERROR;
    entryPoint = reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void*>(GetProcAddress(loaded.get(), name)));
    if (!entryPoint) return RES_MODULE_ERROR;
    module = loaded.release();
    return RES_OK;
}

ResultCode InterfaceHandle::Close() {
    if (moduleType == MODULE_TYPE_DLL && module) {
        FreeLibrary(module);
        module = nullptr;
    }
    return RES_OK;
}
