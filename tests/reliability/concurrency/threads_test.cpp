// Many threads on one manager: messages forwarded on separate and shared
// interface handles while other threads open and close interfaces and open
// and close the manager, and last closings of the manager among interface
// openings and listings, and an installation that deletes the database on one
// thread while others list, and installation messages (those of setup
// programs with an opening of their own, and of workers leaning on others')
// among last closings. At the end the open-interface count is what the
// handles say, the database is whole, and nothing crashed or hung (the
// watchdog fails a hang).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "db_check.h"
#include "install/install_blocks.h"
#include "pnp_ground.h"
#include "stress.h"

namespace {

constexpr int kDeviceCount = 4;
constexpr char kMissingDevice[] = "No Such Cam";
constexpr char kMissingInterface[] = "No Such Interface";

std::string DeviceName(int i) { return "Echo Cam " + std::to_string(i); }

// What one thread did; written by that thread only, read by the main thread
// after it ended (and, racily, by the watchdog).
struct Tally {
    volatile LONG messages = 0;
    volatile LONG opens = 0;       // interface openings
    volatile LONG closes = 0;      // interface closings
    volatile LONG managerOpens = 0;
    volatile LONG managerCloses = 0;
    volatile LONG listings = 0;
    volatile LONG failures = 0;
    char firstFailure[160] = {};
    void* handle = nullptr;        // a handle the thread left open at its end

    void Fail(const char* what, DWORD code) {
        if (failures++ == 0) std::snprintf(firstFailure, sizeof(firstFailure), "%s: 0x%lX", what, static_cast<unsigned long>(code));
    }
};

struct Sums {
    long long messages = 0, opens = 0, closes = 0, managerOpens = 0, managerCloses = 0, listings = 0, failures = 0;

