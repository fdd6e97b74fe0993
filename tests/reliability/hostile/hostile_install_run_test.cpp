// A seeded random run of the install messages: generated blocks at the edge
// of accessible memory, each with its declared count of entries, mixing
// well-formed entries (registered interfaces, realistic names) with hostile
// ones, between IMSG_BEGIN_INSTALL and IMSG_END_INSTALL and now and then on a
// manager that is not open. The run happens in a child process, so that a
// crash is counted rather than ending the measurement.
//
// QV_HOSTILE_SEED sets the seed (printed at every run), QV_HOSTILE_CALLS the
// number of calls; QV_RELIABILITY_LONG=1 selects the long form.
#include <cstdio>
#include <cstdlib>

#include "child_process.h"
#include "db_check.h"
#include "hostile_blocks.h"

namespace {

constexpr unsigned long long kDefaultSeed = 0x20261222;
constexpr unsigned long long kQuickCalls = 2500;
// Under Wine the run makes about 110 calls a second (a snapshot of the
// database after each call and a consistency check after each failed one):
// some 15 minutes.
constexpr unsigned long long kLongCalls = 100000;
constexpr char kFiguresVariable[] = "QV_HOSTILE_FIGURES";
constexpr char kChildCase[] = "child: random install run";

// ---- What the generator picks from ----

const char* const kInterfaceNames[] = {"Capture", "Control", "Preview", "Audio", "Still Image", "Stream 1", "Stream 2", "Zoom"};
const char* const kDeviceNames[] = {"Camera", "Camera 2", "USB Video Device", "Document Scanner", "Webcam"};

std::string HostileName(Random& rng, size_t fieldSize, char fill) {
    switch (rng.Below(8)) {
    case 0: return "";
    case 7: {
        std::string noise(fieldSize, ' ');  // random bytes, no NUL
        for (char& c : noise) c = static_cast<char>(1 + rng.Below(255));
        return noise;
    }
    case 1: return Fill(fieldSize, fill);        // no NUL
    case 2: return Fill(fieldSize - 1, fill);    // the longest name
    case 3: return "Camera\\Capture";            // a path, not a name
    case 4: return "capture";                    // another case of a registered name
    case 5: return "\xFF\xFE\x80 odd bytes";
    default: return " ";
    }
}

std::string InterfaceName(Random& rng) {
    return rng.Chance(85) ? kInterfaceNames[rng.Below(8)] : HostileName(rng, QV_INTERFACE_NAME_LEN, 'I');
}

std::string DeviceName(Random& rng) {
    return rng.Chance(85) ? kDeviceNames[rng.Below(5)] : HostileName(rng, QV_INSTALL_NAME_LEN, 'D');
}

DWORD Version(Random& rng) {
    const DWORD r = rng.Below(100);
    if (r < 75) return DATABASE_VERSION;
    if (r < 85) return 0x100;
    if (r < 90) return 0;
    if (r < 95) return 0x102;
    return r < 98 ? 0xFFFFFFFF : 0x102 + rng.Below(0x10000);
}

DWORD OpenCommand(Random& rng) {
    const DWORD r = rng.Below(100);
    if (r < 80) return 0x500 + rng.Below(0x100);
    if (r < 85) return rng.Chance(50) ? 0xCD : 0x141;  // the neighbours of the reserved range
    if (r < 95) return RESERVED_CODE_FIRST + rng.Below(RESERVED_CODE_LAST - RESERVED_CODE_FIRST + 1);
    return rng.Chance(50) ? 0 : 0xFFFFFFFF;
}

// The declared count: mostly the entries the block holds, sometimes none or
// below none (then no entry is read).
LONG DeclaredCount(Random& rng, size_t entries) {
    const DWORD r = rng.Below(100);
    if (r < 90) return static_cast<LONG>(entries);
    if (r < 95) return 0;
    return rng.Chance(50) ? -1 : LONG(0x80000000);
}

std::string GuidText(Random& rng) {
    const DWORD r = rng.Below(10);
    if (r < 3) return kWellFormedGuid;
    if (r < 9) return rng.Pick(kMalformedGuids);
    return Fill(QV_GUID_TEXT_LEN, '{');
}

std::string HardwareId(Random& rng) {
    const DWORD r = rng.Below(10);
    if (r < 8) return kNoSuchHardware;
    return r == 8 ? Fill(QV_GUID_TEXT_LEN, 'H') : "QV\\" + Fill(QV_GUID_TEXT_LEN - 4, 'h');
}

// ---- The calls ----

struct Call {
    DWORD message;
    Bytes block;
    // Entries a failing call may change: Version, which every registration
    // of interfaces writes first, and the flags of a device registered again
    // whose plug-in path is refused.
    std::vector<std::string> allowed;
};

Call InterfaceCall(Random& rng, DWORD message) {
    const DWORD version = message == IMSG_REGISTER_INTERFACES ? Version(rng) : (rng.Chance(80) ? DATABASE_VERSION : Version(rng));
    std::vector<InterfaceDraft> entries(rng.Below(6));
    for (InterfaceDraft& e : entries) e = {InterfaceName(rng), rng.Below(64), rng.Below(64), OpenCommand(rng)};
    Bytes block = WithInterfaceCount(InterfaceBlock(version, entries), DeclaredCount(rng, entries.size()));
    return {message, std::move(block), {ValueEntry(InfoPath(), "Version")}};
}

Call RegisterDeviceCall(Random& rng) {
    const DWORD version = Version(rng);
    if (version > DATABASE_VERSION && rng.Chance(50)) return {IMSG_REGISTER_DEVICE, VersionOnly(version), {}};
    DeviceDraft wanted;
    wanted.version = version;
    const DWORD r = rng.Below(100);
    wanted.flags = r < 50 ? INSTALL_FLAG_BY_NAME
               : r < 75 ? INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN
               : r < 90 ? 0
               : rng.Below(0x100);
    wanted.deviceName = DeviceName(rng);
    const DWORD p = rng.Below(10);
    wanted.plugInPath = p < 6 ? "status.dll" : p == 6 ? "" : p == 7 ? Fill(QV_INSTALL_NAME_LEN, 'p') : Fill(QV_INSTALL_NAME_LEN - 1, 'p');
    wanted.classGuid = GuidText(rng);
    wanted.hardwareId = HardwareId(rng);
    wanted.modules.resize(rng.Below(5));
    for (ModuleDraft& m : wanted.modules) {
        m.interfaceName = InterfaceName(rng);
        m.moduleType = rng.Chance(90) ? MODULE_TYPE_DLL : rng.Below(0x1000);
        m.moduleName = rng.Chance(92) ? "camera_module.dll" : Fill(QV_INTERFACE_NAME_LEN, 'm');
        m.entryPoint = rng.Chance(92) ? "ModuleEntryPoint" : Fill(QV_INTERFACE_NAME_LEN, 'e');
    }
    Bytes block = WithDeviceCount(DeviceBlock(wanted), version, DeclaredCount(rng, wanted.modules.size()));
    std::vector<std::string> allowed;
    if (version == DATABASE_VERSION && (wanted.flags & INSTALL_FLAG_BY_NAME) && (wanted.flags & INSTALL_FLAG_PLUGIN))
        allowed.push_back(ValueEntry(DevicePath(wanted.deviceName.substr(0, QV_INSTALL_NAME_LEN)), "InstallFlag"));
    return {IMSG_REGISTER_DEVICE, std::move(block), std::move(allowed)};
}

Call UnregisterDeviceCall(Random& rng) {
    const DWORD r = rng.Below(100);
    if (r < 70) return {IMSG_UNREGISTER_DEVICE, UnregistrationBlock(DATABASE_VERSION, "", "", DeviceName(rng)), {}};
    if (r < 80)
        return {IMSG_UNREGISTER_DEVICE, UnregistrationBlock(DATABASE_VERSION, GuidText(rng), HardwareId(rng), DeviceName(rng)), {}};
    return {IMSG_UNREGISTER_DEVICE, UnregistrationBlock(Version(rng), GuidText(rng), HardwareId(rng)), {}};
}

Call BlockCall(Random& rng) {
    const DWORD r = rng.Below(100);
    if (r < 35) return InterfaceCall(rng, IMSG_REGISTER_INTERFACES);
    if (r < 45) return InterfaceCall(rng, IMSG_UNREGISTER_INTERFACES);
    if (r < 85) return RegisterDeviceCall(rng);
    return UnregisterDeviceCall(rng);
}

const char* MessageName(DWORD message) {
    switch (message) {
    case IMSG_BEGIN_INSTALL: return "IMSG_BEGIN_INSTALL";
    case IMSG_END_INSTALL: return "IMSG_END_INSTALL";
    case IMSG_REGISTER_INTERFACES: return "IMSG_REGISTER_INTERFACES";
    case IMSG_UNREGISTER_INTERFACES: return "IMSG_UNREGISTER_INTERFACES";
    case IMSG_REGISTER_DEVICE: return "IMSG_REGISTER_DEVICE";
    default: return "IMSG_UNREGISTER_DEVICE";
    }
}

struct Figures {
    unsigned long long calls = 0, failed = 0, notOpen = 0, changing = 0, accessesPast = 0, inconsistent = 0,
                       changedOnFailure = 0, elapsedMs = 0;
};

// Reports the first problems in full; the figures count them all.
void Report(unsigned long long index, const Call& call, DWORD result, const std::string& problem) {
    static int reported = 0;
    if (++reported > 20) return;
    std::printf("call %llu: %s -> %s: %s\n", index, MessageName(call.message), ResultText(result).c_str(), problem.c_str());
}

Figures RandomRun(unsigned long long seed, unsigned long long calls) {
    Figures figures;
    Random rng(seed);
    Library lib;
    WatchedEdge edge;
    int openings = 0;
    Snapshot before = TakeSnapshot();
    const DWORD start = GetTickCount();
    for (unsigned long long i = 0; i < calls; ++i) {
        Call call;
        bool withBlock = true;
        if (openings == 0 && rng.Chance(50)) {
            call.message = IMSG_BEGIN_INSTALL;
            withBlock = false;
        } else if (openings > 0 && rng.Chance(openings > 1 ? 10 : 3)) {
            call.message = IMSG_END_INSTALL;
            withBlock = false;
        } else if (openings == 1 && rng.Chance(1)) {
            call.message = IMSG_BEGIN_INSTALL;  // a nested opening
            withBlock = false;
        } else {
            call = BlockCall(rng);
        }
        void* parameter = withBlock ? edge.Place(call.block) : edge.Inaccessible();
        const int openingsBefore = openings;
        const DWORD result = lib.Install(call.message, parameter).code;
        ++figures.calls;
        if (call.message == IMSG_BEGIN_INSTALL && result == RES_OK) ++openings;
        if (call.message == IMSG_END_INSTALL && openings > 0) --openings;
        if (withBlock && openingsBefore == 0) ++figures.notOpen;
        if (edge.AccessesPast()) {
            ++figures.accessesPast;
            Report(i, call, result, "reached past its block");
            edge.Rearm();
        }
        Snapshot after = TakeSnapshot();
        const bool failed = result != RES_OK;
        if (failed) {
            ++figures.failed;
            const std::vector<std::string> changes = Differences(before, after, call.allowed);
            if (!changes.empty()) {
                ++figures.changedOnFailure;
                Report(i, call, result, "a failed call changed the database: " + changes.front());
            }
        } else if (withBlock && before != after) {
            ++figures.changing;
        }
        if (failed || i % 64 == 0) {
            const std::vector<std::string> problems = DatabaseInconsistencies();
            if (!problems.empty()) {
                ++figures.inconsistent;
                Report(i, call, result, "inconsistent: " + problems.front());
            }
        }
        before = std::move(after);
    }
    for (; openings > 0; --openings) lib.Install(IMSG_END_INSTALL);
    if (!DatabaseInconsistencies().empty()) ++figures.inconsistent;
    figures.elapsedMs = GetTickCount() - start;

    return figures;
}

// Runs the child case and returns its exit code, or ~0 when it did not end in time.
DWORD RunChildCase(const std::string& figuresPath, DWORD timeoutMs) {
    ChildOptions options;
    options.environment = {{kFiguresVariable, figuresPath}};
    return RunChild(TestCaseCommand(kChildCase), timeoutMs, options).exitCode;
}

}  // namespace

