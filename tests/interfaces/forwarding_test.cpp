// Interface messages through QvLensorEntryPoint: what reaches the module, the
// rewriting of the open command, the probe of its block, and faults in the
// module and around it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "camera_ground.h"
#include "manager/fault_guard.h"

namespace {

// Fills the page with a pattern so that a write outside the block shows.
void Fill(EdgeOfMemory& memory, BYTE value) { std::memset(memory.At(EdgeOfMemory::kPage), value, EdgeOfMemory::kPage); }

size_t CountNot(const EdgeOfMemory& memory, size_t from, size_t to, BYTE value) {
    const BYTE* page = static_cast<const BYTE*>(memory.At(EdgeOfMemory::kPage));
    size_t count = 0;
    for (size_t i = from; i < to; ++i) count += page[i] != value;
    return count;
}

// Sends a message with marks in EBX, ESI, EDI and EBP, the registers a
// stdcall callee keeps for its caller; `kept` tells whether they came back.
DWORD SendWithMarks(QvLensorEntryPointFn entry, void* handle, DWORD message, void* block, bool* kept) {
    DWORD result, same;
    // The entry point is pushed first, while the operand's address still
    // holds, and called from the stack.
    asm volatile("push %[entry]\n"
                 "push %%ebp\n push %%ebx\n push %%esi\n push %%edi\n"
                 "movl $0x1111B00B, %%ebx\n movl $0x2222CAFE, %%esi\n"
                 "movl $0x3333D00D, %%edi\n movl $0x4444F00D, %%ebp\n"
                 "push %%ecx\n push %%eax\n push %%edx\n call *28(%%esp)\n"
                 "xorl %%ecx, %%ecx\n"
                 "cmpl $0x1111B00B, %%ebx\n jne 1f\n cmpl $0x2222CAFE, %%esi\n jne 1f\n"
                 "cmpl $0x3333D00D, %%edi\n jne 1f\n cmpl $0x4444F00D, %%ebp\n jne 1f\n"
                 "movl $1, %%ecx\n"
                 "1: pop %%edi\n pop %%esi\n pop %%ebx\n pop %%ebp\n"
                 "addl $4, %%esp\n"
                 : "=a"(result), "=c"(same), "+d"(handle)
                 : [entry] "m"(entry), "a"(message), "c"(block)
                 : "memory", "cc");
    *kept = same == 1;
    return result;
}

// What a caller sees of its own state after one call of the export, taken
// by a host written in assembly: it pushes a guard record of its own on
// FS:[0], puts marks in EBX, ESI, EDI and EBP, calls, and reads everything
// back before it touches the stack, which it then takes back from where it
// had it, whatever the call left.
struct CallerView {
    DWORD result;
    DWORD ebx, esi, edi, ebp;
    DWORD esp;
    DWORD flags;
    DWORD chainHead;
};
constexpr DWORD kDirectionFlag = 0x400;

extern "C" {
CallerView* volatile g_hostView;
DWORD volatile g_hostStack;  // ESP as the host expects it after the call: its own record

EXCEPTION_DISPOSITION __cdecl HostRecordHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}
void* g_hostRecordHandler = reinterpret_cast<void*>(&HostRecordHandler);

__attribute__((naked)) void CallAsHost(QvLensorEntryPointFn, void*, DWORD, void*) {
    asm(".intel_syntax noprefix\n"
        "push ebp\n push ebx\n push esi\n push edi\n"
        "push DWORD PTR fs:[0]\n"
        "push DWORD PTR [_g_hostRecordHandler]\n"
        "mov fs:[0], esp\n"
        "mov [_g_hostStack], esp\n"
        "mov eax, [esp + 28]\n"               // the entry point
        "push DWORD PTR [esp + 40]\n"         // the block
        "push DWORD PTR [esp + 40]\n"         // the message
        "push DWORD PTR [esp + 40]\n"         // the handle
        "mov ebx, 0x1111B00B\n mov esi, 0x2222CAFE\n mov edi, 0x3333D00D\n mov ebp, 0x4444F00D\n"
        "call eax\n"
        "mov ecx, [_g_hostView]\n"
        "mov [ecx], eax\n"
        "mov [ecx + 4], ebx\n mov [ecx + 8], esi\n mov [ecx + 12], edi\n mov [ecx + 16], ebp\n"
        "mov [ecx + 20], esp\n"
        "mov eax, fs:[0]\n mov [ecx + 28], eax\n"
        "mov esp, [_g_hostStack]\n"
        "pushfd\n pop eax\n mov [ecx + 24], eax\n"
        "cld\n"
        "mov eax, [esp]\n mov fs:[0], eax\n"
        "add esp, 8\n"
        "pop edi\n pop esi\n pop ebx\n pop ebp\n"
        "ret\n"
        ".att_syntax prefix\n");
}
}  // extern "C"

