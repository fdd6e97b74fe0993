// Faults in foreign code: modules and status plug-ins that raise an access
// violation, divide by zero, overflow their stack, raise an exception of their
// own (continuable or not), throw as Microsoft's compiler throws, or corrupt
// their own context. The host must survive each one, a handle must stay usable
// after RES_MODULE_EXCEPTION, a faulting plug-in must count as one that did
// not answer, and nothing may stay loaded or pile up on the thread.
//
// QV_RELIABILITY_LONG=1: many rounds of every fault.
#include <windows.h>
#include <cfgmgr32.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_kinds.h"
#include "host_guard.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

constexpr char kInterface[] = "FaultCam";
constexpr char kModuleDevice[] = "Fault Cam";
constexpr char kPlugInDevice[] = "Fault Plug";
constexpr char kModuleFile[] = "rel_fault_module.dll";
constexpr char kPlugInFile[] = "rel_fault_plugin.dll";
constexpr char kDllMainModuleDevice[] = "DllMain Cam";
constexpr char kDllMainPlugInDevice[] = "DllMain Plug";
constexpr char kDllMainFile[] = "rel_fault_dllmain.dll";
constexpr GUID kClass = {0x7e4b2a91, 0x51c3, 0x4d0e, {0x9a, 0x66, 0x13, 0x2f, 0xc8, 0x4d, 0x70, 0x19}};

const char* const kKindNames[kFaultKindCount] = {
    "none", "access violation", "divide by zero", "stack overflow",
    "RaiseException", "RaiseException (non-continuable)", "MSVC C++ throw",
};

int Rounds(int quick, int long_) { return LongForm() ? long_ : quick; }

void* ChainHead() {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

bool Loaded(const char* file) { return GetModuleHandleA(file) != nullptr; }

int ModuleCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    MODULEENTRY32 entry;
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) ++count;
    CloseHandle(snapshot);
    return count;
}

// Whether some page of the calling thread's stack below its current position
// is a guard page again, so that the next overflow is caught as the first was.
bool StackHasGuardPage() {
    MEMORY_BASIC_INFORMATION region;
    BYTE* here = reinterpret_cast<BYTE*>(&region);
    if (!VirtualQuery(here, &region, sizeof(region))) return false;
    BYTE* bottom = static_cast<BYTE*>(region.AllocationBase);
    for (BYTE* page = bottom; page < here; page += region.RegionSize) {
        if (!VirtualQuery(page, &region, sizeof(region))) return false;
        if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD)) return true;
    }
    return false;
}

// The database with the fault module's interface and device, and a device
// whose plug-in is the fault plug-in; the manager opened as an application
// opens it. A Plug and Play device carries the plug-in device's name, with its
// driver loaded, so that a plug-in that does not answer is answered for.
class FaultGround {
public:
    FaultGround() {
        SetEnvironmentVariableA(kPlugInFaultVariable, nullptr);
        SetEnvironmentVariableA(kDllMainFaultVariable, nullptr);
        REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
        const std::string interfaces = std::string(kInterfacesPath) + "\\" + kInterface;
        SetDword(interfaces, "R1OValue", 4);
        SetDword(interfaces, "R2OValue", 260);
        SetDword(interfaces, "MOCValue", kFaultOpen);
        const std::string devices = std::string(kDevicesPath) + "\\";
        SetDword(devices + kModuleDevice, "InstallFlag", INSTALL_FLAG_BY_NAME);
        const std::string binding = devices + kModuleDevice + "\\" + kInterface;
        SetDword(binding, "ModuleType", MODULE_TYPE_DLL);
        SetString(binding, "ModuleName", ProgramFolder() + kModuleFile);
        SetString(binding, "ModuleEP", "FaultEntry");
        SetDword(devices + kPlugInDevice, "InstallFlag", INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN);
        SetString(devices + kPlugInDevice, "PlugIn", ProgramFolder() + kPlugInFile);
        SetDword(devices + kDllMainModuleDevice, "InstallFlag", INSTALL_FLAG_BY_NAME);
        const std::string dllMainBinding = devices + kDllMainModuleDevice + "\\" + kInterface;
        SetDword(dllMainBinding, "ModuleType", MODULE_TYPE_DLL);
        SetString(dllMainBinding, "ModuleName", ProgramFolder() + kDllMainFile);
        SetString(dllMainBinding, "ModuleEP", "FaultEntry");
        SetDword(devices + kDllMainPlugInDevice, "InstallFlag", INSTALL_FLAG_BY_NAME | INSTALL_FLAG_PLUGIN);
        SetString(devices + kDllMainPlugInDevice, "PlugIn", ProgramFolder() + kDllMainFile);
        REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
        REQUIRE(lib.Run(MSG_OPEN) == Result(RES_OK));

        PnpDeviceDraft wanted;
        wanted.name = "QVFAULTPLUG";
        wanted.setupClass = kClass;
        wanted.hardwareIds = {{"QV_FAULT_PLUG"}};
        wanted.description = kPlugInDevice;
        wanted.configFlags = 0;
        wanted.driverDesc = kPlugInDevice;
        wanted.status = DN_DRIVER_LOADED;
        pnp.Add(wanted);
        wanted.name = "QVDLLMAINPLUG";
        wanted.hardwareIds = {{"QV_DLLMAIN_PLUG"}};
        wanted.description = kDllMainPlugInDevice;
        wanted.driverDesc = kDllMainPlugInDevice;
        pnp.Add(wanted);
    }
    ~FaultGround() {
        SetEnvironmentVariableA(kPlugInFaultVariable, nullptr);
        SetEnvironmentVariableA(kDllMainFaultVariable, nullptr);
        lib.Run(MSG_CLOSE);
    }