    template <class Counts> Sums& operator+=(const Counts& c) {
        messages += c.messages;
        opens += c.opens;
        closes += c.closes;
        managerOpens += c.managerOpens;
        managerCloses += c.managerCloses;
        listings += c.listings;
        failures += c.failures;
        return *this;
    }
};

Sums Add(const std::vector<Tally>& tallies) {
    Sums s;
    for (const Tally& t : tallies) s += t;
    return s;
}

// The tallies of the run in progress, for the watchdog.
std::vector<Tally>* g_tallies = nullptr;

std::string Progress() {
    if (!g_tallies) return "no run in progress";
    Sums s = Add(*g_tallies);
    char text[256];
    std::snprintf(text, sizeof(text), "so far: %lld messages, %lld opens, %lld closes, %lld manager opens, %lld manager closes, %lld failures",
                  s.messages, s.opens, s.closes, s.managerOpens, s.managerCloses, s.failures);
    return text;
}

struct Shared {
    QvLensorEntryPointFn entry;
    volatile LONG stop;
    void* sharedHandles[2];
    DWORD sharedContexts[2];
    Library* lib = nullptr;        // for the install messages
};

using ThreadBody = void (*)(Shared&, Tally&, int index);

// Opens the echo interface of `device` and sends its open command.
bool OpenEcho(Shared& s, Tally& t, const std::string& device, void** handle, DWORD* context) {
    OpenInterfaceBlock block = OpenBlock(kEcho, device);
    DWORD result = s.entry(nullptr, MSG_OPEN_INTERFACE, &block);
    if (result != RES_OK || !block.handle) {
        t.Fail("MSG_OPEN_INTERFACE", result);
        return false;
    }
    ++t.opens;
    result = SendEchoOpen(s.entry, block.handle, context).code;
    if (result != RES_OK) t.Fail("open command", result);
    *handle = block.handle;
    return true;
}

void CloseEcho(Shared& s, Tally& t, void* handle) {
    DWORD result = s.entry(handle, MSG_CLOSE_INTERFACE, nullptr);
    if (result != RES_OK) t.Fail("MSG_CLOSE_INTERFACE", result);
    else ++t.closes;
}

void Forward(Shared& s, Tally& t, void* handle, DWORD context, int count) {
    for (int k = 0; k < count; ++k) {
        const DWORD message = 0x1000 + static_cast<DWORD>(k);
        if (!EchoAnswers(s.entry, handle, message, context)) t.Fail("an interface message answered wrongly", message);
        ++t.messages;
    }
}

// Its own handle, closed and opened again now and then; left open at the end.
void SeparateForwarder(Shared& s, Tally& t, int index) {
    const std::string device = DeviceName(index % kDeviceCount);
    void* handle = nullptr;
    DWORD context = 0;
    if (!OpenEcho(s, t, device, &handle, &context)) return;
    for (int round = 1; !s.stop; ++round) {
        Forward(s, t, handle, context, 64);
        if (round % 4 == 0) {
            CloseEcho(s, t, handle);
            if (!OpenEcho(s, t, device, &handle, &context)) return;
        }
    }
    t.handle = handle;
}

void SharedForwarder(Shared& s, Tally& t, int index) {
    while (!s.stop) Forward(s, t, s.sharedHandles[index % 2], s.sharedContexts[index % 2], 64);
}

// Opens and closes interfaces, and openings that must fail.
void InterfaceChurner(Shared& s, Tally& t, int index) {
    for (int round = 0; !s.stop; ++round) {
        void* handle = nullptr;
        DWORD context = 0;
        if (OpenEcho(s, t, DeviceName((index + round) % kDeviceCount), &handle, &context)) {
            Forward(s, t, handle, context, 4);
            CloseEcho(s, t, handle);
        }
        OpenInterfaceBlock block = OpenBlock(round % 2 ? kEcho : kMissingInterface, round % 2 ? kMissingDevice : DeviceName(0));
        block.handle = &block;
        DWORD result = s.entry(nullptr, MSG_OPEN_INTERFACE, &block);
        const DWORD expected = round % 2 ? RES_MODULE_ERROR : RES_REGISTRY_ERROR;
        if (result != expected || block.handle) t.Fail("an opening that must fail", result);
    }
}

// True when the list holds exactly the registered devices.
bool ListsTheDevices(const DeviceListBlock* block) {
    if (block->count != kDeviceCount) return false;
    bool seen[kDeviceCount] = {};
    for (DWORD i = 0; i < block->count; ++i)
        for (int d = 0; d < kDeviceCount; ++d)
            if (DeviceName(d) == block->names[i]) seen[d] = true;
    for (bool s : seen) if (!s) return false;
    return true;
}

// Lists the devices by both messages; `t` gets a failure for any result
// other than the full list.
void ListDevices(Shared& s, Tally& t, bool withStatus) {
    DWORD count = 0;
    DWORD result = s.entry(nullptr, MSG_GET_DEVICE_COUNT, &count);
    if (result != RES_OK || count != kDeviceCount) t.Fail("MSG_GET_DEVICE_COUNT", result == RES_OK ? 0x10000 + count : result);
    std::vector<BYTE> bytes(DEVICE_LIST_BLOCK_SIZE(8));
    auto* list = reinterpret_cast<DeviceListBlock*>(bytes.data());
    list->count = 8;
    result = s.entry(nullptr, MSG_ENUM_DEVICES, list);
    if (result != RES_OK || !ListsTheDevices(list)) t.Fail("MSG_ENUM_DEVICES", result == RES_OK ? 0x10000 + list->count : result);
    ++t.listings;
    if (!withStatus) return;
    std::vector<BYTE> statusBytes(DEVICE_STATUS_LIST_BLOCK_SIZE(8));
    auto* statusList = reinterpret_cast<DeviceStatusListBlock*>(statusBytes.data());
    statusList->count = 8;
    result = s.entry(nullptr, MSG_ENUM_DEVICE_STATUS, statusList);
    if (result != RES_OK || statusList->count != kDeviceCount) t.Fail("MSG_ENUM_DEVICE_STATUS", result == RES_OK ? 0x10000 + statusList->count : result);
    ++t.listings;
}

// Openings and closings of the manager inside the main thread's opening.
void ManagerChurner(Shared& s, Tally& t, int) {
    while (!s.stop) {
        DWORD result = s.entry(nullptr, MSG_OPEN, nullptr);
        if (result != RES_OK) { t.Fail("MSG_OPEN", result); continue; }
        ++t.managerOpens;
        ListDevices(s, t, false);
        result = s.entry(nullptr, MSG_CLOSE, nullptr);
        if (result != RES_OK) t.Fail("MSG_CLOSE", result);
        ++t.managerCloses;
    }
}

struct Runner {
    Shared& shared;
    std::vector<Tally> tallies;
    std::vector<ThreadBody> bodies;

    static DWORD WINAPI Start(void* parameter) {
        auto* a = static_cast<std::pair<Runner*, int>*>(parameter);
        a->first->bodies[a->second](a->first->shared, a->first->tallies[a->second], a->second);
        return 0;
    }

