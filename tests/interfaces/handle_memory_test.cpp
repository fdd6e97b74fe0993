// The identity of interface handles: a closed handle's address is not given
// to a later handle for at least 4,096 openings, so that a stray message or a
// second MSG_CLOSE_INTERFACE on a closed handle answers RES_INVALID_HANDLE
// instead of reaching another handle; and the memory of closed handles is
// given back to the system rather than kept for them.
#include <algorithm>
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

// A message, an open command and a closing on a closed handle: each answers
// RES_INVALID_HANDLE and none reaches the module.
void CheckClosed(Ground& g, CameraModule& camera, void* handle, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    const DWORD calls = camera.log().calls;
    CameraOpenBlock block = {};
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_INVALID_HANDLE));
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_INVALID_HANDLE));
    CHECK(g.Close(handle) == Result(RES_INVALID_HANDLE));
    CHECK(camera.log().calls == calls);
    CHECK(block.deviceName[0] == '\0');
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

        CheckClosed(g, camera, first.handle);
        if (round % 20 == 19) {
            for (void* handle : closed) CheckClosed(g, camera, handle);
            for (const Opened& opened : live) CheckReaches(g, camera, opened);
        } else {
            CheckReaches(g, camera, second);
        }
    }
    // Every refusal took nothing off the count: exactly the live handles close.
    for (const Opened& opened : live) CHECK(g.Close(opened.handle) == Result(RES_OK));
    for (const Opened& opened : live) CheckClosed(g, camera, opened.handle);
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("a closed handle's address is taken again only after at least 4,096 openings") {
    Ground g;
    // Patterns of opening and closing: one handle at a time; batches; and
    // handles that stay open for a long time among ones that do not.
    struct Pattern {
        const char* what;
        int batch;        // handles opened before they are closed
        int keepEvery;    // every so many of them stays open to the end; 0: none
    };
    const Pattern kPatterns[] = {
        {"one at a time", 1, 0},
        {"batches of 100", 100, 0},
        {"batches of 1,000", 1000, 0},
        {"every 13th of batches of 50 kept open", 50, 13},
    };
    for (const Pattern& p : kPatterns) {
        CAPTURE(p.what);
        std::map<void*, int> closedAt;   // address: the opening count when it was closed
        std::vector<void*> kept;
        int opening = 0;
        int reused = 0;
        int tooSoon = 0;
        int failures = 0;
        while (opening < 12000) {
            std::vector<void*> batch;
            for (int i = 0; i < p.batch; ++i) {
                void* handle = nullptr;
                failures += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
                ++opening;
                auto seen = closedAt.find(handle);
                if (seen != closedAt.end()) {
                    ++reused;
                    if (opening - seen->second <= static_cast<int>(kReuseDistance)) ++tooSoon;
                    closedAt.erase(seen);
                }
                if (p.keepEvery && opening % p.keepEvery == 0) kept.push_back(handle);
                else batch.push_back(handle);
            }
            for (void* handle : batch) {
                failures += g.Close(handle) != Result(RES_OK);
                closedAt[handle] = opening;
            }
        }
        CHECK(failures == 0);
        CHECK(tooSoon == 0);
        MESSAGE(p.what << ": " << reused << " addresses taken again in 12,000 openings");
        for (void* handle : kept) failures += g.Close(handle) != Result(RES_OK);
        CHECK(failures == 0);
    }
    CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
}

TEST_CASE("the memory of closed handles is given back: at most 64 KiB stays committed for them") {
    struct Pattern {
        const char* what;
        int open;        // handles opened together
        int keepEvery;   // every so many of them stays open; 0: none
    };
    const Pattern kPatterns[] = {
        {"one handle opened and closed 5,000 times", 1, 0},
        {"1,000 handles opened and closed 5 times", 1000, 0},
        {"10,000 handles opened and closed", 10000, 0},
        {"10,000 handles opened, every 100th kept open", 10000, 100},
    };
    for (const Pattern& p : kPatterns) {
        CAPTURE(p.what);
        Ground g;
        CameraModule camera;
        camera.settings().result = kAnswer;
        std::vector<void*> closed, kept;
        int failures = 0;
        for (int done = 0; done < 5000 || done < p.open; done += p.open) {
            std::vector<void*> batch;
            for (int i = 0; i < p.open; ++i) {
                void* handle = nullptr;
                failures += g.Open(kCamera, kCam1, &handle) != Result(RES_OK);
                if (p.keepEvery && i % p.keepEvery == 0) kept.push_back(handle);
                else batch.push_back(handle);
            }
            for (void* handle : batch) failures += g.Close(handle) != Result(RES_OK);
            closed.insert(closed.end(), batch.begin(), batch.end());
        }
        CHECK(failures == 0);
        const SIZE_T committed = CommittedForClosed(closed, kept);
        MESSAGE(p.what << ": " << committed / 1024 << " KiB committed in pages of closed handles only");
        CHECK(committed <= kMostCommittedForClosed);
        // A closed handle whose page went back is not even readable: a message
        // on it is refused all the same, and so is a closing.
        int unreadable = 0;
        for (size_t i = 0; i < closed.size(); i += 97) unreadable += IsBadReadPtr(closed[i], 4) != FALSE;
        CHECK(unreadable > 0);
        for (size_t i = 0; i < closed.size(); i += 997) CheckClosed(g, camera, closed[i]);
        for (void* handle : kept) CHECK(g.Send(handle, 0x1, nullptr) == Result(kAnswer));
        for (void* handle : kept) failures += g.Close(handle) != Result(RES_OK);
        CHECK(failures == 0);
        CHECK(g.lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
}