    Result OpenInterface(const char* device, void** handle) {
        OpenInterfaceBlock block = {};
        std::strcpy(block.interfaceName, kInterface);
        std::strcpy(block.deviceName, device);
        block.handle = reinterpret_cast<void*>(0x77777777);
        const Result result = Run(MSG_OPEN_INTERFACE, &block);
        *handle = block.handle;
        return result;
    }
    void* OpenHandle() {
        void* handle = nullptr;
        REQUIRE(OpenInterface(kModuleDevice, &handle) == Result(RES_OK));
        REQUIRE(handle != nullptr);
        return handle;
    }
    // The status of `device` from the single query and from the listing.
    void Statuses(const char* device, Result* singleResult, DWORD* single, Result* listResult, DWORD* listed) {
        DeviceStatusRecord record = {};
        std::strcpy(record.deviceName, device);
        *singleResult = Run(MSG_GET_DEVICE_STATUS, &record);
        *single = record.status;
        struct {
            DWORD count;
            DeviceStatusRecord records[8];
        } list = {};
        list.count = 8;
        *listResult = Run(MSG_ENUM_DEVICE_STATUS, &list);
        *listed = 0xFFFFFFFF;
        for (DWORD i = 0; i < list.count && i < 8; ++i)
            if (std::strcmp(list.records[i].deviceName, device) == 0) *listed = list.records[i].status;
    }
    Result OpenCommand(void* handle, DWORD fault) {
        FaultOpenBlock block = {};
        block.header = fault;
        return Run(handle, kFaultOpen, &block);
    }
    // A ping: whether the module answered normally, and from which state.
    bool Ping(void* handle, DWORD* serial = nullptr) {
        FaultPing ping = {};
        if (Run(handle, kFaultPing, &ping) != Result(kPingAnswer)) return false;
        if (serial) *serial = ping.serial;
        return true;
    }
    Result CloseHandle(void* handle) { return Run(handle, MSG_CLOSE_INTERFACE, nullptr); }
    // Every call of the tests is made under the host's guard: a fault that
    // escapes the library is counted, and the test goes on.
    Result Run(void* handle, DWORD message, void* block) {
        const Result result = CallUnderHostGuard(lib, handle, message, block);
        if (result == Result(kFaultReachedHost)) ++hostCrashes;
        return result;
    }
    Result Run(DWORD message, void* block) { return Run(nullptr, message, block); }

    Library lib;
    PnpGround pnp;
    int hostCrashes = 0;
};

// Figures of one test case, printed as one line.
struct Figures {
    int injected[kFaultKindCount] = {};
    int unusable = 0;      // handles whose next message did not answer normally
    int leftLoaded = 0;    // modules or plug-ins loaded when they should not be
    int chainChanged = 0;  // calls after which the thread's exception chain head moved