TEST_CASE("child: random install run" * doctest::skip()) {
    const unsigned long long seed = EnvironmentNumber("QV_HOSTILE_SEED", kDefaultSeed);
    const unsigned long long calls = EnvironmentNumber("QV_HOSTILE_CALLS", LongForm() ? kLongCalls : kQuickCalls);
    const Figures f = RandomRun(seed, calls);
    const char* path = std::getenv(kFiguresVariable);
    REQUIRE(path != nullptr);
    FILE* out = std::fopen(path, "w");
    REQUIRE(out != nullptr);
    std::fprintf(out, "%llu %llu %llu %llu %llu %llu %llu %llu\n", f.calls, f.failed, f.notOpen, f.changing, f.accessesPast,
                 f.inconsistent, f.changedOnFailure, f.elapsedMs);
    std::fclose(out);
    CHECK(f.accessesPast == 0);
    CHECK(f.inconsistent == 0);
    CHECK(f.changedOnFailure == 0);
}

TEST_CASE("random install messages with hostile blocks, in a child process") {
    const unsigned long long seed = EnvironmentNumber("QV_HOSTILE_SEED", kDefaultSeed);
    const unsigned long long calls = EnvironmentNumber("QV_HOSTILE_CALLS", LongForm() ? kLongCalls : kQuickCalls);
    std::printf("hostile install run: seed %#llx (QV_HOSTILE_SEED), %llu calls (QV_HOSTILE_CALLS)\n", seed, calls);
    std::fflush(stdout);
    char folder[MAX_PATH], path[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, folder) != 0);
    REQUIRE(GetTempFileNameA(folder, "qvh", 0, path) != 0);
    const DWORD exitCode = RunChildCase(path, 1700 * 1000);

    Figures f;
    bool read = false;
    if (FILE* in = std::fopen(path, "r")) {
        read = std::fscanf(in, "%llu %llu %llu %llu %llu %llu %llu %llu", &f.calls, &f.failed, &f.notOpen, &f.changing,
                           &f.accessesPast, &f.inconsistent, &f.changedOnFailure, &f.elapsedMs) == 8;
        std::fclose(in);
    }
    DeleteFileA(path);
    // The child ends with 0 (passed) or 1 (a check failed) after writing its
    // figures; anything else, or no figures, is a crash (or a hang).
    const unsigned crashes = (exitCode == 0 || exitCode == 1) && read ? 0 : 1;
    const double rate = f.elapsedMs ? 1000.0 * f.calls / f.elapsedMs : 0.0;
    std::printf("hostile install run: %llu calls (%llu failed, %llu while the manager was not open, %llu that wrote or removed "
                "records), %u host crashes (child exit %#lx), %llu reads past a block, %llu inconsistent databases, "
                "%llu failed calls that changed the database; %.0f calls/s\n",
                f.calls, f.failed, f.notOpen, f.changing, crashes, exitCode, f.accessesPast, f.inconsistent,
                f.changedOnFailure, rate);
    std::fflush(stdout);
    CHECK(crashes == 0);
    CHECK(exitCode == 0);
    CHECK(f.calls == calls);
    CHECK(f.accessesPast == 0);
    CHECK(f.inconsistent == 0);
    CHECK(f.changedOnFailure == 0);
}
