// What loading QvLensor.dll costs a process, beside Wine's own twain_32.dll
// when the prefix has it (a small library that applications load the same
// way):
// - the file's size, and the pages of its writable sections (each process
//   gets its own copy of them);
// - the private memory that LoadLibrary adds, measured in a fresh process
//   with the library's imports already loaded (its own cost) and with none
//   of them loaded (with its imports);
// - the time of LoadLibrary + MSG_OPEN + MSG_CLOSE + FreeLibrary, its imports
//   already loaded (twain_32: LoadLibrary + FreeLibrary).
// The interface tests' plain module, a DLL of a few functions built here with
// the same toolchain and its default layout, shows what the loader and the
// static runtime alone cost. Other builds of the library named on the
// command line are measured beside these.
// Wine 8 here, one run: QvLensor 12 KiB of its own, the whole cycle 0.83 ms;
// twain_32 12 KiB, 1.47 ms; the plain module 2.89 ms. Before the library had
// its own entry point: 16 KiB, 2.93 ms (docs/reliability.md).
// The program links only kernel32, so that a fresh copy of it has loaded none
// of the libraries' imports.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvLensor.h"
#include "bench_support.h"

namespace {

constexpr int kChildRuns = 3;
constexpr int kLoadRounds = 5;
constexpr int kLoadsPerRound = 100;

const IMAGE_NT_HEADERS* NtHeaders(HMODULE module) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

// The bytes of the loaded image's writable sections, page by page.
DWORD WritablePages(HMODULE module) {
    const IMAGE_NT_HEADERS* nt = NtHeaders(module);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    DWORD bytes = 0;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
        bytes += (section->Misc.VirtualSize + 4095) & ~4095u;
    }
    return bytes;
}

// The names of the libraries that `module` imports, separated by spaces.
void ImportNames(HMODULE module, char* names, size_t size) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const IMAGE_DATA_DIRECTORY& directory = NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    names[0] = '\0';
    if (!directory.VirtualAddress) return;
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name; ++entry) {
        const char* name = reinterpret_cast<const char*>(base + entry->Name);
        if (std::strlen(names) + std::strlen(name) + 2 > size) return;
        std::strcat(names, " ");
        std::strcat(names, name);
    }
}

using GetMemoryInfoFn = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);

SIZE_T PrivateBytes() {
    static const auto get = reinterpret_cast<GetMemoryInfoFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!get || !get(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters)))
        return 0;
    // Wine leaves PrivateUsage 0 and gives the process's anonymous resident
    // memory as PagefileUsage: what a library's private pages add to.
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

// In the child: loads the imports named, then the library; the exit code is
// the private memory that loading the library added, in KiB.
int MeasureLoad(int argc, char** argv) {
    for (int i = 3; i < argc; ++i) LoadLibraryA(argv[i]);
    const SIZE_T before = PrivateBytes();
    HMODULE library = LoadLibraryA(argv[2]);
    const SIZE_T after = PrivateBytes();
    if (!library) return -1;
    return static_cast<int>((after - before) / 1024);
}

// The least of a few fresh processes' figures: KiB, or -1.
int ChildLoad(const char* library, const char* imports) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char command[2048];
    std::snprintf(command, sizeof(command), "\"%s\" measure %s%s", self, library, imports);
    int least = -1;
    for (int run = 0; run < kChildRuns; ++run) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) return -1;
        WaitForSingleObject(process.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        const int kib = static_cast<int>(code);
        if (kib >= 0 && (least < 0 || kib < least)) least = kib;
    }
    return least;
}

DWORD FileBytes(HMODULE module) {
    char path[MAX_PATH];
    if (!GetModuleFileNameA(module, path, MAX_PATH)) return 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExA(path, GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

// ms per LoadLibrary (+ MSG_OPEN + MSG_CLOSE when `open`) + FreeLibrary.
double CycleMs(const char* name, bool open) {
    const double best = Best(kLoadRounds, [&] {
        for (int i = 0; i < kLoadsPerRound; ++i) {
            HMODULE library = LoadLibraryA(name);
            if (open) {
                auto entry = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
                entry(nullptr, MSG_OPEN, nullptr);
                entry(nullptr, MSG_CLOSE, nullptr);
            }
            FreeLibrary(library);
        }
    });
    return best * 1e3 / kLoadsPerRound;
}

struct Library {
    const char* label;
    const char* name;
    bool manager;  // QvLensor: the cycle opens and closes the manager
};

void Report(const Library& library) {
    HMODULE module = LoadLibraryA(library.name);
    if (!module) {
        std::printf("%-12s not found\n", library.label);
        return;
    }
    char imports[1024];
    ImportNames(module, imports, sizeof(imports));
    const DWORD file = FileBytes(module);
    const DWORD writable = WritablePages(module);
    FreeLibrary(module);
    const int own = ChildLoad(library.name, imports);
    const int withImports = ChildLoad(library.name, "");
    // The imports stay loaded for the timed cycles.
    for (char* name = std::strtok(imports, " "); name; name = std::strtok(nullptr, " ")) LoadLibraryA(name);
    std::printf("%-12s file %7lu bytes; writable sections %3lu KiB\n", library.label, file, writable / 1024);
    std::printf("%-12s private memory added by loading: %4d KiB its own, %4d KiB with its imports\n", library.label,
                own, withImports);
    if (library.manager) {
        std::printf("%-12s LoadLibrary + FreeLibrary: %.3f ms; + MSG_OPEN + MSG_CLOSE: %.3f ms\n", library.label,
                    CycleMs(library.name, false), CycleMs(library.name, true));
    } else {
        std::printf("%-12s LoadLibrary + FreeLibrary: %.3f ms\n", library.label, CycleMs(library.name, false));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0) return MeasureLoad(argc, argv);
    // The manager opens without a database as well: MSG_OPEN answers as it may.
    Report({"QvLensor", "QvLensor.dll", true});
    Report({"twain_32", "twain_32.dll", false});
    Report({"plain module", "plain_module.dll", false});
    // Other builds of the library, named on the command line, measured beside it.
    for (int i = 1; i < argc; ++i) Report({argv[i], argv[i], true});
    return 0;
}
