// Opening and closing an interface handle: the interface's numbers from the
// Interfaces key, the device's module from the Devices key.
#include "interfaces/interface_handle.h"

#include <stddef.h>

#include "manager/fault_guard.h"
#include "manager/guarded_calls.h"
#include "interfaces/handle_memory.h"
#include "manager/module_loading.h"
#include "manager/owners.h"
#include "manager/registry.h"
#include "manager/text_fields.h"
#include "manager/trace.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The build stops here if a field is added, resized or moved so that these offsets shift. For
// example, entryPoint at 288 leaves exactly 260 bytes from the start of moduleContext at 28.
static_assert(offsetof(InterfaceHandle, tag) == kInterfaceTagOffset, "the tag follows the table pointer");
static_assert(offsetof(InterfaceHandle, moduleContext) == 28 && offsetof(InterfaceHandle, entryPoint) == 288,
              "the fields of a handle follow one another without gaps");
#pragma GCC diagnostic pop

namespace {

// Writes length + 1 bytes and does not stop at a NUL inside the text, so the caller must have
// measured the text and made sure the target has room.
void CopyText(char* target, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) target[i] = text[i];
    target[length] = '\0';
}

// A failure to bind the module: its trace line has been written; `error` is
// left as the thread's last error for the application.
ResultCode ModuleError(DWORD error) {
    // Set as the last step, after the caller's trace line, so that nothing in between replaces the
    // code. Callers therefore read GetLastError into a local before they trace or release
    // anything.
    SetLastError(error);
    return RES_MODULE_ERROR;
}

}  // namespace

// The class is final: every request is for one handle.
void* InterfaceHandle::operator new(size_t, const std::nothrow_t&) noexcept { return handle_memory::Take(); }

void InterfaceHandle::operator delete(void* slot) noexcept { handle_memory::Release(slot); }

void InterfaceHandle::operator delete(void* slot, const std::nothrow_t&) noexcept { handle_memory::GiveBack(slot); }

void InterfaceHandle::Discard(InterfaceHandle* handle) {
    handle->~InterfaceHandle();
    handle_memory::GiveBack(handle);
}

// The interface's numbers are read first, then the device name is checked and copied, then the
// module is bound under the joined key. A failure on the interface's side gives
// RES_REGISTRY_ERROR, one on the device's side RES_MODULE_ERROR, so the result tells which half
// failed. Fields filled before a failure keep their values.
ResultCode InterfaceHandle::Open(const InterfaceOpenRequest& request) {
    // An empty or unterminated name names no interface (an empty one would
    // address the Interfaces key itself), nor an empty or unterminated one a device.
    const size_t interfaceLength = fields::FieldLength(request.interfaceName, QV_INTERFACE_NAME_LEN);
    if (interfaceLength == 0 || interfaceLength == QV_INTERFACE_NAME_LEN) {
        QV_TRACE(kErrors, "no interface is named by an empty or unterminated interface name");
        SetLastError(ERROR_INVALID_NAME);
        return RES_REGISTRY_ERROR;
    }
    ResultCode result = ReadInterfaceValues(request.interfacesKey, request.interfaceName);
    if (result != RES_OK) return result;

    const size_t deviceLength = fields::FieldLength(request.deviceName, QV_DEVICE_NAME_LEN);
    if (deviceLength == 0 || deviceLength == QV_DEVICE_NAME_LEN) {
        QV_TRACE(kErrors, "no device is named by an empty or unterminated device name");
        return ModuleError(ERROR_INVALID_NAME);
    }
    CopyText(deviceName, request.deviceName, deviceLength);

    // "device\interface" must fit in the path buffer with its NUL; a longer
    // pair is refused rather than cut short to some other key's name.
    char path[db::kStringBufferSize];
    // The sum leaves out the NUL, hence >= and not >. A device name of 3 and an interface name of
    // 6 characters give 10, which needs 11 bytes.
    if (deviceLength + 1 + interfaceLength >= sizeof(path)) {
        QV_TRACE(kErrors, "device \"%s\" with interface \"%s\" make a key path of more than %u characters", deviceName,
                 request.interfaceName, static_cast<DWORD>(sizeof(path) - 1));
        return ModuleError(ERROR_FILENAME_EXCED_RANGE);
    }
    CopyText(path, deviceName, deviceLength);
    // Replaces the NUL that CopyText has just written. With "cam" and "stream" the backslash lands
    // at index 3, the interface name starts at 4 and the final NUL is at 10.
    path[deviceLength] = '\\';
    CopyText(path + deviceLength + 1, request.interfaceName, interfaceLength);

    result = BindModule(request.devicesKey, path);
    // Set last, so a handle whose opening failed does not get the tag here.
    if (result == RES_OK) tag = kInterfaceTag;
    return result;
}