    int Total() const {
        int total = 0;
        for (int n : injected) total += n;
        return total;
    }
    void Print(const char* what, const FaultGround& ground) const {
        std::printf("%s: %d faults (", what, Total());
        bool first = true;
        for (int kind = 1; kind < static_cast<int>(kFaultKindCount); ++kind) {
            if (!injected[kind]) continue;
            std::printf("%s%s %d", first ? "" : ", ", kKindNames[kind], injected[kind]);
            first = false;
        }
        std::printf("), %d host crashes, %d handles unusable after a fault, %d modules/plug-ins left loaded, "
                    "%d exception chain changes\n",
                    ground.hostCrashes, unusable, leftLoaded, chainChanged);
        std::fflush(stdout);
    }
    void CheckZero(const FaultGround& ground, Caller caller = {}) const {
        QV_CALLED_FROM(caller);
        CHECK(ground.hostCrashes == 0);
        CHECK(unusable == 0);
        CHECK(leftLoaded == 0);
        CHECK(chainChanged == 0);
    }
};

// A fault outside the open command, or inside it.
enum class Surface { kMessage, kOpenCommand };

// One fault through the handle; the handle must answer the next message
// from the state it had (a faulted open command takes no context).
void InjectModuleFault(FaultGround& ground, void* handle, FaultKind kind, Surface surface, Figures& figures) {
    DWORD before = 0;
    REQUIRE(ground.Ping(handle, &before));
    void* const chain = ChainHead();
    const Result result = surface == Surface::kMessage
                              ? ground.Run(handle, kFaultMessageBase + kind, nullptr)
                              : ground.OpenCommand(handle, kind);
    ++figures.injected[kind];
    CHECK(result == Result(RES_MODULE_EXCEPTION));
    if (ChainHead() != chain) ++figures.chainChanged;
    DWORD after = 0;
    if (!ground.Ping(handle, &after) || after != before) ++figures.unusable;
}

const FaultKind kModuleKinds[] = {kAccessViolation, kDivideByZero,      kStackOverflow,
                                  kRaiseContinuable, kRaiseNoncontinuable, kMsvcThrow};

}  // namespace

TEST_CASE("a module's faults answer RES_MODULE_EXCEPTION and its handle goes on") {
    FaultGround ground;
    Figures figures;
    const int modulesBefore = ModuleCount();
    const int rounds = Rounds(3, 1000);
    for (Surface surface : {Surface::kMessage, Surface::kOpenCommand}) {
        for (FaultKind kind : kModuleKinds) {
            CAPTURE(kKindNames[kind]);
            CAPTURE(surface == Surface::kMessage ? "message" : "open command");
            void* handle = ground.OpenHandle();
            REQUIRE(ground.OpenCommand(handle, kNoFault) == Result(RES_OK));
            for (int round = 0; round < rounds; ++round) InjectModuleFault(ground, handle, kind, surface, figures);
            if (!Loaded(kModuleFile)) ++figures.leftLoaded;  // an open handle keeps its module
            REQUIRE(ground.CloseHandle(handle) == Result(RES_OK));
            if (Loaded(kModuleFile)) ++figures.leftLoaded;
        }
    }
    CHECK(ModuleCount() == modulesBefore);
    figures.Print("module faults", ground);
    figures.CheckZero(ground);
}

TEST_CASE("two stack overflows in a row on one thread, then normal calls") {
    FaultGround ground;
    void* handle = ground.OpenHandle();
    REQUIRE(ground.OpenCommand(handle, kNoFault) == Result(RES_OK));
    for (int overflow = 0; overflow < 2; ++overflow) {
        CAPTURE(overflow);
        CHECK(ground.Run(handle, kFaultMessageBase + kStackOverflow, nullptr) == Result(RES_MODULE_EXCEPTION));
        CHECK(StackHasGuardPage());
    }
    CHECK(ground.Ping(handle));
    CHECK(ground.Ping(handle));
    CHECK(ground.CloseHandle(handle) == Result(RES_OK));
}

