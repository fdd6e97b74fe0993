// Ground of the hostile-block programs: blocks at the edge of accessible
// memory whose overruns are counted rather than fatal, and snapshots of the
// database to tell what a call changed.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "install/install_blocks.h"
#include "qvtest.h"

// A block that ends right before an inaccessible page. An access to that page
// (a read or write past the block) is caught by a vectored handler of this
// program: it is counted, the page is made accessible (zeroed) so that the
// call runs to its end, and Rearm() makes it inaccessible again. A probe of
// the page by IsBadReadPtr or IsBadWritePtr is no access: it is left to the
// probe. A fault anywhere else is left to the system and ends the program.
class WatchedEdge {
public:
    WatchedEdge();
    ~WatchedEdge();
    WatchedEdge(const WatchedEdge&) = delete;
    WatchedEdge& operator=(const WatchedEdge&) = delete;

    // Copies the block to the edge and returns where it starts.
    void* Place(const Bytes& bytes);
    void* At(size_t size) const { return memory_.At(size); }
    // A pointer to the inaccessible page itself: a block of no bytes.
    void* Inaccessible() const { return memory_.Inaccessible(); }
    // Accesses past the block since the last Rearm.
    DWORD AccessesPast() const;
    // The page inaccessible again, the count reset.
    void Rearm();

private:
    EdgeOfMemory memory_;
};

// Every key and value below HKLM\Software\Quorbis: "key <path>" and
// "value <path>|<name>" mapped to the value's type and bytes.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot();
// "added ...", "removed ...", "changed ..." lines, leaving out the entries
// whose name `allowed` holds.
std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after,
                                     const std::vector<std::string>& allowed = {});
// The snapshot entry names of a value and of a key, as Differences reports them.
std::string ValueEntry(const std::string& path, const char* name);
std::string KeyEntry(const std::string& path);

// An unsigned number from the environment, or `fallback`.
unsigned long long EnvironmentNumber(const char* name, unsigned long long fallback);

// A small generator of fixed definition (splitmix64): the same seed gives the
// same run on every build.
class Random {
public:
    explicit Random(unsigned long long seed) : state_(seed) {}
    unsigned long long Next() {
        unsigned long long z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. bound - 1
    DWORD Below(DWORD bound) { return static_cast<DWORD>(Next() % bound); }
    bool Chance(DWORD percent) { return Below(100) < percent; }
    template <class T, size_t N> const T& Pick(const T (&items)[N]) { return items[Below(N)]; }

private:
    unsigned long long state_;
};