    // Runs every body on its own thread for `milliseconds`, then stops them
    // and waits for them all.
    void Run(DWORD milliseconds) {
        tallies = std::vector<Tally>(bodies.size());
        g_tallies = &tallies;
        shared.stop = 0;
        std::vector<std::pair<Runner*, int>> starts;
        for (size_t i = 0; i < bodies.size(); ++i) starts.push_back({this, static_cast<int>(i)});
        std::vector<HANDLE> threads;
        for (auto& start : starts) {
            HANDLE thread = CreateThread(nullptr, 0, Start, &start, 0, nullptr);
            REQUIRE(thread != nullptr);
            threads.push_back(thread);
        }
        Sleep(milliseconds);
        InterlockedExchange(&shared.stop, 1);
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE thread : threads) CloseHandle(thread);
        g_tallies = nullptr;
    }
};

void CheckTallies(const std::vector<Tally>& tallies, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    for (size_t i = 0; i < tallies.size(); ++i) {
        CAPTURE(i);
        CHECK_MESSAGE(tallies[i].failures == 0, tallies[i].firstFailure);
    }
}

// The echo interface on kDeviceCount devices.
void InstallDevices(Library& lib) {
    std::vector<std::string> names;
    for (int d = 0; d < kDeviceCount; ++d) names.push_back(DeviceName(d));
    InstallEchoDevices(lib, names);
}

void* OpenOrFail(Library& lib, const std::string& device, DWORD* context) {
    OpenInterfaceBlock block = OpenBlock(kEcho, device);
    REQUIRE(lib.Run(MSG_OPEN_INTERFACE, &block) == Result(RES_OK));
    REQUIRE(SendEchoOpen(lib.entry(), block.handle, context) == Result(RES_OK));
    return block.handle;
}

}  // namespace

TEST_CASE("threads forward messages while others open and close interfaces and the manager") {
    const int rounds = LongForm() ? 60 : 2;
    const DWORD roundMs = LongForm() ? 3000 : 2000;
    Watchdog watchdog("the forwarding run", rounds * (roundMs + 20000) + 30000, Progress);
    Library lib;
    InstallDevices(lib);

    Shared shared{lib.entry(), 0, {}, {}};
    Runner runner{shared, {}, {}};
    for (int i = 0; i < 8; ++i) runner.bodies.push_back(SeparateForwarder);
    for (int i = 0; i < 4; ++i) runner.bodies.push_back(SharedForwarder);
    for (int i = 0; i < 2; ++i) runner.bodies.push_back(InterfaceChurner);
    for (int i = 0; i < 2; ++i) runner.bodies.push_back(ManagerChurner);

    Sums total;
    long countChecks = 0;
    for (int round = 0; round < rounds; ++round) {
        CAPTURE(round);
        // The main thread's opening keeps the manager open through the run.
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
        for (int h = 0; h < 2; ++h) shared.sharedHandles[h] = OpenOrFail(lib, DeviceName(h), &shared.sharedContexts[h]);
        runner.Run(roundMs);
        CheckTallies(runner.tallies);
        total += Add(runner.tallies);
        // The main thread's two shared handles and its opening of the manager.
        total.opens += 2;
        total.managerOpens += 1;
        total.managerCloses += 1;

        // The handles still open: the forwarders' own and the two shared ones.
        std::vector<void*> open(shared.sharedHandles, shared.sharedHandles + 2);
        for (const Tally& t : runner.tallies) if (t.handle) open.push_back(t.handle);
        CHECK(open.size() == 10);
        // Every other round one handle stays open across the last closing.
        const bool leaveOne = round % 2 == 1;
        void* left = leaveOne ? open.back() : nullptr;
        if (leaveOne) open.pop_back();
        for (void* handle : open) CHECK(lib.Run(handle, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_OK));
        total.closes += static_cast<long long>(open.size());
        CHECK(lib.Run(MSG_CLOSE) == Result(leaveOne ? RES_INTERFACES_OPEN : RES_OK));
        ++countChecks;
        if (leaveOne) {
            // The handle still works, and closes once the manager is open again.
            DWORD context = 0;
            CHECK(SendEchoOpen(lib.entry(), left, &context) == Result(RES_OK));
            CHECK(EchoAnswers(lib.entry(), left, 0x2000, context));
            REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));
            CHECK(lib.Run(left, MSG_CLOSE_INTERFACE, nullptr) == Result(RES_OK));
            CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
            total.managerOpens += 1; total.managerCloses += 1; total.closes += 1;
        }
        // Balanced: the manager is closed now.
        CHECK(lib.Run(MSG_CLOSE_INTERFACE) == Result(RES_NOT_OPEN));
    }
    std::printf("concurrency forwarding: %zu threads, %d rounds, %.1f s, %lld messages forwarded, %lld interface opens, "
                "%lld interface closes, %lld manager opens, %lld manager closes, %lld listings, %ld count checks, %lld failures\n",
                runner.bodies.size(), rounds, rounds * roundMs / 1000.0, total.messages, total.opens, total.closes,
                total.managerOpens, total.managerCloses, total.listings, countChecks, total.failures);
    CHECK(total.failures == 0);
}

