#include "entry/dispatch.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "install/registration.h"
#include "manager/caller_memory.h"
#include "status/status_queries.h"

namespace {

using RuntimeOperation = ResultCode (*)(ManagerContext&, void* handle, void* parameter);
using InstallOperation = ResultCode (*)(ManagerContext&, void* parameter);

enum class Access { kRead, kWritten };

// The library's copy of a caller's block, which the message's operation works
// on; what the message writes goes back to the caller once the operation is
// done. The copy grows part by part, a fixed part first and then what that
// part says follows, each part probed before it is copied and before the
// operation takes anything. The caller's block is touched only by the
// guarded copies of caller_memory.
class BlockCopy final {
public:
    explicit BlockCopy(void* caller) : caller_(static_cast<BYTE*>(caller)) {}
    BlockCopy(const BlockCopy&) = delete;
    BlockCopy& operator=(const BlockCopy&) = delete;

    // Extends the copy to the block's first `size` bytes, probing the new ones
    // for reading, or for writing where the message writes them:
    // RES_INVALID_PARAMETER when they cannot be read (written),
    // RES_REGISTRY_ERROR when the library has no memory for the copy.
    ResultCode Take(unsigned long long size, Access access);
    // Extends the copy with a text field of `size` bytes that follows, read
    // up to its NUL (a block may end right after it).
    ResultCode TakeText(DWORD size);
    // Copies `size` bytes of the copy at `offset` back into the caller's block.
    bool GiveBack(DWORD offset, DWORD size) { return caller_memory::CopyTo(caller_ + offset, data_ + offset, size); }

    template <class T> T* as() { return reinterpret_cast<T*>(data_); }
    template <class T> T At(DWORD offset) const {
        T value;
        memcpy(&value, data_ + offset, sizeof(value));
        return value;
    }
    DWORD size() const { return size_; }

private:
    ResultCode Reserve(unsigned long long size);

