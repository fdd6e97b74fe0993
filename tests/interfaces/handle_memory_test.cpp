// The identity of interface handles: a closed handle's address is not given
// to a later handle for at least 4,096 openings, so that a stray message or a
// second MSG_CLOSE_INTERFACE on a closed handle answers RES_INVALID_HANDLE
// instead of reaching another handle; and the memory of closed handles is
// given back to the system rather than kept for them.
#include <map>
#include <set>
#include <vector>

#include "camera_ground.h"

namespace {

constexpr DWORD kAnswer = 0x1234;
constexpr DWORD kPage = 4096;
constexpr SIZE_T kMostCommittedForClosed = 64 * 1024;
constexpr DWORD kReuseDistance = 4096;

// A handle opened and given its module context by the open command; `context`
// is what the camera module is called with on it.
struct Opened {
    void* handle;
    DWORD context;
};

Opened OpenWithContext(Ground& g, CameraModule& camera) {
    void* handle = g.OpenOk();
    CameraOpenBlock block = {};
    const DWORD context = camera.settings().nextContext;
    REQUIRE(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
    return {handle, context};
}

// The handle answers kAnswer, and the module saw the handle's own context.
void CheckReaches(Ground& g, CameraModule& camera, const Opened& opened, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    const DWORD calls = camera.log().calls;
    CHECK(g.Send(opened.handle, 0x1, nullptr) == Result(kAnswer));
    CHECK(camera.log().calls == calls + 1);
    CHECK(camera.log().last.context == opened.context);
}

const BYTE* PageOf(const void* address) {
    return reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(address) & ~static_cast<ULONG_PTR>(kPage - 1));
}

// The bytes committed in the pages that held one of `closed` and hold none of `live`.
SIZE_T CommittedForClosed(const std::vector<void*>& closed, const std::vector<void*>& live) {
    std::set<const BYTE*> livePages;
    for (void* handle : live) livePages.insert(PageOf(handle));
    std::set<const BYTE*> pages;
    for (void* handle : closed)
        if (!livePages.count(PageOf(handle))) pages.insert(PageOf(handle));
    SIZE_T committed = 0;
    for (const BYTE* page : pages) {
        MEMORY_BASIC_INFORMATION info = {};
        REQUIRE(VirtualQuery(page, &info, sizeof(info)) == sizeof(info));
        if (info.State == MEM_COMMIT) committed += kPage;
    }
    return committed;
}

}  // namespace

