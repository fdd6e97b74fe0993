// The library's own allocation functions, on the process heap. The library is
// built without exceptions: an allocation that fails answers null, and the
// operation that asked for it answers its failure code. Defining them here also
// keeps libstdc++'s exception machinery, and the later Windows functions it
// imports, out of the DLL.
#include <windows.h>

#include <new>

void* operator new(size_t size, const std::nothrow_t&) noexcept { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
// Plain new is not used by the library; it answers null rather than throwing.
void* operator new(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }
void* operator new[](size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }

void operator delete(void* block) noexcept { if (block) HeapFree(GetProcessHeap(), 0, block); }
void operator delete[](void* block) noexcept { if (block) HeapFree(GetProcessHeap(), 0, block); }
void operator delete(void* block, size_t) noexcept { if (block) HeapFree(GetProcessHeap(), 0, block); }
void operator delete[](void* block, size_t) noexcept { if (block) HeapFree(GetProcessHeap(), 0, block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { if (block) HeapFree(GetProcessHeap(), 0, block); }

// A call of a pure virtual operation is a fault of the library's own; the
// guard around the interface-message path catches the fault.
extern "C" void __cxa_pure_virtual() { RaiseException(EXCEPTION_NONCONTINUABLE_EXCEPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr); }
