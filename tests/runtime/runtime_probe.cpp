// What the runtime packages' test asks of Windows itself:
//   runtime_probe run PROGRAM [ARGUMENT...]
//       runs a program, waits for it and prints "exit N" with its whole exit
//       code (Wine hands the shell only its low 8 bits);
//   runtime_probe hold DLL FLAG_FILE
//       loads the library from DLL, asks it for the device count, says
//       "holding", keeps it loaded until FLAG_FILE exists, then asks again;
//       exits 0 when both answers were RES_OK;
//   runtime_probe repair PRODUCT_CODE
//       reinstalls what is missing or older of an installed product, as
//       "msiexec /fomus PRODUCT_CODE" does, and prints "exit N" with what
//       Windows Installer answered;
//   runtime_probe applets
//       prints the name of every item of the shell's Control Panel folder,
//       one a line;
//   runtime_probe control
//       starts control.exe, prints the name of every applet its window
//       lists, one a line, and closes it.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <msi.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "QvLensor.h"

namespace {

// An argument as the C runtime of the program started reads it back.
std::string Quoted(const char* argument) {
    if (*argument && !strpbrk(argument, " \t\"")) return argument;
    std::string quoted = "\"";
    for (const char* c = argument; *c; ++c) {
        if (*c == '"') quoted += '\\';
        quoted += *c;
    }
    return quoted + "\"";
}

int Run(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + Quoted(argv[i]);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        printf("cannot start %s: error %lu\n", line.c_str(), GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    printf("exit %lu\n", code);
    return 0;
}

DWORD AskDeviceCount(QvLensorEntryPointFn entry, const char* when) {
    DWORD count = 0;
    DWORD result = entry(nullptr, MSG_GET_DEVICE_COUNT, &count);
    printf("%s: %s, %lu devices\n", when, QvLensorResultName(result), count);
    fflush(stdout);
    return result;
}

int Hold(const char* dll, const char* flag) {
    HMODULE library = LoadLibraryA(dll);
    if (!library) {
        printf("cannot load %s: error %lu\n", dll, GetLastError());
        return 1;
    }
    auto entry = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
    if (!entry) return 1;
    DWORD before = AskDeviceCount(entry, "before");
    printf("holding\n");
    fflush(stdout);
    // Not a timing: the test makes the flag once the upgrade has run.
    for (int i = 0; i < 1200 && GetFileAttributesA(flag) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    DWORD after = AskDeviceCount(entry, "after");
    return before == RES_OK && after == RES_OK ? 0 : 1;
}

int Repair(const char* product) {
    UINT result = MsiReinstallProductA(product, REINSTALLMODE_FILEMISSING | REINSTALLMODE_FILEOLDERVERSION |
                                                    REINSTALLMODE_MACHINEDATA | REINSTALLMODE_USERDATA |
                                                    REINSTALLMODE_SHORTCUT);
    printf("exit %u\n", result);
    return 0;
}

int Applets() {
    if (FAILED(CoInitialize(nullptr))) return 1;
    IShellFolder* desktop = nullptr;
    LPITEMIDLIST controls = nullptr;
    IShellFolder* folder = nullptr;
    IEnumIDList* items = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop)) || FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_CONTROLS, &controls)) ||
        FAILED(desktop->BindToObject(controls, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder))) ||
        folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items) != S_OK) {
        printf("the Control Panel folder cannot be listed\n");
        return 1;
    }
    LPITEMIDLIST item = nullptr;
    while (items->Next(1, &item, nullptr) == S_OK) {
        STRRET name = {};
        char text[MAX_PATH] = "";
        if (SUCCEEDED(folder->GetDisplayNameOf(item, SHGDN_NORMAL, &name)) &&
            SUCCEEDED(StrRetToBufA(&name, item, text, sizeof(text))))
            printf("%s\n", text);
        CoTaskMemFree(item);
    }
    items->Release();
    folder->Release();
    CoTaskMemFree(controls);
    desktop->Release();
    CoUninitialize();
    return 0;
}

// The items of a list view in another process: its text buffers must lie
// in that process.
void PrintListItems(HWND list) {
    DWORD processId = 0;
    GetWindowThreadProcessId(list, &processId);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
    if (!process) return;
    const SIZE_T textSize = 260;
    char* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, sizeof(LVITEMA) + textSize, MEM_COMMIT,
                                                     PAGE_READWRITE));
    const int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; remote && i < count; ++i) {
        LVITEMA item = {};
        item.cchTextMax = textSize;
        item.pszText = remote + sizeof(LVITEMA);
        char text[textSize] = "";
        if (WriteProcessMemory(process, remote, &item, sizeof(item), nullptr) &&
            SendMessageA(list, LVM_GETITEMTEXTA, i, reinterpret_cast<LPARAM>(remote)) > 0 &&
            ReadProcessMemory(process, remote + sizeof(LVITEMA), text, textSize - 1, nullptr))
            printf("%s\n", text);
    }
    if (remote) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
}

int ControlPanel() {
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION control = {};
    char line[] = "control.exe";
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &control)) {
        printf("cannot start control.exe: error %lu\n", GetLastError());
        return 1;
    }
    // Not a timing: the window is waited for, up to a minute.
    HWND window = nullptr, list = nullptr;
    for (int i = 0; i < 600 && !list; ++i) {
        window = FindWindowA("Shell_Control_WndClass", nullptr);
        list = window ? FindWindowExA(window, nullptr, WC_LISTVIEWA, nullptr) : nullptr;
        if (list && SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 0) list = nullptr;
        if (!list) Sleep(100);
    }
    if (list) PrintListItems(list);
    else printf("control.exe shows no list of applets\n");
    if (window) PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(control.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(control.hProcess, 1);
    CloseHandle(control.hThread);
    CloseHandle(control.hProcess);
    return list ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "run") == 0) return Run(argc - 2, argv + 2);
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "repair") == 0) return Repair(argv[2]);
    if (argc == 2 && strcmp(argv[1], "applets") == 0) return Applets();
    if (argc == 2 && strcmp(argv[1], "control") == 0) return ControlPanel();
    fprintf(stderr, "usage: runtime_probe run PROGRAM [ARGUMENT...] | hold DLL FLAG_FILE | repair PRODUCT_CODE | applets | control\n");
    return 2;
}
