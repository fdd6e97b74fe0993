// bench_live_handles: what a message costs as handles are opened and closed.
//
// A message (answered by the camera fixture module) is sent, round-robin, to
// 64 of the handles open, spread evenly over the order of their opening, and
// to 64 readable addresses that are no handles (refused before any module is
// called). Both are timed with only 64 handles open, with 1,000 and with
// 16,000 more (QV_BENCH_MORE_HANDLES), and with 64 handles opened afresh
// after QV_BENCH_CHURN (1,000,000) openings and closings in batches of 1,000.
// Each figure is the best of a few rounds in this one run; the ratios are
// against the first row.
//
// Also printed: the committed writable pages of the library's image, what
// loading the library costs a process before it opens any interface; and,
// over 10,000 openings one at a time and in batches of 1,000, how many gave
// an address that an earlier one of them had had, and how few openings at
// least came between a closing and the reuse of its address.
#include <windows.h>

#include <cstdio>
#include <map>
#include <vector>

#include "bench_support.h"
#include "camera_ground.h"

namespace {

constexpr int kMeasured = 64;
constexpr DWORD kCallsPerRound = 1000000;
constexpr int kRounds = 5;
constexpr DWORD kBatch = 1000;

struct Costs {
    double live;        // ns per message on a live handle
    double notHandle;   // ns per message on an address that is no handle
};

// The handles open, as they were opened, sampled evenly.
Costs Measure(Ground& g, const std::vector<void*>& open) {
    static DWORD notHandles[kMeasured][4] = {};
    std::vector<void*> measured;
    for (int i = 0; i < kMeasured; ++i) measured.push_back(open[open.size() * i / kMeasured]);
    QvLensorEntryPointFn entry = g.lib.entry();
    DWORD failures = 0;
    const double live = Best(kRounds, [&] {
        for (DWORD i = 0; i < kCallsPerRound; ++i) failures += entry(measured[i % kMeasured], 0x1, nullptr) != RES_OK;
    });
    const double refused = Best(kRounds, [&] {
        for (DWORD i = 0; i < kCallsPerRound; ++i) failures += entry(notHandles[i % kMeasured], 0x1, nullptr) != RES_INVALID_HANDLE;
    });
    REQUIRE(failures == 0);
    return {live * 1e9 / kCallsPerRound, refused * 1e9 / kCallsPerRound};
}

// Opens `count` handles, or as many as can be made; false when one is refused.
bool OpenMore(Ground& g, DWORD count, std::vector<void*>& handles) {
    for (DWORD i = 0; i < count; ++i) {
        void* handle = nullptr;
        if (g.Open(kCamera, kCam1, &handle) != Result(RES_OK)) return false;
        handles.push_back(handle);
    }
    return true;
}

void CloseAll(Ground& g, std::vector<void*>& handles) {
    DWORD failures = 0;
    for (void* handle : handles) failures += g.Close(handle) != Result(RES_OK);
    REQUIRE(failures == 0);
    handles.clear();
}

// Committed pages of the image that the process may write: its data, which
// every process that loads the library pays for.
SIZE_T WritableImageBytes(HMODULE module) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const BYTE* end = base + nt->OptionalHeader.SizeOfImage;
    SIZE_T bytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = base; at < end && VirtualQuery(at, &info, sizeof(info)); at += info.RegionSize) {
        const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (info.State == MEM_COMMIT && (info.Protect & writable)) bytes += info.RegionSize;
    }
    return bytes;
}

struct Reuse {
    DWORD reused = 0;       // openings that gave an address given before
    DWORD nearest = 0;      // the fewest openings from a closing to the reuse of its address; 0: none
};

// Opens `total` handles, `batch` at a time, closing each batch again.
Reuse CountReuse(Ground& g, DWORD total, DWORD batch) {
    std::map<void*, DWORD> closedAt;  // address: the openings done when it was closed
    Reuse reuse;
    DWORD opened = 0;
    std::vector<void*> handles;
    while (opened < total) {
        REQUIRE(OpenMore(g, batch, handles));
        for (DWORD i = 0; i < handles.size(); ++i) {
            const DWORD opening = opened + i + 1;
            auto seen = closedAt.find(handles[i]);
            if (seen == closedAt.end()) continue;
            ++reuse.reused;
            const DWORD distance = opening - seen->second;
            if (reuse.nearest == 0 || distance < reuse.nearest) reuse.nearest = distance;
        }
        opened += static_cast<DWORD>(handles.size());
        for (void* handle : handles) closedAt[handle] = opened;
        CloseAll(g, handles);
    }
    return reuse;
}

void PrintReuse(const char* what, const Reuse& reuse, DWORD total) {
    std::printf("%-44s %6lu of %lu", what, static_cast<unsigned long>(reuse.reused), static_cast<unsigned long>(total));
    if (reuse.reused) std::printf(", the nearest %lu openings after its closing", static_cast<unsigned long>(reuse.nearest));
    std::printf("\n");
}

void PrintRow(const char* what, const Costs& costs, const Costs& empty) {
    std::printf("%-44s %9.1f ns %6.2fx %9.1f ns %6.2fx\n", what, costs.live, costs.live / empty.live, costs.notHandle,
                costs.notHandle / empty.notHandle);
}

}  // namespace

TEST_CASE("a message's cost against the handles open and the openings and closings before") {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const DWORD more = Setting("QV_BENCH_MORE_HANDLES", 16000);
    const DWORD churn = Setting("QV_BENCH_CHURN", 1000000);
    Ground g;
    std::printf("writable image pages of QvLensor.dll: %lu KiB\n",
                static_cast<unsigned long>(WritableImageBytes(g.lib.module()) / 1024));

    std::vector<void*> open;
    REQUIRE(OpenMore(g, kMeasured, open));
    std::printf("%-44s %12s %7s %12s %7s\n", "", "live handle", "ratio", "no handle", "ratio");
    const Costs empty = Measure(g, open);
    PrintRow("64 handles open", empty, empty);

    REQUIRE(OpenMore(g, 1000, open));
    PrintRow("1,000 more open", Measure(g, open), empty);

    const bool allOpened = OpenMore(g, more - 1000, open);
    char what[64];
    std::snprintf(what, sizeof(what), "%lu more open%s", static_cast<unsigned long>(open.size() - kMeasured),
                  allOpened ? "" : " (no more could be opened)");
    PrintRow(what, Measure(g, open), empty);
    CloseAll(g, open);

    const double start = Now();
    DWORD done = 0;
    std::vector<void*> batch;
    while (done < churn) {
        const bool opened = OpenMore(g, kBatch, batch);
        done += static_cast<DWORD>(batch.size());
        CloseAll(g, batch);
        REQUIRE(opened);
    }
    const double seconds = Now() - start;
    REQUIRE(OpenMore(g, kMeasured, open));
    std::snprintf(what, sizeof(what), "64 open after %lu openings and closings", static_cast<unsigned long>(done));
    PrintRow(what, Measure(g, open), empty);
    std::printf("(each opening and closing took %.1f us)\n", seconds * 1e6 / done);
    std::printf("aim: every ratio at most 1.5\n");
    CloseAll(g, open);

    constexpr DWORD kReuseOpenings = 10000;
    std::printf("addresses of closed handles taken again:\n");
    PrintReuse("  in 10,000 openings one at a time", CountReuse(g, kReuseOpenings, 1), kReuseOpenings);
    PrintReuse("  in 10,000 openings in batches of 1,000", CountReuse(g, kReuseOpenings, kBatch), kReuseOpenings);
    std::printf("aim: none before 4,096 openings have passed\n");

    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}