ResultCode InterfaceHandle::ReadInterfaceValues(HKEY interfacesKey, const char* interfaceName) {
    RegKey key = db::OpenForRead(interfacesKey, interfaceName);
    if (!key) {
        const DWORD error = GetLastError();
        QV_TRACE(kErrors, "interface \"%s\" is not registered: its key cannot be opened: error %E", interfaceName, error);
        SetLastError(error);
        return RES_REGISTRY_ERROR;
    }
    // The default goes in before the read because the read's result is ignored.
    deviceNameOffset = 4;
    db::ReadDword(key.get(), db::kR1OValue, &deviceNameOffset);  // an interface without it uses 4
    const bool haveContextOffset = db::ReadDword(key.get(), db::kR2OValue, &contextOffset);
    // Saved now because the next read may replace the last error.
    const DWORD contextError = GetLastError();
    const bool haveOpenCommand = db::ReadDword(key.get(), db::kMOCValue, &openCommand);
    if (haveContextOffset && haveOpenCommand) {
        QV_TRACE(kDecisions, "interface \"%s\": open command 0x%x, device name offset %u, context offset %u",
                 interfaceName, openCommand, deviceNameOffset, contextOffset);
        return RES_OK;
    }
    // When both values are missing, the context offset's error is the one reported, matching the
    // name chosen for the trace line.
    const DWORD error = haveContextOffset ? GetLastError() : contextError;
    QV_TRACE(kErrors, "interface \"%s\" lacks its %s value: error %E", interfaceName,
             haveContextOffset ? db::kMOCValue : db::kR2OValue, error);
    SetLastError(error);
    return RES_REGISTRY_ERROR;
}

// The module stays in a local owner until its entry point is found, so each failure after loading
// releases it and leaves the handle's own module untouched.
ResultCode InterfaceHandle::BindModule(HKEY devicesKey, const char* path) {
    RegKey key = db::OpenForRead(devicesKey, path);
    if (!key) {
        const DWORD error = GetLastError();
        QV_TRACE(kErrors, "device and interface \"%s\" are not registered together: the key cannot be opened: error %E",
                 path, error);
        return ModuleError(error);
    }
    HeapBlock buffer(db::kStringBufferSize);
    if (!buffer) return ModuleError(ERROR_NOT_ENOUGH_MEMORY);
    char* name = buffer.as<char>();

    const bool haveType = db::ReadDword(key.get(), db::kModuleType, &moduleType);
    const DWORD typeError = GetLastError();
    const bool haveName = db::ReadString(key.get(), db::kModuleName, name) && name[0] != '\0';
    // An empty stored name can come from a read that succeeded. ERROR_INVALID_DATA then stands in
    // for ERROR_SUCCESS, so the application does not see a failure with error 0.
    const DWORD nameError = name[0] == '\0' && GetLastError() == ERROR_SUCCESS ? ERROR_INVALID_DATA : GetLastError();
    if (!haveType) {
        QV_TRACE(kErrors, "\"%s\" has no ModuleType: error %E", path, typeError);
        return ModuleError(typeError);
    }
    if (moduleType != MODULE_TYPE_DLL) {
        QV_TRACE(kErrors, "\"%s\" has ModuleType 0x%x, not MODULE_TYPE_DLL (0x100)", path, moduleType);
        return ModuleError(ERROR_INVALID_DATA);
    }
    if (!haveName) {
        QV_TRACE(kErrors, "\"%s\" has no ModuleName: error %E", path, nameError);
        return ModuleError(nameError);
    }

    LoadedModule loaded(LoadNamedModule(name));
    if (!loaded) {
        const DWORD error = GetLastError();
        // Its DllMain may have overflowed the stack, which the loader caught.
        fault_guard::RestoreStackGuardPage();
        QV_TRACE(kErrors, "module \"%s\" of \"%s\" does not load: error %E", name, path, error);
        return ModuleError(error);
    }
    char modulePath[db::kStringBufferSize];
    if (trace::On(trace::kErrors)) lstrcpyA(modulePath, name);
    // Reuses the buffer: from here on it holds the entry point's name, no longer the module's.
    if (!db::ReadString(key.get(), db::kModuleEP, name)) {
        const DWORD error = GetLastError();
        QV_TRACE(kErrors, "\"%s\" has no ModuleEP: error %E", path, error);
        // Unloading runs the module's own code and may change the last error, which is why the
        // error was saved first.
        loaded.reset();
        return ModuleError(error);
    }
    entryPoint = reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void*>(GetProcAddress(loaded.get(), name)));
    if (!entryPoint) {
        const DWORD error = GetLastError();
        QV_TRACE(kErrors, "module \"%s\" has no export \"%s\": error %E", modulePath, name, error);
        loaded.reset();
        return ModuleError(error);
    }
    QV_TRACE(kDecisions, "module \"%s\" loaded at %p for \"%s\", entry point \"%s\" at %p", modulePath,
             loaded.get(), path, name, reinterpret_cast<void*>(entryPoint));
    // Ownership passes to the handle, and Close releases the module from now on.
    module = std::move(loaded);
    return RES_OK;
}

ResultCode InterfaceHandle::Close() {
    if (moduleType != MODULE_TYPE_DLL || !module) return RES_OK;
    QV_TRACE(kDecisions, "module at %p released by the closing of handle %p", module.get(), this);
    // The reference leaves its owner first: whatever the unload code does,
    // it is given up once.
    return guarded::UnloadModule(module.release(), RES_INVALID_HANDLE);
}