namespace {

// Last closings: each opening below is the only one, so its closing closes
// the manager's keys.
void LastCloser(Shared& s, Tally& t, int) {
    while (!s.stop) {
        DWORD result = s.entry(nullptr, MSG_OPEN, nullptr);
        if (result != RES_OK) { t.Fail("MSG_OPEN", result); continue; }
        ++t.managerOpens;
        result = s.entry(nullptr, MSG_CLOSE, nullptr);
        // Another thread's handle may be open at this closing.
        if (result != RES_OK && result != RES_INTERFACES_OPEN) t.Fail("MSG_CLOSE", result);
        ++t.managerCloses;
    }
}

// Listings without an opening of their own: through the manager's keys while
// another thread holds it open, through keys of their own otherwise.
void UnopenedLister(Shared& s, Tally& t, int index) {
    while (!s.stop) ListDevices(s, t, index % 4 == 0);
}

// Interface openings without an opening of their own: RES_NOT_OPEN when the
// manager is closed, a working handle when it is open.
void UnopenedOpener(Shared& s, Tally& t, int index) {
    for (int round = 0; !s.stop; ++round) {
        OpenInterfaceBlock block = OpenBlock(kEcho, DeviceName((index + round) % kDeviceCount));
        DWORD result = s.entry(nullptr, MSG_OPEN_INTERFACE, &block);
        if (result == RES_NOT_OPEN) continue;
        if (result != RES_OK || !block.handle) { t.Fail("MSG_OPEN_INTERFACE", result); continue; }
        ++t.opens;
        DWORD context = 0;
        result = SendEchoOpen(s.entry, block.handle, &context).code;
        if (result != RES_OK) t.Fail("open command", result);
        Forward(s, t, block.handle, context, 8);
        // Closing takes an open manager.
        result = s.entry(nullptr, MSG_OPEN, nullptr);
        if (result != RES_OK) { t.Fail("MSG_OPEN", result); continue; }
        ++t.managerOpens;
        CloseEcho(s, t, block.handle);
        result = s.entry(nullptr, MSG_CLOSE, nullptr);
        if (result != RES_OK && result != RES_INTERFACES_OPEN) t.Fail("MSG_CLOSE", result);
        ++t.managerCloses;
    }
}

// Openings inside an opening of their own: every step succeeds.
void OpenedOpener(Shared& s, Tally& t, int index) {
    for (int round = 0; !s.stop; ++round) {
        DWORD result = s.entry(nullptr, MSG_OPEN, nullptr);
        if (result != RES_OK) { t.Fail("MSG_OPEN", result); continue; }
        ++t.managerOpens;
        void* handle = nullptr;
        DWORD context = 0;
        if (OpenEcho(s, t, DeviceName((index + round) % kDeviceCount), &handle, &context)) {
            Forward(s, t, handle, context, 8);
            CloseEcho(s, t, handle);
        }
        ListDevices(s, t, false);
        result = s.entry(nullptr, MSG_CLOSE, nullptr);
        if (result != RES_OK && result != RES_INTERFACES_OPEN) t.Fail("MSG_CLOSE", result);
        ++t.managerCloses;
    }
}

}  // namespace