namespace {

// What a second thread saw; checked on the main thread.
struct ThreadRun {
    FaultGround* ground;
    void* handle;
    Result overflows[2] = {RES_OK, RES_OK};
    bool guardBack[2] = {};
    bool pinged = false;
    DWORD plugInStatus = 0;
    Result plugInResult = RES_OK;
};

DWORD WINAPI OverflowOnThread(void* parameter) {
    ThreadRun& run = *static_cast<ThreadRun*>(parameter);
    for (int i = 0; i < 2; ++i) {
        run.overflows[i] = run.ground->Run(run.handle, kFaultMessageBase + kStackOverflow, nullptr);
        run.guardBack[i] = StackHasGuardPage();
    }
    run.pinged = run.ground->Ping(run.handle);
    // A plug-in's overflow on the same thread, after the module's two.
    SetEnvironmentVariableA(kPlugInFaultVariable, "3 771");  // kStackOverflow on PMSG_QUERY_STATUS
    DeviceStatusRecord record = {};
    std::strcpy(record.deviceName, kPlugInDevice);
    run.plugInResult = run.ground->Run(MSG_GET_DEVICE_STATUS, &record);
    run.plugInStatus = record.status;
    return 0;
}

}  // namespace

TEST_CASE("a stack overflow on a thread other than the main one is survived") {
    static_assert(PMSG_QUERY_STATUS == 771, "the thread's plug-in fault names PMSG_QUERY_STATUS");
    FaultGround ground;
    void* handle = ground.OpenHandle();
    REQUIRE(ground.OpenCommand(handle, kNoFault) == Result(RES_OK));
    ThreadRun run{&ground, handle};
    HANDLE thread = CreateThread(nullptr, 0, OverflowOnThread, &run, 0, nullptr);
    REQUIRE(thread != nullptr);
    REQUIRE(WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    CHECK(exitCode == 0);
    for (int i = 0; i < 2; ++i) {
        CHECK(run.overflows[i] == Result(RES_MODULE_EXCEPTION));
        CHECK(run.guardBack[i]);
    }
    CHECK(run.pinged);
    CHECK(run.plugInResult == Result(RES_OK));
    CHECK(run.plugInStatus == 1);
    CHECK_FALSE(Loaded(kPlugInFile));
    CHECK(ground.Ping(handle));
    CHECK(ground.CloseHandle(handle) == Result(RES_OK));
}

TEST_CASE("a module that corrupts its own context faults on every later call, and a new open command heals it") {
    FaultGround ground;
    Figures figures;
    const int rounds = Rounds(3, 1000);
    void* handle = ground.OpenHandle();
    struct Corruption {
        const char* name;
        bool viaOpenCommand;  // a garbage context answered with success; else garbage written over its state
    };
    const Corruption kCorruptions[] = {{"garbage context from the open command", true},
                                       {"state overwritten through the context", false}};
    for (const Corruption& corruption : kCorruptions) {
        CAPTURE(corruption.name);
        REQUIRE(ground.OpenCommand(handle, kNoFault) == Result(RES_OK));
        REQUIRE(ground.Ping(handle));
        if (corruption.viaOpenCommand)
            REQUIRE(ground.OpenCommand(handle, kGarbageContext) == Result(RES_OK));
        else
            REQUIRE(ground.Run(handle, kFaultScribble, nullptr) == Result(RES_OK));
        void* const chain = ChainHead();
        for (int round = 0; round < rounds; ++round) {
            FaultPing ping = {};
            CHECK(ground.Run(handle, kFaultPing, &ping) == Result(RES_MODULE_EXCEPTION));
            ++figures.injected[kAccessViolation];
        }
        if (ChainHead() != chain) ++figures.chainChanged;
        REQUIRE(ground.OpenCommand(handle, kNoFault) == Result(RES_OK));
        if (!ground.Ping(handle)) ++figures.unusable;
    }
    REQUIRE(ground.CloseHandle(handle) == Result(RES_OK));
    if (Loaded(kModuleFile)) ++figures.leftLoaded;
    figures.Print("corrupted module contexts", ground);
    figures.CheckZero(ground);
}

TEST_CASE("a plug-in that faults counts as a plug-in that did not answer") {
    FaultGround ground;
    Figures figures;
    const int modulesBefore = ModuleCount();
    const int rounds = Rounds(2, 1000);
    const FaultKind kPlugInKinds[] = {kNoFault,          kAccessViolation,     kDivideByZero, kStackOverflow,
                                      kRaiseContinuable, kRaiseNoncontinuable, kMsvcThrow};
    // A plug-in that answers reports kPlugInStatus. One that faults on
    // PMSG_QUERY_CAPS reports nothing: Plug and Play answers (present). One
    // that faults on PMSG_QUERY_STATUS: the single query asks Plug and Play;
    // the listing keeps what the plug-in left in the record, 0.
    struct PlugInCase {
        DWORD message;
        DWORD singleStatus;
        DWORD listedStatus;
    };
    const PlugInCase kCases[] = {{PMSG_QUERY_CAPS, 1, 1}, {PMSG_QUERY_STATUS, 1, 0}};
    for (const PlugInCase& c : kCases) {
        for (FaultKind kind : kPlugInKinds) {
            CAPTURE(kKindNames[kind]);
            CAPTURE(c.message);
            char setting[32];
            std::snprintf(setting, sizeof(setting), "%lu %lu", static_cast<unsigned long>(kind),
                          static_cast<unsigned long>(c.message));
            SetEnvironmentVariableA(kPlugInFaultVariable, setting);
            const DWORD single = kind == kNoFault ? kPlugInStatus : c.singleStatus;
            const DWORD listed = kind == kNoFault ? kPlugInStatus : c.listedStatus;
            for (int round = 0; round < (kind == kNoFault ? 1 : rounds); ++round) {
                void* const chain = ChainHead();
                Result singleResult = RES_OK, listResult = RES_OK;
                DWORD singleStatus = 0, listedStatus = 0;
                ground.Statuses(kPlugInDevice, &singleResult, &singleStatus, &listResult, &listedStatus);
                CHECK(singleResult == Result(RES_OK));
                CHECK(singleStatus == single);
                CHECK(listResult == Result(RES_OK));
                CHECK(listedStatus == listed);
                if (Loaded(kPlugInFile)) ++figures.leftLoaded;
                if (ChainHead() != chain) ++figures.chainChanged;
                if (kind != kNoFault) figures.injected[kind] += 2;
            }
        }
    }
    CHECK(ModuleCount() == modulesBefore);
    figures.Print("plug-in faults", ground);
    figures.CheckZero(ground);
}


TEST_CASE("a module or plug-in that faults in its DllMain is not loaded, and the host goes on") {
    FaultGround ground;
    Figures figures;
    const int rounds = Rounds(2, 500);
    for (FaultKind kind : kModuleKinds) {
        CAPTURE(kKindNames[kind]);
        char setting[16];
        std::snprintf(setting, sizeof(setting), "%lu", static_cast<unsigned long>(kind));
        for (int round = 0; round < rounds; ++round) {
            SetEnvironmentVariableA(kDllMainFaultVariable, setting);
            void* const chain = ChainHead();
            void* handle = nullptr;
            CHECK(ground.OpenInterface(kDllMainModuleDevice, &handle) == Result(RES_MODULE_ERROR));
            CHECK(handle == nullptr);
            if (Loaded(kDllMainFile)) ++figures.leftLoaded;
            // The plug-in does not load: Plug and Play answers for the device.
            Result singleResult = RES_OK, listResult = RES_OK;
            DWORD single = 0, listed = 0;
            ground.Statuses(kDllMainPlugInDevice, &singleResult, &single, &listResult, &listed);
            CHECK(singleResult == Result(RES_OK));
            CHECK(single == 1);
            CHECK(listResult == Result(RES_OK));
            CHECK(listed == 1);
            if (Loaded(kDllMainFile)) ++figures.leftLoaded;
            if (ChainHead() != chain) ++figures.chainChanged;
            figures.injected[kind] += 3;
            // Without the fault the same DLL opens and answers.
            SetEnvironmentVariableA(kDllMainFaultVariable, nullptr);
            REQUIRE(ground.OpenInterface(kDllMainModuleDevice, &handle) == Result(RES_OK));
            if (ground.OpenCommand(handle, kNoFault) != Result(RES_OK) || !ground.Ping(handle)) ++figures.unusable;
            // A fault of the module itself afterwards, on the same thread.
            CHECK(ground.Run(handle, kFaultMessageBase + kind, nullptr) == Result(RES_MODULE_EXCEPTION));
            if (!ground.Ping(handle)) ++figures.unusable;
            CHECK(ground.CloseHandle(handle) == Result(RES_OK));
            if (Loaded(kDllMainFile)) ++figures.leftLoaded;
        }
    }
    figures.Print("DllMain faults", ground);
    figures.CheckZero(ground);
}