    BYTE* caller_;
    BYTE* data_ = inline_;
    DWORD size_ = 0;
    HeapBlock heap_;
    // Room for every fixed part; entries beyond it go to the heap.
    alignas(8) BYTE inline_[512];
};

ResultCode BlockCopy::Reserve(unsigned long long size) {
    if (size <= sizeof(inline_) || (heap_ && size <= size_)) return RES_OK;
    HeapBlock grown(static_cast<SIZE_T>(size));
    if (!grown) return RES_REGISTRY_ERROR;
    memcpy(grown.get(), data_, size_);
    heap_ = std::move(grown);
    data_ = heap_.as<BYTE>();
    return RES_OK;
}

ResultCode BlockCopy::Take(unsigned long long size, Access access) {
    if (size <= size_) return RES_OK;
    BYTE* const part = caller_ + size_;
    const unsigned long long partSize = size - size_;
    const bool accessible = access == Access::kWritten ? caller_memory::Writable(part, partSize)
                                                       : caller_memory::Readable(part, partSize);
    if (!accessible) return RES_INVALID_PARAMETER;
    const ResultCode reserveResult = Reserve(size);
    if (reserveResult != RES_OK) return reserveResult;
    if (!caller_memory::CopyFrom(data_ + size_, part, static_cast<DWORD>(partSize))) return RES_INVALID_PARAMETER;
    size_ = static_cast<DWORD>(size);
    return RES_OK;
}

ResultCode BlockCopy::TakeText(DWORD size) {
    const ResultCode reserveResult = Reserve(static_cast<unsigned long long>(size_) + size);
    if (reserveResult != RES_OK) return reserveResult;
    char* const text = reinterpret_cast<char*>(data_ + size_);
    memset(text, 0, size);
    if (!caller_memory::CopyTextFrom(text, reinterpret_cast<const char*>(caller_ + size_), size))
        return RES_INVALID_PARAMETER;
    size_ += size;
    return RES_OK;
}

// Takes the parts in turn; the first failure ends it.
ResultCode TakeParts(BlockCopy& block, std::initializer_list<std::pair<unsigned long long, Access>> parts) {
    for (const auto& [size, access] : parts) {
        const ResultCode copyResult = block.Take(size, access);
        if (copyResult != RES_OK) return copyResult;
    }
    return RES_OK;
}

// The size of `count` entries of `stride` bytes after a head: none for a
// count of zero or less.
unsigned long long WithEntries(DWORD head, LONG count, DWORD stride) {
    return head + (count > 0 ? static_cast<unsigned long long>(count) * stride : 0);
}

// ---- Runtime messages ----

ResultCode GetVersion(ManagerContext& context, DWORD* value) { return context.database().GetVersion(value); }
ResultCode GetReserved(ManagerContext&, DWORD* value) {
    *value = 0;
    return RES_OK;
}
ResultCode GetDeviceCount(ManagerContext& context, DWORD* value) { return context.database().GetDeviceCount(value); }

// MSG_GET_VERSION, MSG_GET_RESERVED, MSG_GET_DEVICE_COUNT, MSG_GET_STATUS_COUNT:
// one 32-bit value, out. An operation that leaves it alone gives it back as it was.
template <ResultCode (*Operation)(ManagerContext&, DWORD*)>
ResultCode WithValueOut(ManagerContext& context, void*, void* parameter) {
    BlockCopy block(parameter);
    const ResultCode copyResult = block.Take(sizeof(DWORD), Access::kWritten);
    if (copyResult != RES_OK) return copyResult;
    const ResultCode result = Operation(context, block.as<DWORD>());
    return block.GiveBack(0, sizeof(DWORD)) ? result : RES_INVALID_PARAMETER;
}

ResultCode OpenInterface(ManagerContext& context, void*, void* parameter) {
    BlockCopy block(parameter);
    const ResultCode copyResult = TakeParts(block, {{offsetof(OpenInterfaceBlock, handle), Access::kRead},
                                               {sizeof(OpenInterfaceBlock), Access::kWritten}});
    if (copyResult != RES_OK) return copyResult;
    OpenInterfaceBlock* open = block.as<OpenInterfaceBlock>();
    const ResultCode result = context.handles().Open(context.database(), open);
    if (block.GiveBack(offsetof(OpenInterfaceBlock, handle), sizeof(open->handle))) return result;
    // A handle that cannot be handed over is closed again.
    if (result == RES_OK) context.CloseInterface(open->handle);
    return RES_INVALID_PARAMETER;
}

ResultCode StartNotification(ManagerContext& context, void*, void* parameter) {
    BlockCopy block(parameter);
    ResultCode copyResult = block.Take(offsetof(NotificationRequestBlock, description), Access::kRead);
    // The description is read only when a device is named.
    if (copyResult == RES_OK && block.as<NotificationRequestBlock>()->deviceNamed) copyResult = block.TakeText(QV_DESCRIPTION_LEN);
    if (copyResult != RES_OK) return copyResult;
    return context.notifier().Start(block.as<NotificationRequestBlock>());
}

ResultCode GetDeviceStatus(ManagerContext& context, void*, void* parameter) {
    BlockCopy block(parameter);
    const ResultCode copyResult = TakeParts(block, {{offsetof(DeviceStatusRecord, status), Access::kRead},
                                               {sizeof(DeviceStatusRecord), Access::kWritten}});
    if (copyResult != RES_OK) return copyResult;
    const ResultCode result = ::GetDeviceStatus(context.database(), block.as<DeviceStatusRecord>());
    return block.GiveBack(offsetof(DeviceStatusRecord, status), sizeof(DWORD)) ? result : RES_INVALID_PARAMETER;
}

// Indexed by message - 0x101. The lists write as many records as are
// registered, which only their operations learn: they reach the caller's
// block themselves, through caller_memory.
const RuntimeOperation kRuntimeTable[kRuntimeLast - kRuntimeFirst + 1] = {
    WithValueOut<GetVersion>,
    WithValueOut<GetReserved>,
    [](ManagerContext& c, void*, void*) { return c.database().Open(); },
    [](ManagerContext& c, void*, void*) { return c.Close(); },
    OpenInterface,
    [](ManagerContext& c, void* h, void*) { return c.CloseInterface(h); },
    [](ManagerContext& c, void*, void* p) { return c.database().EnumDevices(static_cast<DeviceListBlock*>(p)); },
    WithValueOut<GetDeviceCount>,
    StartNotification,
    [](ManagerContext& c, void*, void*) { return c.notifier().Stop(); },
    GetDeviceStatus,
    WithValueOut<GetDeviceCount>,
    [](ManagerContext& c, void*, void* p) { return EnumDeviceStatus(c.database(), static_cast<DeviceStatusListBlock*>(p)); },
};

// ---- Install messages ----

// The interface registration and list blocks: the head, then its count of
// entries in the layout its version selects (0x101 the current one, any
// other the older one).
ResultCode TakeInterfaceBlock(BlockCopy& block, Access entries) {
    const ResultCode copyResult = block.Take(sizeof(InterfaceRegistrationBlock), Access::kRead);
    if (copyResult != RES_OK) return copyResult;
    const InterfaceRegistrationBlock head = *block.as<InterfaceRegistrationBlock>();
    const DWORD stride = head.version == DATABASE_VERSION ? sizeof(InterfaceEntry) : sizeof(InterfaceEntryLegacy);
    return block.Take(WithEntries(sizeof(head), head.count, stride), entries);
}

ResultCode RegisterInterfaces(ManagerContext& context, void* parameter) {
    BlockCopy block(parameter);
    ResultCode copyResult = block.Take(sizeof(DWORD), Access::kRead);
    // A version that is refused is all that is read.
    if (copyResult == RES_OK && block.At<DWORD>(0) <= DATABASE_VERSION) copyResult = TakeInterfaceBlock(block, Access::kWritten);
    if (copyResult != RES_OK) return copyResult;
    const ResultCode result = ::RegisterInterfaces(context.database(), block.as<InterfaceRegistrationBlock>());
    // The entries' created flags.
    const DWORD head = sizeof(InterfaceRegistrationBlock);
    if (block.size() <= head || block.GiveBack(head, block.size() - head)) return result;
    return RES_INVALID_PARAMETER;
}

ResultCode UnregisterInterfaces(ManagerContext& context, void* parameter) {
    BlockCopy block(parameter);
    const ResultCode copyResult = TakeInterfaceBlock(block, Access::kRead);
    if (copyResult != RES_OK) return copyResult;
    return ::UnregisterInterfaces(context.database(), block.as<InterfaceRegistrationBlock>());
}

// The device registration block: the version, then (for a version that is
// accepted) the head of its layout and the module entries it counts.
ResultCode RegisterDevice(ManagerContext& context, void* parameter) {
    BlockCopy block(parameter);
    ResultCode copyResult = block.Take(sizeof(DWORD), Access::kRead);
    if (copyResult != RES_OK) return copyResult;
    const DWORD version = block.At<DWORD>(0);
    if (version <= DATABASE_VERSION) {
        const bool current = version == DATABASE_VERSION;
        const DWORD head = current ? sizeof(DeviceRegistrationBlock) : sizeof(DeviceRegistrationBlockLegacy);
        const DWORD countAt = current ? offsetof(DeviceRegistrationBlock, count) : offsetof(DeviceRegistrationBlockLegacy, count);
        copyResult = block.Take(head, Access::kRead);
        if (copyResult == RES_OK) copyResult = block.Take(WithEntries(head, block.At<LONG>(countAt), sizeof(ModuleEntry)), Access::kRead);
        if (copyResult != RES_OK) return copyResult;
    }
    return ::RegisterDevice(context.database(), block.as<DeviceRegistrationBlock>());
}

// The device unregistration block: 0x101 is the current layout, any other
// version the older one.
ResultCode UnregisterDevice(ManagerContext& context, void* parameter) {
    BlockCopy block(parameter);
    ResultCode copyResult = block.Take(sizeof(DWORD), Access::kRead);
    if (copyResult == RES_OK) {
        const bool current = block.At<DWORD>(0) == DATABASE_VERSION;
        copyResult = block.Take(current ? sizeof(DeviceUnregistrationBlock) : sizeof(DeviceUnregistrationBlockLegacy), Access::kRead);
    }
    if (copyResult != RES_OK) return copyResult;
    return ::UnregisterDevice(context.database(), block.as<DeviceUnregistrationBlock>());
}

// Indexed by message - 0x202.
const InstallOperation kInstallTable[kInstallLast - kInstallFirst + 1] = {
    [](ManagerContext& c, void*) { return c.database().BeginInstall(); },
    [](ManagerContext& c, void*) { return c.EndInstall(); },
    RegisterInterfaces,
    UnregisterInterfaces,
    RegisterDevice,
    UnregisterDevice,
};

}  // namespace

ResultCode DispatchRuntime(ManagerContext& context, DWORD message, void* handle, void* parameter) {
    return kRuntimeTable[message - kRuntimeFirst](context, handle, parameter);
}

ResultCode DispatchInstall(ManagerContext& context, DWORD message, void* parameter) {
    return kInstallTable[message - kInstallFirst](context, parameter);
}