TEST_CASE("last closings of the manager among interface openings and listings") {
    const int rounds = LongForm() ? 40 : 2;
    const DWORD roundMs = LongForm() ? 3000 : 2000;
    Watchdog watchdog("the last-closing run", rounds * (roundMs + 20000) + 30000, Progress);
    Library lib;
    InstallDevices(lib);

    Shared shared{lib.entry(), 0, {}, {}};
    Runner runner{shared, {}, {}};
    for (int i = 0; i < 4; ++i) runner.bodies.push_back(LastCloser);
    for (int i = 0; i < 4; ++i) runner.bodies.push_back(UnopenedLister);
    for (int i = 0; i < 4; ++i) runner.bodies.push_back(UnopenedOpener);
    for (int i = 0; i < 4; ++i) runner.bodies.push_back(OpenedOpener);

    Sums total;
    for (int round = 0; round < rounds; ++round) {
        CAPTURE(round);
        runner.Run(roundMs);
        CheckTallies(runner.tallies);
        total += Add(runner.tallies);
        // Every handle was closed and every opening closed: the manager is
        // closed, and an opening and a last closing find no handle open.
        CHECK(lib.Run(MSG_CLOSE_INTERFACE) == Result(RES_NOT_OPEN));
        CHECK(lib.Run(MSG_OPEN) == Result(RES_OK));
        CHECK(lib.Run(MSG_CLOSE) == Result(RES_OK));
    }
    std::printf("concurrency last closings: %zu threads, %d rounds, %.1f s, %lld messages forwarded, %lld interface opens, "
                "%lld interface closes, %lld manager opens, %lld manager closes, %lld listings, %lld failures\n",
                runner.bodies.size(), rounds, rounds * roundMs / 1000.0, total.messages, total.opens, total.closes,
                total.managerOpens, total.managerCloses, total.listings, total.failures);
    CHECK(total.failures == 0);
}

namespace {

bool OneOf(DWORD result, std::initializer_list<DWORD> allowed) {
    for (DWORD a : allowed) if (result == a) return true;
    return false;
}

void Allow(Tally& t, const char* what, DWORD result, std::initializer_list<DWORD> allowed) {
    if (!OneOf(result, allowed)) t.Fail(what, result);
}

// A setup program's thread: each round installs the echo interface and one
// device, and a second installation removes both again, so that its
// IMSG_END_INSTALL deletes the database. Other threads' openings may leave it on keys of a deleted tree,
// where its registrations fail.
void DeletingInstaller(Shared& s, Tally& t, int) {
    Library& lib = *s.lib;
    while (!s.stop) {
        Allow(t, "IMSG_BEGIN_INSTALL", lib.Install(IMSG_BEGIN_INSTALL).code, {RES_OK, RES_REGISTRY_ERROR});
        ++t.managerOpens;
        Allow(t, "IMSG_REGISTER_INTERFACES", RegisterEchoInterface(lib, kEcho).code, {RES_OK, RES_REGISTRY_ERROR, RES_INSTALL_FAILED});
        Allow(t, "IMSG_REGISTER_DEVICE", RegisterEchoDevice(lib, DeviceName(0), {kEcho}).code, {RES_OK, RES_INSTALL_FAILED});
        // The installation ends with the device in place for a moment, then
        // a second one removes it all.
        Allow(t, "IMSG_END_INSTALL", lib.Install(IMSG_END_INSTALL).code, {RES_OK, RES_INTERFACES_OPEN});
        Sleep(2);
        Allow(t, "IMSG_BEGIN_INSTALL", lib.Install(IMSG_BEGIN_INSTALL).code, {RES_OK, RES_REGISTRY_ERROR});
        Allow(t, "IMSG_UNREGISTER_DEVICE", UnregisterDeviceByName(lib, DeviceName(0)).code, {RES_OK, RES_NOT_REMOVABLE});
        Allow(t, "IMSG_UNREGISTER_INTERFACES", UnregisterInterface(lib, kEcho).code, {RES_OK, RES_REGISTRY_ERROR});
        Allow(t, "IMSG_END_INSTALL", lib.Install(IMSG_END_INSTALL).code, {RES_OK, RES_INTERFACES_OPEN});
        ++t.managerCloses;
    }
}

// Lists with and without an opening of its own; only the installer's device
// may be listed.
void DeletionLister(Shared& s, Tally& t, int index) {
    std::vector<BYTE> bytes(DEVICE_LIST_BLOCK_SIZE(8));
    auto* list = reinterpret_cast<DeviceListBlock*>(bytes.data());
    std::vector<BYTE> statusBytes(DEVICE_STATUS_LIST_BLOCK_SIZE(8));
    auto* statusList = reinterpret_cast<DeviceStatusListBlock*>(statusBytes.data());
    for (int round = 0; !s.stop; ++round) {
        // Two of the listers open the manager now and then: while any opening
        // lasts, the installer's deletion leaves the manager on the deleted tree.
        const bool opened = index < 2 && round % 4 == 3 && s.entry(nullptr, MSG_OPEN, nullptr) == RES_OK;
        if (opened) ++t.managerOpens;
        DWORD count = 0;
        Allow(t, "MSG_GET_DEVICE_COUNT", s.entry(nullptr, MSG_GET_DEVICE_COUNT, &count), {RES_OK, RES_REGISTRY_ERROR});
        list->count = 8;
        DWORD result = s.entry(nullptr, MSG_ENUM_DEVICES, list);
        Allow(t, "MSG_ENUM_DEVICES", result, {RES_OK, RES_REGISTRY_ERROR});
        if (result == RES_OK)
            for (DWORD i = 0; i < list->count; ++i)
                if (DeviceName(0) != list->names[i]) t.Fail("MSG_ENUM_DEVICES listed a stranger", i);
        if (index % 2 == 0) {
            statusList->count = 8;
            result = s.entry(nullptr, MSG_ENUM_DEVICE_STATUS, statusList);
            Allow(t, "MSG_ENUM_DEVICE_STATUS", result, {RES_OK, RES_REGISTRY_ERROR});
            if (result == RES_OK)
                for (DWORD i = 0; i < statusList->count; ++i)
                    if (DeviceName(0) != statusList->records[i].deviceName) t.Fail("MSG_ENUM_DEVICE_STATUS listed a stranger", i);
        }
        ++t.listings;
        if (opened) {
            // The device opens while the database has it; a handle opened
            // within this opening closes within it.
            OpenInterfaceBlock block = OpenBlock(kEcho, DeviceName(0));
            result = s.entry(nullptr, MSG_OPEN_INTERFACE, &block);
            Allow(t, "MSG_OPEN_INTERFACE", result, {RES_OK, RES_REGISTRY_ERROR, RES_MODULE_ERROR});
            if (result == RES_OK) {
                ++t.opens;
                DWORD context = 0;
                Allow(t, "open command", SendEchoOpen(s.entry, block.handle, &context).code, {RES_OK});
                Forward(s, t, block.handle, context, 4);
                CloseEcho(s, t, block.handle);
            }
        }
        if (opened) {
            Allow(t, "MSG_CLOSE", s.entry(nullptr, MSG_CLOSE, nullptr), {RES_OK, RES_INTERFACES_OPEN});
            ++t.managerCloses;
        }
    }
}

}  // namespace

