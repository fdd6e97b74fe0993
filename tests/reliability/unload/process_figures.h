// What this process holds, measured by several means because Wine answers
// some of them only partly: threads, kernel handles, private memory.
#pragma once

#include <windows.h>

struct ProcessFigures {
    DWORD threads = 0;            // Toolhelp thread snapshot, this process only
    DWORD handleCount = 0;        // GetProcessHandleCount; 0 where it is not answered
    DWORD listedHandles = 0;      // NtQuerySystemInformation(SystemHandleInformation), this process
    DWORD freshHandleValue = 0;   // the value of a newly created event (lowest free slot)
    SIZE_T privateUsage = 0;      // GetProcessMemoryInfo PrivateUsage
    SIZE_T committedPrivate = 0;  // VirtualQuery: committed MEM_PRIVATE regions
    SIZE_T heapBusy = 0;          // busy bytes of the process heap (HeapWalk)
};

ProcessFigures MeasureProcess();

// Whether the handle listing is answered here (listedHandles is then meaningful).
bool HandleListingWorks();

// Prints one line: "<label>: threads N, handles N (listed N, fresh value 0xN), private N, committed N, heap N".
void PrintFigures(const char* label, const ProcessFigures& figures);

// Threads of this process, now.
DWORD ThreadCount();

// Waits up to `ms` for `condition` to hold, yielding the thread in between.
template <class Condition> bool WaitFor(Condition condition, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition()) return true;
        if (GetTickCount() - start >= ms) return false;
        Sleep(5);
    }
}
