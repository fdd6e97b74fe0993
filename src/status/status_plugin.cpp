#include "status/status_plugin.h"

#include <new>

#include <string.h>

#include "manager/fault_guard.h"
#include "manager/guarded_calls.h"
#include "manager/module_loading.h"
#include "manager/registry.h"
#include "manager/trace.h"

namespace {

// What a call that faulted answers: any non-zero result means "no answer".
constexpr DWORD kPlugInFaulted = RES_MODULE_EXCEPTION;

}  // namespace

DWORD CallPlugIn(PlugInEntryPoint entryPoint, DWORD message, void* block) {
    return guarded::CallPlugIn(entryPoint, message, block, kPlugInFaulted);
}

DWORD LoadStatusPlugIn(HKEY devicesKey, const char* deviceName, PlugInInfo* info) {
    RegKey device = db::OpenForRead(devicesKey, deviceName);
    if (!device) {
        QV_TRACE(kDecisions, "device \"%.*s\": no record to name a status plug-in: error %E", QV_DEVICE_NAME_LEN, deviceName, GetLastError());
        return 0;
    }
    char path[db::kStringBufferSize];
    if (!db::ReadString(device.get(), db::kPlugIn, path)) {
        QV_TRACE(kDecisions, "device \"%.*s\" has no status plug-in", QV_DEVICE_NAME_LEN, deviceName);
        return 0;
    }
    info->module.reset(LoadNamedModule(path));
    if (!info->module) {
        // Saved first, because the stack repair and the trace may change the last error; it is put
        // back before returning.
        const DWORD error = GetLastError();
        // Its DllMain may have overflowed the stack, which the loader caught.
        fault_guard::RestoreStackGuardPage();
        QV_TRACE(kErrors, "status plug-in \"%s\" of device \"%s\" does not load: error %E", path, deviceName, error);
        SetLastError(error);
        return 0;
    }
    info->entryPoint = reinterpret_cast<PlugInEntryPoint>(
        reinterpret_cast<void*>(GetProcAddress(info->module.get(), QVLENSOR_PLUGIN_ENTRY_NAME)));
    if (!info->entryPoint) {
        QV_TRACE(kErrors, "status plug-in \"%s\" of device \"%s\" has no export %s: error %E", path, deviceName,
                 QVLENSOR_PLUGIN_ENTRY_NAME, GetLastError());
        // The module stays loaded but the flag is not set, so callers that test the flag do not
        // call the null entry point.
        return 1;
    }
    PlugInCapsBlock caps;
    // A plug-in that answers 0 without touching the block thus counts as one without status
    // support.
    memset(&caps, 0, sizeof(caps));
    const DWORD answer = CallPlugIn(info->entryPoint, PMSG_QUERY_CAPS, &caps);
    if (answer == 0 && caps.fields[PLUGIN_STATUS_SUPPORT_FIELD] != 0)
        info->flags |= PLUGIN_REPORTS_STATUS;
    QV_TRACE(kDecisions, "status plug-in \"%s\" of device \"%s\" loaded at %p; PMSG_QUERY_CAPS answers %R, status support %u: %s",
             path, deviceName, info->module.get(), answer, caps.fields[PLUGIN_STATUS_SUPPORT_FIELD],
             (info->flags & PLUGIN_REPORTS_STATUS) ? "it reports the status" : "Plug and Play is asked instead");
    return 1;
}

DWORD QueryPlugInStatus(const PlugInInfo& info, const char* deviceName, DWORD* status) {
    DeviceStatusRecord record;
    // Copies the whole field, not just up to the NUL, so `deviceName` must point to at least that
    // many readable bytes.
    memcpy(record.deviceName, deviceName, sizeof(record.deviceName));
    record.status = 0;
    DWORD result = CallPlugIn(info.entryPoint, PMSG_QUERY_STATUS, &record);
    *status = record.status;
    QV_TRACE(kDecisions, "status plug-in at %p answers PMSG_QUERY_STATUS for device \"%.*s\": %R, status %u", info.module.get(),
             QV_DEVICE_NAME_LEN, deviceName, result, record.status);
    return result;
}

// An empty list still has a table, so that its absence means no memory.
PlugInTable::PlugInTable(DWORD count) : block_((count ? count : 1) * sizeof(PlugInInfo)) {
    if (!block_) return;
    // Set after the allocation check: without memory the count stays 0 and the destructor touches
    // no record.
    count_ = count;
    for (DWORD i = 0; i < count_; ++i) new (&(*this)[i]) PlugInInfo();
}

PlugInTable::~PlugInTable() {
    // Runs before block_ is destroyed, while the records still have their memory.
    for (DWORD i = 0; i < count_; ++i) (*this)[i].~PlugInInfo();
}