CallerView SendAsHost(QvLensorEntryPointFn entry, void* handle, DWORD message, void* block) {
    CallerView view = {};
    g_hostView = &view;
    CallAsHost(entry, handle, message, block);
    return view;
}

// Checks that the caller left exactly as it came.
void CheckCallerKept(const CallerView& view, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    CHECK(view.esp == g_hostStack);
    CHECK(view.chainHead == g_hostStack);  // its own record is the chain's head again
    CHECK(view.ebx == 0x1111B00B);
    CHECK(view.esi == 0x2222CAFE);
    CHECK(view.edi == 0x3333D00D);
    CHECK(view.ebp == 0x4444F00D);
    CHECK((view.flags & kDirectionFlag) == 0);
}

struct HostCall {
    QvLensorEntryPointFn entry;
    void* handle;
};

// A host's own guard around one message and a fault of its own after it.
DWORD SendThenFault(GuardFrame&, void* call, DWORD message, void*) {
    const HostCall& c = *static_cast<HostCall*>(call);
    c.entry(c.handle, message, nullptr);
    *static_cast<volatile DWORD*>(nullptr) = 1;
    return 0;
}

std::string Lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return text;
}

// QVLENSOR_LOG at `errors` for the libraries loaded in the scope.
class ErrorLog {
public:
    ErrorLog() : path_(ProgramFolder() + "forwarding_test.log") {
        DeleteFileA(path_.c_str());
        SetEnvironmentVariableA("QVLENSOR_LOG", path_.c_str());
        SetEnvironmentVariableA("QVLENSOR_LOG_LEVEL", "errors");
    }
    ~ErrorLog() {
        SetEnvironmentVariableA("QVLENSOR_LOG", nullptr);
        SetEnvironmentVariableA("QVLENSOR_LOG_LEVEL", nullptr);
        DeleteFileA(path_.c_str());
    }
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;
    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

DWORD ReadDwordAt(const void* block, DWORD offset) {
    DWORD value;
    std::memcpy(&value, static_cast<const BYTE*>(block) + offset, 4);
    return value;
}

}  // namespace

TEST_CASE("a message other than the open command reaches the module as it was sent") {
    Ground g;
    CameraModule camera;
    void* handle = g.OpenOk();
    DWORD block[4] = {1, 2, 3, 4};

    // Before any open command the module's context is 0.
    CHECK(g.Send(handle, 0x1, block) == Result(RES_OK));
    CHECK(camera.log().last.context == 0);
    CHECK(camera.log().last.message == 0x1);
    CHECK(camera.log().last.block == block);
    CHECK(block[0] == 1);
    CHECK(block[3] == 4);
    CHECK(g.Send(handle, 0x2, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.block == nullptr);

    // The module's own result comes back unchanged, the manager's codes too.
    const DWORD results[] = {1, 0x5000, 0x5001, 0x5003, 0x500F, 0x80004005, 0xFFFFFFFF};
    for (DWORD result : results) {
        CAPTURE(result);
        camera.settings().result = result;
        CHECK(g.Send(handle, 0x3, block) == Result(result));
    }
    CHECK(g.Close(handle) == Result(RES_OK));
}

TEST_CASE("every code outside the runtime range reaches the module with a handle; runtime codes never do") {
    Ground g;
    CameraModule camera;
    void* handle = g.OpenOk();
    camera.settings().result = 0xABC;
    const DWORD forwarded[] = {0x0, 0x100, 0x10E, 0x202, 0x203, 0x204, 0x205, 0x206, 0x207, 0x302, 0x800, 0xFFFFFFFF};
    for (DWORD message : forwarded) {
        CAPTURE(message);
        const DWORD calls = camera.log().calls;
        CHECK(g.Send(handle, message, nullptr) == Result(0xABC));
        CHECK(camera.log().calls == calls + 1);
        CHECK(camera.log().last.message == message);
    }
    // MSG_GET_RESERVED with the handle is still the runtime message.
    const DWORD calls = camera.log().calls;
    DWORD value = 0xCCCCCCCC;
    CHECK(g.Send(handle, MSG_GET_RESERVED, &value) == Result(RES_OK));
    CHECK(value == 0);
    DWORD count = 0;
    CHECK(g.Send(handle, MSG_GET_DEVICE_COUNT, &count) != Result(0xABC));
    CHECK(camera.log().calls == calls);
    CHECK(g.Close(handle) == Result(RES_OK));
}

TEST_CASE("the open command carries the device name in and the module's context out") {
    Ground g;
    CameraModule camera;
    camera.settings().nextContext = 0xC0000001;
    void* handle = g.OpenOk(kCamera, "CAM 1");  // the name as the application gave it
    CameraOpenBlock block;
    std::memset(&block, 0x5A, sizeof(block));
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
    CHECK(std::strcmp(camera.log().openedName, "CAM 1") == 0);
    CHECK(std::strcmp(block.deviceName, "CAM 1") == 0);
    CHECK(camera.log().last.context == 0);
    CHECK(block.context == 0xC0000001);
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 0xC0000001);

    // A second successful open command replaces the context.
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
    CHECK(camera.log().last.context == 0xC0000001);
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 0xC0000002);

    // A failed one leaves it, though the device name was written.
    camera.settings().openResult = 0x77;
    std::memset(&block, 0, sizeof(block));
    block.context = 0xDDDD;
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(0x77));
    CHECK(std::strcmp(block.deviceName, "CAM 1") == 0);
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 0xC0000002);
    CHECK(g.Close(handle) == Result(RES_OK));
}

