// The protocol of the DllMain caller fixture: a DLL whose entry function sends
// the library runtime messages while the loader holds its lock, as a
// component does that stops notification when it is unloaded, or a module
// that starts it when it is loaded. What it does, and where it writes what it
// got, is set through the environment before it is loaded.
#pragma once

// Messages to send at DLL_PROCESS_ATTACH and at DLL_PROCESS_DETACH: a list
// of "open", "close", "start" and "stop", comma-separated.
constexpr char kCallerOnAttach[] = "QV_CALLER_ON_ATTACH";
constexpr char kCallerOnDetach[] = "QV_CALLER_ON_DETACH";
// The client window of "start", in hexadecimal.
constexpr char kCallerClient[] = "QV_CALLER_CLIENT";
// Written by the fixture: the result of each message sent, in hexadecimal,
// comma-separated, appended to what is there.
constexpr char kCallerResults[] = "QV_CALLER_RESULTS";

constexpr char kCallerFile[] = "dllmain_caller.dll";
// Its module entry point: answers 0 to every message.
constexpr char kCallerEntryName[] = "CallerEntry";
