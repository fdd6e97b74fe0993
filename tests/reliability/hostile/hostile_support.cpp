/*
 * Counts accesses past the end of a test block and records registry contents for comparison. An
 * access to the watched page faults into a vectored handler, which counts it, opens the page and
 * lets the instruction run again. The edge object and the handler share only two globals, the page
 * and the count, so one edge can be watched at a time. Separately, snapshots flatten a registry
 * tree into a sorted map, and two such maps are compared into lines of text.
 */
#include "hostile_support.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The page of the one edge that is watched at a time, and what hit it.
BYTE* volatile g_watchedPage = nullptr;
volatile LONG g_accessesPast = 0;

// Whether the faulting instruction lies in kernel32.dll: there IsBadReadPtr
// and IsBadWritePtr touch the memory they probe, under a handler of their own
// that answers the probe. A probe learns that the block ends; it reads nothing.
bool FaultOfSystemProbe(const EXCEPTION_RECORD* record) {
    // A module handle is the base address of its mapped image, so the allocation holding the
    // faulting instruction identifies the module it belongs to.
    MEMORY_BASIC_INFORMATION region = {};
    if (!VirtualQuery(record->ExceptionAddress, &region, sizeof(region))) return false;
    return region.AllocationBase == GetModuleHandleA("kernel32.dll");
}

LONG CALLBACK CatchAccessPast(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    BYTE* page = g_watchedPage;
    // For an access violation, parameter 0 tells read from write and parameter 1 is the address
    // touched, hence the need for two.
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || !page || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    if (FaultOfSystemProbe(record)) return EXCEPTION_CONTINUE_SEARCH;
    const BYTE* address = reinterpret_cast<const BYTE*>(record->ExceptionInformation[1]);
    if (address < page || address >= page + EdgeOfMemory::kPage) return EXCEPTION_CONTINUE_SEARCH;
    // Once the page is open, further accesses to it no longer fault: an overrun of many bytes by a
    // single thread counts as 1 until Rearm.
    InterlockedIncrement(&g_accessesPast);
    DWORD old = 0;
    VirtualProtect(page, EdgeOfMemory::kPage, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct HandlerInstaller {
    // The 1 puts this handler ahead of those already registered, and it sees each fault before any
    // frame-based handler does.
    HandlerInstaller() { AddVectoredExceptionHandler(1, CatchAccessPast); }
} g_installer;

// Opens subkeys through their parent's handle and lists exactly as many
// names as the key reports: a snapshot is taken after every call of a long run.
void SnapshotKey(HKEY parent, const std::string& name, const std::string& path, Snapshot& into) {
    HeldKey key;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key.key) != ERROR_SUCCESS) return;
    // A key's content is empty, so a key can show up as added or removed but not as changed.
    into[KeyEntry(path)] = "";
    DWORD subkeyCount = 0, valueCount = 0;
    if (RegQueryInfoKeyA(key.key, nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr, &valueCount, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    // A registry value name has at most 16383 characters, which fits here with its terminator.
    char text[16384];
    BYTE data[4096];
    for (DWORD i = 0; i < valueCount; ++i) {
        DWORD nameLength = sizeof(text), type = 0, size = sizeof(data);
        LONG status = RegEnumValueA(key.key, i, text, &nameLength, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // The type leads the content, so a change of type alone also shows. A REG_DWORD of 1
        // becomes "4:" followed by the bytes 01 00 00 00.
        std::string content = std::to_string(type) + ":";
        if (status == ERROR_SUCCESS) content.append(reinterpret_cast<const char*>(data), size);
        else content += "<unreadable " + std::to_string(status) + ">";
        into[ValueEntry(path, std::string(text, nameLength).c_str())] = content;
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0; i < subkeyCount; ++i) {
        DWORD nameLength = sizeof(text);
        if (RegEnumKeyExA(key.key, i, text, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.emplace_back(text, nameLength);
    }
    for (const std::string& subkey : subkeys) SnapshotKey(key.key, subkey, path + "\\" + subkey, into);
}

}  // namespace

WatchedEdge::WatchedEdge() {
    g_watchedPage = static_cast<BYTE*>(memory_.Inaccessible());
    g_accessesPast = 0;
}

WatchedEdge::~WatchedEdge() {
    // Rearm comes first, while the page is still known to the handler; once the pointer is null, a
    // fault there is passed on.
    Rearm();
    g_watchedPage = nullptr;
}

void* WatchedEdge::Place(const Bytes& bytes) { return AtEdge(memory_, bytes); }

DWORD WatchedEdge::AccessesPast() const { return static_cast<DWORD>(g_accessesPast); }

// Clears the count as well, so AccessesPast has to be read before this call.
void WatchedEdge::Rearm() {
    DWORD old = 0;
    VirtualProtect(memory_.Inaccessible(), EdgeOfMemory::kPage, PAGE_NOACCESS, &old);
    g_accessesPast = 0;
}

std::string ValueEntry(const std::string& path, const char* name) { return "value " + path + "|" + name; }
std::string KeyEntry(const std::string& path) { return "key " + path; }

Snapshot TakeSnapshot() {
    Snapshot snapshot;
    SnapshotKey(HKEY_LOCAL_MACHINE, kMakerPath, kMakerPath, snapshot);
    return snapshot;
}

// Removed and changed entries come first, then added ones, each group in map order. An allowed
// name must be the whole entry, as ValueEntry or KeyEntry builds it, and is compared without
// regard to case, as the registry treats names.
std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after,
                                     const std::vector<std::string>& allowed) {
    std::vector<std::string> lines;
    auto isAllowed = [&](const std::string& entry) {
        for (const std::string& a : allowed)
            if (lstrcmpiA(a.c_str(), entry.c_str()) == 0) return true;
        return false;
    };
    for (const auto& [entry, content] : before) {
        if (isAllowed(entry)) continue;
        auto found = after.find(entry);
        if (found == after.end()) lines.push_back("removed " + entry);
        else if (found->second != content) lines.push_back("changed " + entry);
    }
    for (const auto& [entry, content] : after)
        if (!isAllowed(entry) && before.find(entry) == before.end()) lines.push_back("added " + entry);
    return lines;
}

unsigned long long EnvironmentNumber(const char* name, unsigned long long fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, "010" gives 8. Text
    // that is no number gives 0, not the fallback.
    return std::strtoull(value, nullptr, 0);
}
