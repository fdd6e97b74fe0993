/*
 * Measures the threads, handles and memory of the calling process by asking the system in several
 * independent ways. One call gathers all the figures into a struct, where a source that fails
 * leaves 0 instead of stopping the measurement. The helpers release their own snapshots, buffers
 * and locks before returning, so that one measurement does not weigh on the next.
 */
#include "process_figures.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

namespace {

// The layout of SystemHandleInformation (class 16).
struct HandleEntry {
    // Only this field is read, but the others must keep their widths and order, since they set the
    // stride from one entry to the next: 16 bytes with 4-byte pointers.
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleList {
    ULONG count;
    // Declared with one element, but count entries follow in the buffer.
    HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Handles of this process in the system's list; -1 when the list is not answered.
long ListedHandles() {
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::vector<BYTE> buffer(64 * 1024);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The list covers the whole system and can grow between two calls, hence the 4096
            // bytes to spare. From 65536 bytes, a needed size of 100000 gives 104096; if no larger
            // size is reported, the buffer doubles to 131072.
            buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
            continue;
        }
        // Negative status values are errors.
        if (status < 0) return -1;
        break;
    }
    const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
    const ULONG pid = GetCurrentProcessId();
    long mine = 0;
    for (ULONG i = 0; i < list->count; ++i)
        if (list->entries[i].ownerPid == pid) ++mine;
    return mine;
}

// Steps from region to region: one at 0x10000 of 0x3000 bytes leads to 0x13000. Mapped files and
// images are left out, as are reserved pages.
SIZE_T CommittedPrivate() {
    SIZE_T total = 0;
    BYTE* address = nullptr;
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        BYTE* next = static_cast<BYTE*>(info.BaseAddress) + info.RegionSize;
        // Stops when the sum wraps around at the top of the address space, which would otherwise
        // start the walk again.
        if (next <= address) break;
        address = next;
    }
    return total;
}

SIZE_T HeapBusy() {
    HANDLE heap = GetProcessHeap();
    // Keeps other threads from changing the heap between two steps of the walk.
    if (!HeapLock(heap)) return 0;
    SIZE_T busy = 0;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    HeapUnlock(heap);
    return busy;
}

}  // namespace

DWORD ThreadCount() {
    // This kind of snapshot holds the threads of all processes whatever id is passed, so the loop
    // filters by owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD pid = GetCurrentProcessId();
    DWORD count = 0;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == pid) ++count;
    CloseHandle(snapshot);
    return count;
}

bool HandleListingWorks() { return ListedHandles() > 0; }

ProcessFigures MeasureProcess() {
    ProcessFigures figures;
    figures.threads = ThreadCount();
    GetProcessHandleCount(GetCurrentProcess(), &figures.handleCount);
    long listed = ListedHandles();
    figures.listedHandles = listed > 0 ? static_cast<DWORD>(listed) : 0;
    // Created after the earlier steps have closed their handles, and closed at once, so it leaves
    // the table as it was.
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    figures.freshHandleValue = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(fresh));
    CloseHandle(fresh);
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
        figures.privateUsage = memory.PrivateUsage;
    figures.committedPrivate = CommittedPrivate();
    figures.heapBusy = HeapBusy();
    return figures;
}

void PrintFigures(const char* label, const ProcessFigures& f) {
    std::printf("%s: threads %lu, handles %lu (listed %lu, fresh value 0x%lx), private bytes %lu, "
                "committed private %lu, process heap busy %lu\n",
                label, static_cast<unsigned long>(f.threads), static_cast<unsigned long>(f.handleCount),
                static_cast<unsigned long>(f.listedHandles), static_cast<unsigned long>(f.freshHandleValue),
                static_cast<unsigned long>(f.privateUsage), static_cast<unsigned long>(f.committedPrivate),
                static_cast<unsigned long>(f.heapBusy));
    // Flushed so that the line is out even if the process ends abruptly afterwards.
    std::fflush(stdout);
}