TEST_CASE("a handle opened after a closing does not take the closed handle's address") {
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    const Opened a = OpenWithContext(g, camera);
    REQUIRE(g.Close(a.handle) == Result(RES_OK));
    const Opened b = OpenWithContext(g, camera);
    CHECK(b.handle != a.handle);

    // Each use of the closed handle is refused, and the open one still
    // reaches the module with its own context.
    struct Use {
        const char* what;
        Result (*use)(Ground&, void*);
    };
    const Use kUses[] = {
        {"a message", [](Ground& g, void* h) { return g.Send(h, 0x1, nullptr); }},
        {"the open command", [](Ground& g, void* h) { CameraOpenBlock block = {}; return g.Send(h, kCameraOpen, &block); }},
        {"a second MSG_CLOSE_INTERFACE", [](Ground& g, void* h) { return g.Close(h); }},
        {"a third MSG_CLOSE_INTERFACE", [](Ground& g, void* h) { return g.Close(h); }},
    };
    for (const Use& u : kUses) {
        CAPTURE(u.what);
        const DWORD calls = camera.log().calls;
        CHECK(u.use(g, a.handle) == Result(RES_INVALID_HANDLE));
        CHECK(camera.log().calls == calls);
        CheckReaches(g, camera, b);
    }
    CHECK(g.Close(b.handle) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("200 rounds of opening, closing and opening: no closed handle reaches or closes another") {
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    std::vector<Opened> live;
    std::vector<void*> closed;
    std::set<void*> given;   // every address an opening gave out
    for (int round = 0; round < 200; ++round) {
        CAPTURE(round);
        const Opened first = OpenWithContext(g, camera);
        CHECK(given.insert(first.handle).second);
        REQUIRE(g.Close(first.handle) == Result(RES_OK));
        closed.push_back(first.handle);
        const Opened second = OpenWithContext(g, camera);
        CHECK(given.insert(second.handle).second);
        // Every other round's second handle stays open; the rest are closed
        // once the next round has opened its own.
        if (!live.empty() && round % 2 == 1) {
            REQUIRE(g.Close(live.back().handle) == Result(RES_OK));
            closed.push_back(live.back().handle);
            live.pop_back();
        }
        live.push_back(second);

        CheckClosedHandle(g, camera, first.handle);
        if (round % 20 == 19) {
            for (void* handle : closed) CheckClosedHandle(g, camera, handle);
            for (const Opened& opened : live) CheckReaches(g, camera, opened);
        } else {
            CheckReaches(g, camera, second);
        }
    }
    // Every refusal took nothing off the count: exactly the live handles close.
    for (const Opened& opened : live) CHECK(g.Close(opened.handle) == Result(RES_OK));
    for (const Opened& opened : live) CheckClosedHandle(g, camera, opened.handle);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

namespace {

// What happened to the handles of a run of openings and closings.
struct Churn {
    std::vector<void*> closed;   // in the order of their closing
    std::vector<void*> kept;     // still open
    int reused = 0;              // openings that gave the address of a handle closed before
    int tooSoon = 0;             // of them, ones with at most kReuseDistance openings since that closing
    int failures = 0;
};

// Opens `total` handles, `batch` at a time, and closes each batch again but
// for every `keepEvery`-th handle (none when 0), which stays open.
Churn RunChurn(Ground& g, int total, int batch, int keepEvery) {
    Churn churn;
    std::map<void*, int> closedAt;   // address: the openings done when it was closed
    int opening = 0;
    while (opening < total) {
        std::vector<void*> handles;
        for (int i = 0; i < batch; ++i) {
            void* handle = nullptr;
            churn.failures += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
            ++opening;
            auto seen = closedAt.find(handle);
            if (seen != closedAt.end()) {
                ++churn.reused;
                churn.tooSoon += opening - seen->second <= static_cast<int>(kReuseDistance);
                closedAt.erase(seen);
            }
            if (keepEvery && opening % keepEvery == 0) churn.kept.push_back(handle);
            else handles.push_back(handle);
        }
        for (void* handle : handles) {
            churn.failures += g.Close(handle) != Result(RES_OK);
            closedAt[handle] = opening;
            churn.closed.push_back(handle);
        }
    }
    return churn;
}

}  // namespace

TEST_CASE("a closed address is taken again only after 4,096 openings; at most 64 KiB stays committed for closed handles") {
    // One at a time; batches; handles that stay open long among ones that do
    // not, one in each page's worth and one in a hundred.
    struct Pattern {
        const char* what;
        int batch;
        int keepEvery;
    };
    const Pattern kPatterns[] = {
        {"one at a time", 1, 0},
        {"batches of 100", 100, 0},
        {"batches of 1,000", 1000, 0},
        {"batches of 50, every 13th kept open", 50, 13},
        {"10,000 at once, every 100th kept open", 10000, 100},
    };
    for (const Pattern& p : kPatterns) {
        CAPTURE(p.what);
        Ground g;
        CameraModule camera;
        camera.settings().result = kAnswer;
        const Churn churn = RunChurn(g, 10000, p.batch, p.keepEvery);
        CHECK(churn.failures == 0);
        CHECK(churn.tooSoon == 0);
        const SIZE_T committed = CommittedForClosed(churn.closed, churn.kept);
        MESSAGE(p.what << ": " << churn.reused << " addresses taken again in 10,000 openings; " << committed / 1024
                       << " KiB committed in pages of closed handles only");
        CHECK(committed <= kMostCommittedForClosed);

        // A closed handle whose page went back is not even readable (where a
        // page holds no handle still open); every closed handle is refused,
        // and every kept one still reaches the module.
        std::set<const BYTE*> openPages;
        for (void* handle : churn.kept) openPages.insert(PageOf(handle));
        int alone = 0, unreadable = 0;
        for (size_t i = 0; i < churn.closed.size(); i += 97) {
            if (openPages.count(PageOf(churn.closed[i]))) continue;
            ++alone;
            unreadable += IsBadReadPtr(churn.closed[i], 4) != FALSE;
        }
        CHECK((alone == 0 || unreadable > 0));
        std::set<void*> open(churn.kept.begin(), churn.kept.end());
        for (size_t i = 0; i < churn.closed.size(); i += 197)
            if (!open.count(churn.closed[i])) CheckClosedHandle(g, camera, churn.closed[i]);
        int failures = 0;
        for (void* handle : churn.kept) failures += g.Send(handle, 0x1, nullptr) != Result(kAnswer);
        for (void* handle : churn.kept) failures += g.Close(handle) != Result(RES_OK);
        CHECK(failures == 0);
        CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}

namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 200;

// One thread's rounds of opening A, closing A, opening B, then using A after
// its closing and closing it twice; the B handles stay open.
struct Rounds {
    Ground* ground;
    std::vector<void*> given;   // every address an opening gave, in order
    std::vector<void*> open;
    int wrong = 0;
};

DWORD WINAPI RunRounds(void* argument) {
    Rounds& r = *static_cast<Rounds*>(argument);
    Ground& g = *r.ground;
    for (int i = 0; i < kRoundsPerThread; ++i) {
        void* a = nullptr;
        void* b = nullptr;
        r.wrong += g.Open(kCamera, kCam1, &a) != Result(RES_OK);
        r.wrong += g.Close(a) != Result(RES_OK);
        r.wrong += g.Open(kCamera, kCam1, &b) != Result(RES_OK);
        r.given.push_back(a);
        r.given.push_back(b);
        r.open.push_back(b);
        r.wrong += g.Send(a, 0x1, nullptr) != Result(RES_INVALID_HANDLE);
        r.wrong += g.Close(a) != Result(RES_INVALID_HANDLE);
        r.wrong += g.Close(a) != Result(RES_INVALID_HANDLE);
        r.wrong += g.Send(b, 0x1, nullptr) != Result(kAnswer);
    }
    return 0;
}

}  // namespace

TEST_CASE("threads opening, closing and closing again never reach or close one another's handles") {
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    Rounds rounds[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        rounds[i].ground = &g;
        threads[i] = CreateThread(nullptr, 0, RunRounds, &rounds[i], 0, nullptr);
        REQUIRE(threads[i] != nullptr);
    }
    REQUIRE(WaitForMultipleObjects(kThreads, threads, TRUE, 120000) == WAIT_OBJECT_0);
    // Fewer openings than the reuse distance: every address was given once.
    std::set<void*> given;
    int repeated = 0;
    for (int i = 0; i < kThreads; ++i) {
        CAPTURE(i);
        CloseHandle(threads[i]);
        CHECK(rounds[i].wrong == 0);
        for (void* handle : rounds[i].given) repeated += !given.insert(handle).second;
    }
    CHECK(repeated == 0);
    // Every B is still open, each exactly once: the count comes back to 0.
    int failures = 0;
    for (const Rounds& r : rounds)
        for (void* handle : r.open) failures += g.Close(handle) != Result(RES_OK);
    CHECK(failures == 0);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

namespace {

// The private address space of the process, reserved or committed.
SIZE_T PrivateAddressSpace() {
    SIZE_T bytes = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = nullptr; VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
         at = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_FREE && info.Type == MEM_PRIVATE) bytes += info.RegionSize;
        if (static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize < at) break;
    }
    return bytes;
}

}  // namespace

TEST_CASE("failed openings take no address space: a handle the application never had is no closed handle") {
    Ground g;
    CameraModule camera;
    camera.settings().result = kAnswer;
    const Opened first = OpenWithContext(g, camera);
    const SIZE_T before = PrivateAddressSpace();
    int unexpected = 0;
    // Each of these makes a handle and discards it; 10,000 of them would
    // take some 3 MiB of address space if they rested as closed ones do.
    for (int i = 0; i < 10000; ++i) {
        void* handle = reinterpret_cast<void*>(1);
        unexpected += g.Open(kCamera, "Nobody", &handle) != Result(RES_MODULE_ERROR) || handle != nullptr;
    }
    CHECK(unexpected == 0);
    const SIZE_T after = PrivateAddressSpace();
    MESSAGE("private address space " << before / 1024 << " KiB before, " << after / 1024 << " KiB after");
    CHECK(after <= before + 256 * 1024);
    CheckReaches(g, camera, first);
    CHECK(g.Close(first.handle) == Result(RES_OK));
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}
