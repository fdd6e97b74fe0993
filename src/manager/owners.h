// Owners of the platform resources the manager takes for one operation or for
// its own lifetime. Each releases what it holds when its scope ends, so that
// "released before the operation returns" holds on every path.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <utility>

// An open registry key.
class RegKey final {
public:
    RegKey() = default;
    explicit RegKey(HKEY key) : key_(key) {}
    RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegKey& operator=(RegKey&& other) noexcept { reset(std::exchange(other.key_, nullptr)); return *this; }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { reset(); }

    HKEY get() const { return key_; }
    HKEY* out() { reset(); return &key_; }
    explicit operator bool() const { return key_ != nullptr; }
    HKEY release() { return std::exchange(key_, nullptr); }
    void reset(HKEY key = nullptr) {
        if (key_) RegCloseKey(key_);
        key_ = key;
    }

private:
    HKEY key_ = nullptr;
};

// A reference to a loaded DLL.
class LoadedModule final {
public:
    LoadedModule() = default;
    explicit LoadedModule(HMODULE module) : module_(module) {}
    LoadedModule(LoadedModule&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    LoadedModule& operator=(LoadedModule&& other) noexcept { reset(std::exchange(other.module_, nullptr)); return *this; }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule() { reset(); }

    HMODULE get() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    HMODULE release() { return std::exchange(module_, nullptr); }
    void reset(HMODULE module = nullptr) {
        if (module_) FreeLibrary(module_);
        module_ = module;
    }

private:
    HMODULE module_ = nullptr;
};

// A SetupAPI device information set.
class DeviceInfoSet final {
public:
    DeviceInfoSet() = default;
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    DeviceInfoSet(DeviceInfoSet&& other) noexcept : set_(std::exchange(other.set_, INVALID_HANDLE_VALUE)) {}
    DeviceInfoSet& operator=(DeviceInfoSet&& other) noexcept { reset(std::exchange(other.set_, INVALID_HANDLE_VALUE)); return *this; }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    ~DeviceInfoSet() { reset(); }

    HDEVINFO get() const { return set_; }
    explicit operator bool() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
    void reset(HDEVINFO set = INVALID_HANDLE_VALUE) {
        if (set_ != INVALID_HANDLE_VALUE && set_ != nullptr) SetupDiDestroyDeviceInfoList(set_);
        set_ = set;
    }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

// A block from the process heap, of a fixed size.
class HeapBlock final {
public:
    HeapBlock() = default;
    explicit HeapBlock(SIZE_T size, DWORD flags = 0) : ptr_(HeapAlloc(GetProcessHeap(), flags, size)) {}
    HeapBlock(HeapBlock&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    HeapBlock& operator=(HeapBlock&& other) noexcept { reset(std::exchange(other.ptr_, nullptr)); return *this; }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    ~HeapBlock() { reset(); }

    void* get() const { return ptr_; }
    template <class T> T* as() const { return static_cast<T*>(ptr_); }
    explicit operator bool() const { return ptr_ != nullptr; }
    void* release() { return std::exchange(ptr_, nullptr); }
    void reset(void* ptr = nullptr) {
        if (ptr_) HeapFree(GetProcessHeap(), 0, ptr_);
        ptr_ = ptr;
    }

private:
    void* ptr_ = nullptr;
};

// A kernel object handle (event, thread).
class KernelHandle final {
public:
    KernelHandle() = default;
    explicit KernelHandle(HANDLE handle) : handle_(handle) {}
    KernelHandle(KernelHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    KernelHandle& operator=(KernelHandle&& other) noexcept { reset(std::exchange(other.handle_, nullptr)); return *this; }
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;
    ~KernelHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Holds a critical section for the scope.
class CriticalSectionLock final {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~CriticalSectionLock() { LeaveCriticalSection(&section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};
