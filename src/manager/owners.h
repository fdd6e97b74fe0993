// Owners of the platform resources the manager takes for one operation or for
// its own lifetime. Each releases what it holds when its scope ends, so that
// "released before the operation returns" holds on every path.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "manager/on_demand_imports.h"

#include <utility>

// Owns one resource of a kind: `ReleaseFn` gives it back; the resource is held
// while it is neither null nor, for kinds whose empty value is
// INVALID_HANDLE_VALUE, that value.
template <class Handle, void (*ReleaseFn)(Handle), bool kEmptyIsInvalidHandleValue = false>
class Owner {
public:
    Owner() = default;
    explicit Owner(Handle handle) : handle_(handle) {}
    Owner(Owner&& other) noexcept : handle_(std::exchange(other.handle_, Empty())) {}
    Owner& operator=(Owner&& other) noexcept { reset(std::exchange(other.handle_, Empty())); return *this; }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { reset(); }

    Handle get() const { return handle_; }
    // Releases what is held and gives the place for a new one.
    Handle* out() { reset(); return &handle_; }
    explicit operator bool() const { return Held(handle_); }
    Handle release() { return std::exchange(handle_, Empty()); }
    void reset(Handle handle = Empty()) {
        if (Held(handle_)) ReleaseFn(handle_);
        handle_ = handle;
    }

private:
    static Handle Empty() {
        if constexpr (kEmptyIsInvalidHandleValue) return static_cast<Handle>(INVALID_HANDLE_VALUE);
        else return nullptr;
    }
    static bool Held(Handle handle) {
        if constexpr (kEmptyIsInvalidHandleValue) return handle != nullptr && handle != INVALID_HANDLE_VALUE;
        else return handle != nullptr;
    }

    Handle handle_ = Empty();
};

namespace releasers {
inline void CloseKey(HKEY key) { RegCloseKey(key); }
inline void UnloadModule(HMODULE module) { FreeLibrary(module); }
inline void DestroyDeviceSet(HDEVINFO set) { PnpDestroyDeviceInfoList(set); }
inline void FreeHeapBlock(void* block) { HeapFree(GetProcessHeap(), 0, block); }
inline void CloseKernelHandle(HANDLE handle) { CloseHandle(handle); }
}  // namespace releasers

using RegKey = Owner<HKEY, releasers::CloseKey>;                       // an open registry key
using LoadedModule = Owner<HMODULE, releasers::UnloadModule>;            // a reference to a loaded DLL
using DeviceInfoSet = Owner<HDEVINFO, releasers::DestroyDeviceSet, true>;  // a SetupAPI device information set
using KernelHandle = Owner<HANDLE, releasers::CloseKernelHandle>;      // a kernel object handle (event, thread)
using FileHandle = Owner<HANDLE, releasers::CloseKernelHandle, true>;  // an open file

// A block from the process heap, of a fixed size.
class HeapBlock final : public Owner<void*, releasers::FreeHeapBlock> {
public:
    HeapBlock() = default;
    explicit HeapBlock(SIZE_T size, DWORD flags = 0) : Owner(HeapAlloc(GetProcessHeap(), flags, size)) {}
    template <class T> T* as() const { return static_cast<T*>(get()); }
};

// A critical section, initialized for the owner's lifetime.
class CriticalSection final {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    CRITICAL_SECTION& get() { return section_; }

private:
    CRITICAL_SECTION section_;
};

// Holds a critical section for the scope.
class CriticalSectionLock final {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    explicit CriticalSectionLock(CriticalSection& section) : CriticalSectionLock(section.get()) {}
    ~CriticalSectionLock() { LeaveCriticalSection(&section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};
