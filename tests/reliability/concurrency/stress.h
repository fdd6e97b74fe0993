// Shared ground of the concurrency programs: the quick and the long form, a
// watchdog that fails a run instead of letting it hang, installation through
// the library's own install messages, and child processes of the program.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "echo_module.h"
#include "qvtest.h"


// A deadline for the process: when it passes before the watchdog is stopped,
// the watchdog prints what `progress` says and ends the process with exit
// code 3. One watchdog at a time.
class Watchdog {
public:
    using Progress = std::string (*)();
    Watchdog(const char* what, DWORD milliseconds, Progress progress = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
};

// ---- Installation through QvLensorInstallEntryPoint ----
constexpr char kEcho[] = "Echo";  // the interface the echo module implements
// The interface `name` with the echo module's numbers.
Result RegisterEchoInterface(Library& lib, const std::string& name);
Result UnregisterInterface(Library& lib, const std::string& name);
// The device `device` by name, bound to the echo module for each interface.
Result RegisterEchoDevice(Library& lib, const std::string& device, const std::vector<std::string>& interfaces);
Result UnregisterDeviceByName(Library& lib, const std::string& device);
// One installation: the echo interface, and each of `devices` bound to the
// echo module for it.
void InstallEchoDevices(Library& lib, const std::vector<std::string>& devices);

// ---- Runtime calls ----
OpenInterfaceBlock OpenBlock(const std::string& iface, const std::string& device);
// Sends the open command and gives the context the module stored.
Result SendEchoOpen(QvLensorEntryPointFn entry, void* handle, DWORD* context);
// Sends `message`; true when it answered RES_OK with what `context` gives.
bool EchoAnswers(QvLensorEntryPointFn entry, void* handle, DWORD message, DWORD context);

// ---- Child processes ----
// Starts this program with `-tc=<testCase>` (a name without commas), with the
// environment variable QV_CHILD set to `argument`. The child's output goes to
// this program's output.
class Child {
public:
    Child(const char* testCase, const std::string& argument);
    // Waits at most `milliseconds`; a child that does not end then is ended
    // and counts as failed. The exit code, or ~0u.
    DWORD Wait(DWORD milliseconds);

private:
    static ChildOptions WithArgument(const std::string& argument);
    ChildProcess child_;
};

// In a child: the value of QV_CHILD; empty in the parent.
std::string ChildArgument();