TEST_CASE("an installation deleting the database on one thread while others list and open") {
    const int rounds = LongForm() ? 20 : 1;
    const DWORD roundMs = LongForm() ? 3000 : 2000;
    Watchdog watchdog("the deletion run", rounds * (roundMs + 20000) + 30000, Progress);
    Library lib;
    Shared shared{lib.entry(), 0, {}, {}, &lib};
    Runner runner{shared, {}, {}};
    runner.bodies.push_back(DeletingInstaller);
    for (int i = 0; i < 7; ++i) runner.bodies.push_back(DeletionLister);

    Sums total;
    long long installRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        CAPTURE(round);
        runner.Run(roundMs);
        CheckTallies(runner.tallies);
        installRounds += runner.tallies[0].managerOpens;
        total += Add(runner.tallies);
        // Every opening was closed; what is left of the database is whole.
        CHECK(lib.Run(MSG_CLOSE_INTERFACE) == Result(RES_NOT_OPEN));
        for (const std::string& problem : DatabaseInconsistencies()) FAIL_CHECK(problem);
    }
    std::printf("concurrency deleting installation: %zu threads, %d rounds, %.1f s, %lld install rounds, %lld listings, "
                "%lld interface opens, %lld interface closes, %lld failures\n",
                runner.bodies.size(), rounds, rounds * roundMs / 1000.0, installRounds, total.listings, total.opens,
                total.closes, total.failures);
    CHECK(total.failures == 0);
}