TEST_CASE("two handles on one device keep separate contexts") {
    Ground g;
    CameraModule camera;
    camera.settings().nextContext = 100;
    void* first = g.OpenOk();
    void* second = g.OpenOk();
    CameraOpenBlock block = {};
    REQUIRE(g.Send(first, kCameraOpen, &block) == Result(RES_OK));
    REQUIRE(g.Send(second, kCameraOpen, &block) == Result(RES_OK));
    CHECK(g.Send(first, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 100);
    CHECK(g.Send(second, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 101);
    REQUIRE(g.Close(first) == Result(RES_OK));
    CHECK(g.Send(second, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 101);
    CHECK(g.Close(second) == Result(RES_OK));
}

TEST_CASE("the open command's block is probed for writing over the length its offsets give") {
    struct Case {
        DWORD deviceNameOffset;
        DWORD contextOffset;
        size_t length;
    };
    const Case cases[] = {{4, 260, 264}, {8, 0, 268}, {16, 16, 276}};
    for (const Case& c : cases) {
        CAPTURE(c.deviceNameOffset);
        CAPTURE(c.contextOffset);
        Ground g;
        CameraModule camera;
        RegisterInterface(kCamera, c.deviceNameOffset, c.contextOffset, kCameraOpen);
        camera.settings().nameOffset = c.deviceNameOffset;
        camera.settings().contextOffset = c.contextOffset;
        camera.settings().nextContext = 0x600D;
        void* handle = g.OpenOk();
        EdgeOfMemory memory;

        // One byte short: refused before the module is called; nothing written.
        Fill(memory, 0xEE);
        CHECK(g.Send(handle, kCameraOpen, memory.At(c.length - 1)) == Result(RES_INVALID_HANDLE));
        CHECK(camera.log().calls == 0);
        CHECK(CountNot(memory, 0, EdgeOfMemory::kPage, 0xEE) == 0);

        // Exactly long enough: the name is written, the context taken, and
        // nothing before the block is touched.
        Fill(memory, 0xEE);
        void* block = memory.At(c.length);
        CHECK(g.Send(handle, kCameraOpen, block) == Result(RES_OK));
        CHECK(camera.log().calls == 1);
        // (With equal offsets the context lands on the name's first bytes.)
        if (c.contextOffset != c.deviceNameOffset)
            CHECK(std::strcmp(static_cast<char*>(block) + c.deviceNameOffset, kCam1) == 0);
        CHECK(std::strcmp(camera.log().openedName, kCam1) == 0);
        CHECK(ReadDwordAt(block, c.contextOffset) == 0x600D);
        CHECK(CountNot(memory, 0, EdgeOfMemory::kPage - c.length, 0xEE) == 0);
        CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
        CHECK(camera.log().last.context == 0x600D);
        CHECK(g.Close(handle) == Result(RES_OK));
    }
}

TEST_CASE("an interface without R1OValue gets the device name at offset 4") {
    Ground g;
    CameraModule camera;
    DeleteInterfaceValue(kCamera, "R1OValue");
    void* handle = g.OpenOk();
    CameraOpenBlock block = {};
    CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
    CHECK(std::strcmp(block.deviceName, kCam1) == 0);
    CHECK(g.Close(handle) == Result(RES_OK));
}

TEST_CASE("numbers stored in fewer than 4 bytes are the numbers they hold") {
    struct Case {
        const char* what;
        std::string key;       // below HKEY_LOCAL_MACHINE
        const char* value;
        const char* bytes;
        DWORD size;
        DWORD nameOffset;      // where the open command then finds the device name
        DWORD contextOffset;   // and takes the context
    };
    const std::string iface = InterfacePath(kCamera);
    const std::string module = std::string(kDevicesPath) + "\\" + kCam1 + "\\" + kCamera;
    const Case kCases[] = {
        {"R1OValue of 2 bytes", iface, "R1OValue", "\x10\x00", 2, 16, 260},
        {"R1OValue of 1 byte", iface, "R1OValue", "\x08", 1, 8, 260},
        {"R2OValue of 2 bytes", iface, "R2OValue", "\x04\x01", 2, 4, 260},
        {"R2OValue of 3 bytes", iface, "R2OValue", "\x08\x01\x00", 3, 4, 264},
        {"MOCValue of 1 byte", iface, "MOCValue", "\x50", 1, 4, 260},
        {"ModuleType of 2 bytes", module, "ModuleType", "\x00\x01", 2, 4, 260},
    };
    for (const Case& c : kCases) {
        const std::string what = c.what;
        CAPTURE(what);
        Ground g;
        CameraModule camera;
        SetBytes(c.key, c.value, REG_BINARY, c.bytes, c.size);
        camera.settings().nameOffset = c.nameOffset;
        camera.settings().contextOffset = c.contextOffset;
        camera.settings().nextContext = 0x600D;
        void* handle = nullptr;
        CHECK(g.Open(kCamera, kCam1, &handle) == Result(RES_OK));
        if (!handle) continue;
        BYTE block[600] = {};
        CHECK(g.Send(handle, kCameraOpen, block) == Result(RES_OK));
        CHECK(std::strcmp(reinterpret_cast<char*>(block) + c.nameOffset, kCam1) == 0);
        CHECK(ReadDwordAt(block, c.contextOffset) == 0x600D);
        CHECK(g.Close(handle) == Result(RES_OK));
    }
}

TEST_CASE("an open command whose block cannot be written is refused and the module not called") {
    struct Case {
        const char* what;
        DWORD deviceNameOffset;
        DWORD contextOffset;
        bool nullBlock;
        bool readOnly;
    };
    const Case cases[] = {
        {"null block", 4, 260, true, false},
        {"read-only block", 4, 260, false, true},
        // Offsets whose sums pass 32 bits; wrapped, they would ask for a few
        // bytes and write the name below the block.
        {"device-name offset + 260 wraps", 0xFFFFFF00, 0, false, false},
        {"device-name offset + 260 is 2^32", 0xFFFFFEFC, 0, false, false},
        {"context offset + 4 wraps", 0, 0xFFFFFFFD, false, false},
        // Within 32 bits, but no block is that long.
        {"device-name offset + 260 is 2^32 - 1", 0xFFFFFEFB, 0, false, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Ground g;
        CameraModule camera;
        RegisterInterface(kCamera, c.deviceNameOffset, c.contextOffset, kCameraOpen);
        void* handle = g.OpenOk();
        EdgeOfMemory memory;
        Fill(memory, 0xEE);
        if (c.readOnly) memory.MakeReadOnly();
        void* block = c.nullBlock ? nullptr : memory.At(264);
        CHECK(g.Send(handle, kCameraOpen, block) == Result(RES_INVALID_HANDLE));
        CHECK(camera.log().calls == 0);
        CHECK(CountNot(memory, 0, EdgeOfMemory::kPage, 0xEE) == 0);
        // The handle goes on.
        CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
        CHECK(camera.log().last.context == 0);
        CHECK(g.Close(handle) == Result(RES_OK));
    }
}

TEST_CASE("a fault escaping the module answers RES_MODULE_EXCEPTION and the handle stays usable") {
    const char* devices[] = {kFaultAv, kFaultRaise, kFaultMsvc};
    for (const char* device : devices) {
        CAPTURE(device);
        Ground g;
        void* handle = g.OpenOk(kCamera, device);
        CameraOpenBlock block = {};
        REQUIRE(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
        const DWORD context = block.context;
        CHECK(g.Send(handle, 0x1, nullptr) == Result(context));

        CHECK(g.Send(handle, kFaultNow, nullptr) == Result(RES_MODULE_EXCEPTION));
        CHECK(g.Send(handle, 0x1, nullptr) == Result(context));

        // An open command that faults after storing a context: none is taken.
        block.header = 1;
        CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_MODULE_EXCEPTION));
        CHECK(block.context != context);
        CHECK(g.Send(handle, 0x1, nullptr) == Result(context));

        for (int i = 0; i < 200; ++i) REQUIRE(g.Send(handle, kFaultNow, nullptr) == Result(RES_MODULE_EXCEPTION));
        CHECK(g.Send(handle, 0x1, nullptr) == Result(context));
        CHECK(g.Close(handle) == Result(RES_OK));
    }
}

TEST_CASE("after a fault in the module its caller gets back the registers it keeps") {
    Ground g;
    void* handle = g.OpenOk(kCamera, kFaultClobbering);
    CameraOpenBlock block = {};
    bool kept = false;
    CHECK(SendWithMarks(g.lib.entry(), handle, kCameraOpen, &block, &kept) == RES_OK);
    CHECK(kept);
    const DWORD context = block.context;
    CHECK(SendWithMarks(g.lib.entry(), handle, kFaultNow, nullptr, &kept) == RES_MODULE_EXCEPTION);
    CHECK(kept);
    // The same from within the open command.
    block.header = 1;
    CHECK(SendWithMarks(g.lib.entry(), handle, kCameraOpen, &block, &kept) == RES_MODULE_EXCEPTION);
    CHECK(kept);
    CHECK(SendWithMarks(g.lib.entry(), handle, 0x1, nullptr, &kept) == context);
    CHECK(kept);
    CHECK(g.Close(handle) == Result(RES_OK));
}

TEST_CASE("a fault on the path outside the module's call answers RES_INVALID_HANDLE") {
    Ground g;
    CameraModule camera;
    camera.settings().nextContext = 0x1111;
    void* handle = g.OpenOk();
    CameraOpenBlock block = {};
    REQUIRE(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));

    SUBCASE("the module makes the block inaccessible, so its context cannot be read") {
        EdgeOfMemory memory;
        camera.settings().revokeBlockOnOpen = 1;
        // Where reads of an inaccessible page go through, the module's answer stands.
        const Result expected = ReadsOfInaccessiblePagesFault() ? RES_INVALID_HANDLE : RES_OK;
        CHECK(g.Send(handle, kCameraOpen, memory.At(264)) == expected);
        CHECK(camera.log().last.message == kCameraOpen);
        if (!ReadsOfInaccessiblePagesFault()) {
            // The context was taken from whatever such a read gave: open again.
            camera.settings().revokeBlockOnOpen = 0;
            camera.settings().nextContext = 0x1111;
            CHECK(g.Send(handle, kCameraOpen, &block) == Result(RES_OK));
        }
    }
    SUBCASE("a device name that runs past the probed length into inaccessible memory") {
        // Device name at 4, context at 8: 12 bytes are probed, the name needs more.
        const std::string longName = "A camera with a long name";
        RegisterInterface(kCamera, 4, 8, kCameraOpen);
        RegisterModule(longName, kCamera, MODULE_TYPE_DLL, FixturePath("camera_module.dll"), kCameraEntryName);
        void* longHandle = g.OpenOk(kCamera, longName);
        EdgeOfMemory memory;
        const DWORD calls = camera.log().calls;
        CHECK(g.Send(longHandle, kCameraOpen, memory.At(12)) == Result(RES_INVALID_HANDLE));
        CHECK(camera.log().calls == calls);
        CHECK(g.Send(longHandle, 0x1, nullptr) == Result(RES_OK));
        CHECK(camera.log().last.context == 0);
        CHECK(g.Close(longHandle) == Result(RES_OK));
    }
    // The handle keeps the context of its last successful open command.
    camera.settings().revokeBlockOnOpen = 0;
    CHECK(g.Send(handle, 0x1, nullptr) == Result(RES_OK));
    CHECK(camera.log().last.context == 0x1111);
    CHECK(g.Close(handle) == Result(RES_OK));
}


// ---- The path and Dispatch, on one table ----
//
// InterfaceHandle::Dispatch, the handle's third table slot, is the library's
// C++ way to a module: it enters the hand-written path past its runtime codes,
// its null test and its live-handle test (interface_path.S). Each case below
// runs through the export and through Dispatch, called through the table as
// a C++ caller of the object calls it, from the assembly host and on a fresh
// ground each: both must answer the same, reach the module alike, leave the
// blocks, the caller and the trace alike, and see the same context
// afterwards, except on the rows whose `differs` says how they differ by
// design.

namespace {

// The handle's Dispatch slot called from C++, as a stdcall function for the
// host.
DWORD WINAPI DispatchThroughTable(void* handle, DWORD message, void* block) {
    using DispatchSlot = DWORD(__attribute__((thiscall))*)(void* self, DWORD message, void* block);
    const auto dispatch = reinterpret_cast<DispatchSlot>((*static_cast<void* const* const*>(handle))[2]);
    return dispatch(handle, message, block);
}

enum class Way { kExport, kDispatch };
const char* WayName(Way way) { return way == Way::kExport ? "QvLensorEntryPoint" : "Dispatch through the table"; }

// What a step sends as its block.
enum class Block {
    kNone,          // null
    kPlain,         // four DWORDs, which nothing may change
    kOpen,          // an open command's block, its header 0 and the rest filled with 0x5A
    kReadOnly,      // the last 264 bytes of a read-only page
    kFaultingOpen,  // an open command's block whose header asks the fault module to fault in it
    kReservedOut,   // a DWORD holding 0xCCCCCCCC, for MSG_GET_RESERVED
};
const char* BlockName(Block block) {
    switch (block) {
        case Block::kNone: return "no block";
        case Block::kPlain: return "a plain block";
        case Block::kOpen: return "an open command's block";
        case Block::kReadOnly: return "a read-only block";
        case Block::kFaultingOpen: return "a block asking for a fault";
        case Block::kReservedOut: return "a DWORD to fill";
    }
    return "?";
}

// What a step answers: a value, or the context that the last successful open
// command of the case took (0 before one).
struct Answer {
    bool theContext;
    DWORD value;
};
constexpr Answer Is(DWORD value) { return {false, value}; }
constexpr Answer kTheContext = {true, 0};

struct Step {
    DWORD message;
    Block block;
    Answer answer;
    bool reachesModule;  // on the camera module's rows, whether it is called
};

enum class Part { kConvention, kForwarding, kFault };

constexpr char kConventionCam[] = "Convention Cam";  // convention_module.dll, the row's entry point

struct PathCase {
    Part part;
    const char* what;
    const char* device;       // the device whose "Camera" interface is opened; null: a null handle
    const char* entryPoint;   // kConventionCam's entry point
    DWORD moduleResult;       // kCam1: what the camera module answers every message but the open command
    const char* traced;       // what the line at `errors` says the entry point broke; null: no such line
    std::vector<Step> steps;
    const char* differs;      // null: Dispatch does as the export; else how it differs by design
    std::vector<Step> viaDispatch;  // where it differs: Dispatch's steps; none: Dispatch cannot be called
};

const std::vector<Step> kConventionSteps = {
    {0x1, Block::kNone, Is(0), true},                     // the module's own answer, the context 0
    {kCameraOpen, Block::kOpen, Is(RES_OK), true},        // its context is taken
    {0x1, Block::kNone, kTheContext, true},
};
const std::vector<Step> kFaultSteps = {
    {kCameraOpen, Block::kOpen, Is(RES_OK), true},
    {0x1, Block::kNone, kTheContext, true},
    {kFaultNow, Block::kNone, Is(RES_MODULE_EXCEPTION), true},
    {0x1, Block::kNone, kTheContext, true},
    // It stores a context, then faults: none is taken.
    {kCameraOpen, Block::kFaultingOpen, Is(RES_MODULE_EXCEPTION), true},
    {0x1, Block::kNone, kTheContext, true},
};

const PathCase kPathCases[] = {
    // Whatever the module's entry point breaks as it returns.
    {Part::kConvention, "stdcall", kConventionCam, "ConventionStdcall", 0, nullptr, kConventionSteps, nullptr, {}},
    {Part::kConvention, "cdecl", kConventionCam, "ConventionCdecl", 0, "moved the stack by 12 bytes: it is not stdcall",
     kConventionSteps, nullptr, {}},
    {Part::kConvention, "ret 16", kConventionCam, "ConventionRet16", 0, "moved the stack by -4 bytes: it is not stdcall",
     kConventionSteps, nullptr, {}},
    {Part::kConvention, "EBX", kConventionCam, "ConventionEbx", 0, "changed ebx", kConventionSteps, nullptr, {}},
    {Part::kConvention, "ESI and EDI", kConventionCam, "ConventionEsiEdi", 0, "changed esi, edi", kConventionSteps,
     nullptr, {}},
    {Part::kConvention, "EBP", kConventionCam, "ConventionEbp", 0, "changed ebp", kConventionSteps, nullptr, {}},
    {Part::kConvention, "the direction flag", kConventionCam, "ConventionDf", 0, "returned with the direction flag set",
     kConventionSteps, nullptr, {}},
    // Given back from the record like the rest, but not looked at on the way
    // out: no line.
    {Part::kConvention, "a record left on the chain", kConventionCam, "ConventionChain", 0, nullptr, kConventionSteps,
     nullptr, {}},

    // What reaches the camera module, and what comes back.
    {Part::kForwarding, "a message reaches the module as sent, and its answer comes back, a manager's code too", kCam1,
     nullptr, RES_INVALID_HANDLE, nullptr,
     {{0x1, Block::kPlain, Is(RES_INVALID_HANDLE), true},
      {0x2, Block::kNone, Is(RES_INVALID_HANDLE), true},
      {0xFFFFFFFF, Block::kPlain, Is(RES_INVALID_HANDLE), true}},
     nullptr, {}},
    {Part::kForwarding, "the open command carries the device name in and the module's context out", kCam1, nullptr, 0,
     nullptr,
     {{0x1, Block::kNone, Is(RES_OK), true},
      {kCameraOpen, Block::kOpen, Is(RES_OK), true},
      {0x1, Block::kPlain, Is(RES_OK), true},
      // A second one replaces the context.
      {kCameraOpen, Block::kOpen, Is(RES_OK), true},
      {0x1, Block::kNone, Is(RES_OK), true}},
     nullptr, {}},
    {Part::kForwarding, "an open command whose block cannot be written is refused and the module not called", kCam1,
     nullptr, 0, nullptr,
     {{kCameraOpen, Block::kNone, Is(RES_INVALID_HANDLE), false},
      {kCameraOpen, Block::kReadOnly, Is(RES_INVALID_HANDLE), false},
      {0x1, Block::kNone, Is(RES_OK), true},
      {kCameraOpen, Block::kOpen, Is(RES_OK), true}},
     nullptr, {}},
    {Part::kForwarding, "a runtime code with a handle", kCam1, nullptr, 0xABC, nullptr,
     {{MSG_GET_RESERVED, Block::kReservedOut, Is(RES_OK), false}},
     "the runtime codes are the export's own: Dispatch forwards every code to the module",
     {{MSG_GET_RESERVED, Block::kReservedOut, Is(0xABC), true}}},
    {Part::kForwarding, "a null handle", nullptr, nullptr, 0, nullptr,
     {{0x1, Block::kNone, Is(RES_NOT_SUPPORTED), false}},
     "Dispatch is a member of an open handle: without one there is nothing to call it on", {}},

    // A fault in the module, each kind, and one that changes the registers first.
    {Part::kFault, "an access violation", kFaultAv, nullptr, 0, nullptr, kFaultSteps, nullptr, {}},
    {Part::kFault, "a raised exception", kFaultRaise, nullptr, 0, nullptr, kFaultSteps, nullptr, {}},
    {Part::kFault, "a C++ throw of Microsoft's compiler", kFaultMsvc, nullptr, 0, nullptr, kFaultSteps, nullptr, {}},
    {Part::kFault, "a fault after changing EBX, ESI, EDI and EBP", kFaultClobbering, nullptr, 0, nullptr, kFaultSteps,
     nullptr, {}},
};

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%lX", static_cast<unsigned long>(value));
    return text;
}

// An answer as the transcript gives it: the case's context by that name.
std::string AnswerText(DWORD value, DWORD context, bool opened) {
    return opened && value == context ? "the context taken" : ResultText(value);
}

// The lines of the trace that name what an entry point broke, with the
// handle's address taken out.
std::string BreachLines(const std::string& text) {
    std::string lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("the entry point of module");
        if (at == std::string::npos) continue;
        line = line.substr(at);
        const size_t handle = line.find("(handle ");
        const size_t comma = line.find(',', handle);
        if (handle != std::string::npos && comma != std::string::npos) line.erase(handle + 8, comma - handle - 8);
        lines += line + "\n";
    }
    return lines;
}

struct Run {
    std::string transcript;  // what each step answered and did
    std::string breaches;    // BreachLines of the trace
};

// Runs the case's steps one way, on a fresh ground, checking each against
// the table; then a message of the host's own guard, and one the other way.
Run RunCase(const PathCase& c, Way way, bool traceOn) {
    CAPTURE(WayName(way));
    const std::vector<Step>& steps = way == Way::kDispatch && c.differs ? c.viaDispatch : c.steps;
    Run run;
    std::ostringstream transcript;
    std::unique_ptr<ErrorLog> log(traceOn ? new ErrorLog : nullptr);
    {
        Ground g;
        const std::string device = c.device ? c.device : "";
        std::unique_ptr<CameraModule> camera(device == kCam1 ? new CameraModule : nullptr);
        if (camera) camera->settings().result = c.moduleResult;
        if (device == kConventionCam)
            RegisterModule(kConventionCam, kCamera, MODULE_TYPE_DLL, FixturePath("convention_module.dll"), c.entryPoint);
        void* handle = c.device ? g.OpenOk(kCamera, c.device) : nullptr;
        const QvLensorEntryPointFn entry = way == Way::kExport ? g.lib.entry() : DispatchThroughTable;
        DWORD context = 0;
        bool opened = false;
        for (const Step& step : steps) {
            CAPTURE(step.message);
            CAPTURE(BlockName(step.block));
            DWORD plain[4] = {1, 2, 3, 4};
            CameraOpenBlock open;
            std::memset(&open, 0x5A, sizeof(open));
            open.header = 0;
            if (step.block == Block::kFaultingOpen) {
                open = {};
                open.header = 1;
            }
            EdgeOfMemory memory;
            Fill(memory, 0xEE);
            if (step.block == Block::kReadOnly) memory.MakeReadOnly();
            DWORD reserved = 0xCCCCCCCC;
            void* block = nullptr;
            switch (step.block) {
                case Block::kNone: break;
                case Block::kPlain: block = plain; break;
                case Block::kOpen:
                case Block::kFaultingOpen: block = &open; break;
                case Block::kReadOnly: block = memory.At(sizeof(CameraOpenBlock)); break;
                case Block::kReservedOut: block = &reserved; break;
            }
            const DWORD calls = camera ? camera->log().calls : 0;
            const DWORD nextContext = camera ? camera->settings().nextContext : 0;

            const CallerView view = SendAsHost(entry, handle, step.message, block);
            CheckCallerKept(view);
            CHECK(Result(view.result) == Result(step.answer.theContext ? context : step.answer.value));
            transcript << Hex(step.message) << " with " << BlockName(step.block) << ": "
                       << AnswerText(view.result, context, opened);
            if (camera) {
                const CameraCall& last = camera->log().last;
                const bool reached = camera->log().calls != calls;
                CHECK(reached == step.reachesModule);
                CHECK(camera->log().calls - calls <= 1);
                if (reached) {
                    CHECK(last.message == step.message);
                    CHECK(last.block == block);
                    CHECK(last.context == context);
                    transcript << "; the module called with " << Hex(last.message) << " and the context "
                               << (opened && last.context == context ? "taken" : Hex(last.context));
                } else {
                    transcript << "; the module not called";
                }
            }
            switch (step.block) {
                case Block::kPlain:
                    CHECK((plain[0] == 1 && plain[1] == 2 && plain[2] == 3 && plain[3] == 4));
                    transcript << "; the block " << (plain[0] == 1 && plain[3] == 4 ? "as it was" : "changed");
                    break;
                case Block::kReadOnly:
                    CHECK(CountNot(memory, 0, EdgeOfMemory::kPage, 0xEE) == 0);
                    transcript << "; " << CountNot(memory, 0, EdgeOfMemory::kPage, 0xEE) << " bytes changed";
                    break;
                case Block::kReservedOut:
                    // Written by the export's own answer, left by the module.
                    CHECK(reserved == (step.reachesModule ? 0xCCCCCCCC : 0));
                    transcript << "; the DWORD " << Hex(reserved);
                    break;
                case Block::kOpen:
                    if (view.result != RES_OK) break;
                    CHECK(std::strcmp(open.deviceName, c.device) == 0);
                    // The context is the one the module stored.
                    if (camera) {
                        CHECK(std::strcmp(camera->log().openedName, c.device) == 0);
                        CHECK(open.context == nextContext);
                    } else {
                        CHECK(open.context > (device == kConventionCam ? kConventionContext : kFaultModuleContext));
                    }
                    transcript << "; the name \"" << std::string(open.deviceName, strnlen(open.deviceName, 64))
                               << "\" in the block";
                    context = open.context;
                    opened = true;
                    break;
                case Block::kNone:
                case Block::kFaultingOpen: break;
            }
            transcript << "\n";
        }
        if (handle) {
            // A host's own guard still catches the host's own fault after a message.
            HostCall call = {entry, handle};
            CHECK(Result(RunGuarded(SendThenFault, &call, 0x1, nullptr, 0xFA0170)) == Result(0xFA0170));
            // The other way sees the same handle: the context taken, the same answer.
            const QvLensorEntryPointFn other = way == Way::kExport ? DispatchThroughTable : g.lib.entry();
            const CallerView view = SendAsHost(other, handle, 0x1, nullptr);
            CheckCallerKept(view);
            transcript << "then 0x1 the other way: " << AnswerText(view.result, context, opened);
            if (camera) {
                CHECK(camera->log().last.context == context);
                transcript << "; the module called with the context "
                           << (opened && camera->log().last.context == context ? "taken" : Hex(camera->log().last.context));
            }
            transcript << "\n";
            CHECK(g.Close(handle) == Result(RES_OK));
        }
    }
    run.transcript = transcript.str();
    if (!traceOn) return run;
    const std::string text = Lower(log->Text());
    INFO(text);
    run.breaches = BreachLines(text);
    if (c.traced) {
        CHECK(text.find("the entry point of module \"" + Lower(FixturePath("convention_module.dll")) + "\"") !=
              std::string::npos);
        CHECK(text.find(c.traced) != std::string::npos);
    } else {
        CHECK(run.breaches.empty());
    }
    return run;
}

// Every case of `part`, with the trace off and on, through both ways.
void RunPathCases(Part part) {
    for (const PathCase& c : kPathCases) {
        if (c.part != part) continue;
        for (const bool traceOn : {false, true}) {
            CAPTURE(c.what);
            CAPTURE(traceOn);
            const Run viaExport = RunCase(c, Way::kExport, traceOn);
            if (c.differs && c.viaDispatch.empty()) continue;
            const Run viaDispatch = RunCase(c, Way::kDispatch, traceOn);
            if (c.differs) {
                INFO("differs by design: " << c.differs);
                CHECK(viaDispatch.transcript != viaExport.transcript);
                continue;
            }
            CHECK(viaDispatch.transcript == viaExport.transcript);
            CHECK(viaDispatch.breaches == viaExport.breaches);
        }
    }
}

}  // namespace

TEST_CASE("whatever the module's entry point breaks as it returns, its caller leaves exactly as it came") {
    RunPathCases(Part::kConvention);
}

TEST_CASE("Dispatch, called through the handle's table, forwards as the export does") {
    RunPathCases(Part::kForwarding);
}

TEST_CASE("Dispatch, called through the handle's table, gives its caller the same guarantees") {
    RunPathCases(Part::kFault);
}
