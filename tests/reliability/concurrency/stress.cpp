/*
 * Gives the concurrency tests a deadline thread, short forms of the install and runtime messages,
 * and a way to run a test case as a child process. The install helpers build a block and pass it
 * to the library; apart from InstallEchoDevices, they rely on the caller for the
 * IMSG_BEGIN_INSTALL and IMSG_END_INSTALL around them. A child gets its argument through an
 * environment variable, written by Child and read back by ChildArgument.
 */
#include "stress.h"

#include <cstdio>
#include <cstring>

#include "install/install_blocks.h"

namespace {

struct WatchdogState {
    const char* what;
    DWORD milliseconds;
    Watchdog::Progress progress;
    HANDLE stop;
};
// The thread reads its orders from here, which is why only one watchdog may exist at a time.
WatchdogState g_watchdog;

DWORD WINAPI WatchdogThread(void*) {
    if (WaitForSingleObject(g_watchdog.stop, g_watchdog.milliseconds) == WAIT_OBJECT_0) return 0;
    // Runs while the other threads are still at work, so a progress function must not wait for any
    // of them.
    std::string seen = g_watchdog.progress ? g_watchdog.progress() : std::string();
    std::printf("WATCHDOG: %s did not end within %lu ms; %s\n", g_watchdog.what,
                static_cast<unsigned long>(g_watchdog.milliseconds), seen.c_str());
    // TerminateProcess does not flush the C streams; without this the message could be lost.
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

}  // namespace

Watchdog::Watchdog(const char* what, DWORD milliseconds, Progress progress) {
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(stop_ != nullptr);
    // Filled in before the thread starts, as the thread reads it at once.
    g_watchdog = {what, milliseconds, progress, stop_};
    thread_ = CreateThread(nullptr, 0, WatchdogThread, nullptr, 0, nullptr);
    REQUIRE(thread_ != nullptr);
}

Watchdog::~Watchdog() {
    SetEvent(stop_);
    // The thread must have ended before its event is closed and before another watchdog overwrites
    // the shared state.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
}

Result RegisterEchoInterface(Library& lib, const std::string& name) {
    Bytes block = InterfaceBlock(DATABASE_VERSION, {{name, kEchoNameOffset, kEchoContextOffset, kEchoOpen}});
    return lib.Install(IMSG_REGISTER_INTERFACES, block.data());
}

Result UnregisterInterface(Library& lib, const std::string& name) {
    Bytes block = InterfaceBlock(DATABASE_VERSION, {{name, 0, 0, 0}});
    return lib.Install(IMSG_UNREGISTER_INTERFACES, block.data());
}

Result RegisterEchoDevice(Library& lib, const std::string& device, const std::vector<std::string>& interfaces) {
    DeviceDraft wanted;
    wanted.deviceName = device;
    const std::string module = ProgramFolder() + kEchoModuleFile;
    // One module entry for each interface, all leading to the same file and entry point.
    for (const std::string& iface : interfaces) wanted.modules.push_back({iface, MODULE_TYPE_DLL, module, kEchoEntryName});
    Bytes block = DeviceBlock(wanted);
    return lib.Install(IMSG_REGISTER_DEVICE, block.data());
}

Result UnregisterDeviceByName(Library& lib, const std::string& device) {
    DeviceUnregistrationBlock block = {};
    block.version = DATABASE_VERSION;
    // The block starts zeroed and the last byte is left out, so the name stays terminated.
    PutField(reinterpret_cast<BYTE*>(block.deviceName), sizeof(block.deviceName) - 1, device);
    return lib.Install(IMSG_UNREGISTER_DEVICE, &block);
}

void InstallEchoDevices(Library& lib, const std::vector<std::string>& devices) {
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    REQUIRE(RegisterEchoInterface(lib, kEcho) == Result(RES_OK));
    for (const std::string& device : devices) REQUIRE(RegisterEchoDevice(lib, device, {kEcho}) == Result(RES_OK));
    REQUIRE(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

OpenInterfaceBlock OpenBlock(const std::string& iface, const std::string& device) {
    OpenInterfaceBlock block = {};
    PutField(reinterpret_cast<BYTE*>(block.interfaceName), sizeof(block.interfaceName) - 1, iface);
    PutField(reinterpret_cast<BYTE*>(block.deviceName), sizeof(block.deviceName) - 1, device);
    return block;
}

Result SendEchoOpen(QvLensorEntryPointFn entry, void* handle, DWORD* context) {
    EchoOpenBlock block = {};
    Result result = entry(handle, kEchoOpen, &block);
    *context = block.context;
    return result;
}

bool EchoAnswers(QvLensorEntryPointFn entry, void* handle, DWORD message, DWORD context) {
    // Filled with ones first, so that a module that answers RES_OK without writing is not taken
    // for a right answer.
    EchoAnswer answer = {~0u, ~0u};
    if (entry(handle, message, &answer) != RES_OK) return false;
    return answer.context == context && answer.mixed == EchoMix(context, message);
}

namespace {
constexpr char kChildVariable[] = "QV_CHILD";

}  // namespace

Child::Child(const char* testCase, const std::string& argument)
    : child_(TestCaseCommand(testCase) + " --minimal=true", WithArgument(argument)) {}

ChildOptions Child::WithArgument(const std::string& argument) {
    ChildOptions options;
    options.environment = {{kChildVariable, argument}};
    return options;
}

DWORD Child::Wait(DWORD milliseconds) { return child_.Wait(milliseconds); }

std::string ChildArgument() {
    char value[256];
    DWORD length = GetEnvironmentVariableA(kChildVariable, value, sizeof(value));
    // Zero means unset or empty. When the buffer is too small the call returns the size it needs,
    // so a value of 256 characters or more also gives an empty string, never a cut one.
    if (length == 0 || length >= sizeof(value)) return std::string();
    return std::string(value, length);
}