namespace {

// ---- Installation messages among last closings ----

constexpr char kRaceClassText[] = "{7A3C19E2-5D41-4B8F-9C06-2E7D4A1B3101}";
constexpr GUID kRaceClass = {0x7a3c19e2, 0x5d41, 0x4b8f, {0x9c, 0x06, 0x2e, 0x7d, 0x4a, 0x1b, 0x31, 0x01}};
constexpr int kSearchers = 3;
constexpr int kSearchedDevices = 6;  // Plug and Play devices per searcher

std::string RaceHardwareId(int searcher) { return "QV\\RACE_" + std::to_string(searcher); }
std::string RaceRecord(int searcher, int device) {
    return "Race " + std::to_string(searcher) + "-" + std::to_string(device);
}

// How many of the searcher's records the Devices key holds.
int RaceRecordsPresent(int searcher) {
    HeldKey devices(HKEY_LOCAL_MACHINE, kDevicesPath);
    int present = 0;
    for (int d = 0; d < kSearchedDevices; ++d)
        if (HeldKey(devices.key, RaceRecord(searcher, d))) ++present;
    return present;
}

// A setup program's installation inside an opening of its own: every step
// succeeds, whatever other threads open and close.
void OwnInstaller(Shared& s, Tally& t, int index) {
    Library& lib = *s.lib;
    const std::string iface = "Own " + std::to_string(index);
    const std::string device = "Own Cam " + std::to_string(index);
    while (!s.stop) {
        Allow(t, "IMSG_BEGIN_INSTALL", lib.Install(IMSG_BEGIN_INSTALL).code, {RES_OK});
        ++t.managerOpens;
        Allow(t, "IMSG_REGISTER_INTERFACES", RegisterEchoInterface(lib, iface).code, {RES_OK});
        Allow(t, "IMSG_REGISTER_DEVICE", RegisterEchoDevice(lib, device, {kEcho, iface}).code, {RES_OK});
        Allow(t, "IMSG_UNREGISTER_DEVICE", UnregisterDeviceByName(lib, device).code, {RES_OK});
        Allow(t, "IMSG_UNREGISTER_INTERFACES", UnregisterInterface(lib, iface).code, {RES_OK});
        Allow(t, "IMSG_END_INSTALL", lib.Install(IMSG_END_INSTALL).code, {RES_OK});
        ++t.managerCloses;
        // Room for the last closings of the other threads.
        Sleep(3);
    }
}

// A setup program's worker thread without an opening of its own, leaning on
// the others': registrations by search of its own Plug and Play devices, and
// removals by class. A registration either finds the manager open and writes
// every record, or finds it closed and writes none.
void SearchingInstaller(Shared& s, Tally& t, int index) {
    Library& lib = *s.lib;
    const int searcher = index % kSearchers;
    DeviceDraft search;
    search.flags = 0;
    search.classGuid = kRaceClassText;
    search.hardwareId = RaceHardwareId(searcher);
    search.modules = {{kEcho, MODULE_TYPE_DLL, ProgramFolder() + kEchoModuleFile, kEchoEntryName}};
    const Bytes registration = DeviceBlock(search);
    DeviceUnregistrationBlock removal = {};
    removal.version = DATABASE_VERSION;
    PutField(reinterpret_cast<BYTE*>(removal.classGuid), sizeof(removal.classGuid) - 1, kRaceClassText);
    PutField(reinterpret_cast<BYTE*>(removal.hardwareId), sizeof(removal.hardwareId) - 1, search.hardwareId);
    while (!s.stop) {
        Bytes block = registration;
        const DWORD result = lib.Install(IMSG_REGISTER_DEVICE, block.data()).code;
        const int present = RaceRecordsPresent(searcher);
        ++t.listings;
        if (result == RES_OK) ++t.messages;
        if (result == RES_OK && present != kSearchedDevices)
            t.Fail("a registration by search answered RES_OK with records missing; records present", present);
        else if (result == RES_INSTALL_FAILED && present != 0)
            t.Fail("a registration by search failed half way; records present", present);
        else if (result != RES_OK && result != RES_INSTALL_FAILED)
            t.Fail("IMSG_REGISTER_DEVICE", result);
        Allow(t, "IMSG_UNREGISTER_DEVICE", lib.Install(IMSG_UNREGISTER_DEVICE, &removal).code, {RES_OK, RES_NOT_OPEN});
        // What the removal left (the manager may have closed first) goes
        // here, so that the next registration starts without records.
        for (int d = 0; d < kSearchedDevices; ++d) DeleteKeyTree(DevicePath(RaceRecord(searcher, d)));
    }
}

// Listings with keys of their own whenever the manager is closed.
void InstallLister(Shared& s, Tally& t, int) {
    std::vector<BYTE> bytes(DEVICE_LIST_BLOCK_SIZE(64));
    auto* list = reinterpret_cast<DeviceListBlock*>(bytes.data());
    while (!s.stop) {
        list->count = 64;
        Allow(t, "MSG_ENUM_DEVICES", s.entry(nullptr, MSG_ENUM_DEVICES, list), {RES_OK});
        ++t.listings;
    }
}

std::vector<std::string> ValueNames(const std::string& path) {
    std::vector<std::string> names;
    HeldKey key(HKEY_LOCAL_MACHINE, path);
    char name[512];
    for (DWORD i = 0; key; ++i) {
        DWORD length = sizeof(name);
        if (RegEnumValueA(key.key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The database is exactly the base installation: nothing of the runs'
// registrations is left, and nothing was written into another key.
void CheckBaseInstallation(Caller caller = {}) {
    QV_CALLED_FROM(caller);
    const std::string root = kRootPath;
    CHECK(Sorted(SubkeyNames(root)) == std::vector<std::string>{"Devices", "Info", "Interfaces"});
    CHECK(ValueNames(root).empty());
    CHECK(SubkeyNames(root + "\\Info").empty());
    CHECK(ValueNames(root + "\\Info") == std::vector<std::string>{"Version"});
    CHECK(SubkeyNames(kInterfacesPath) == std::vector<std::string>{kEcho});
    CHECK(ValueNames(kInterfacesPath) == std::vector<std::string>{"InterfacesCount"});
    CHECK(DwordOr(kInterfacesPath, "InterfacesCount", kMissing) == 1);
    CHECK(SubkeyNames(InterfacePath(kEcho)).empty());
    std::vector<std::string> devices;
    for (int d = 0; d < kDeviceCount; ++d) devices.push_back(DeviceName(d));
    CHECK(Sorted(SubkeyNames(kDevicesPath)) == devices);
    CHECK(ValueNames(kDevicesPath).empty());
    for (const std::string& device : devices) {
        CAPTURE(device);
        CHECK(SubkeyNames(DevicePath(device)) == std::vector<std::string>{kEcho});
        CHECK(ValueNames(DevicePath(device)) == std::vector<std::string>{"InstallFlag"});
        CHECK(SubkeyNames(DeviceInterfacePath(device, kEcho)).empty());
    }
    for (const std::string& problem : DatabaseInconsistencies()) FAIL_CHECK(problem);
}

}  // namespace

TEST_CASE("installation messages while other threads make last closings") {
    const int rounds = LongForm() ? 20 : 2;
    const DWORD roundMs = LongForm() ? 3000 : 2000;
    Watchdog watchdog("the installation run", rounds * (roundMs + 20000) + 30000, Progress);
    PnpGround ground;
    for (int searcher = 0; searcher < kSearchers; ++searcher) {
        for (int d = 0; d < kSearchedDevices; ++d) {
            PnpDeviceDraft wanted;
            wanted.name = "QVRACE" + std::to_string(searcher) + "_" + std::to_string(d);
            wanted.setupClass = kRaceClass;
            wanted.hardwareIds = std::vector<std::string>{RaceHardwareId(searcher)};
            wanted.description = RaceRecord(searcher, d);
            wanted.configFlags = 0;
            wanted.driverDesc = RaceRecord(searcher, d);
            ground.Add(wanted);
        }
    }
    Library lib;
    InstallDevices(lib);
    Shared shared{lib.entry(), 0, {}, {}, &lib};
    Runner runner{shared, {}, {}};
    for (int i = 0; i < 2; ++i) runner.bodies.push_back(OwnInstaller);
    for (int i = 0; i < kSearchers; ++i) runner.bodies.push_back(SearchingInstaller);
    for (int i = 0; i < 3; ++i) runner.bodies.push_back(LastCloser);
    for (int i = 0; i < 2; ++i) runner.bodies.push_back(InstallLister);

    Sums total;
    long long searches = 0, written = 0;
    for (int round = 0; round < rounds; ++round) {
        CAPTURE(round);
        runner.Run(roundMs);
        CheckTallies(runner.tallies);
        for (int i = 0; i < kSearchers; ++i) {
            searches += runner.tallies[2 + i].listings;
            written += runner.tallies[2 + i].messages;
        }
        total += Add(runner.tallies);
        CHECK(lib.Run(MSG_CLOSE_INTERFACE) == Result(RES_NOT_OPEN));
        CheckBaseInstallation();
    }
    std::printf("concurrency installation: %zu threads, %d rounds, %.1f s, %lld manager opens, %lld manager closes, "
                "%lld registrations by search (%lld wrote every record), %lld failures\n",
                runner.bodies.size(), rounds, rounds * roundMs / 1000.0, total.managerOpens, total.managerCloses,
                searches, written, total.failures);
    CHECK(total.failures == 0);
}
