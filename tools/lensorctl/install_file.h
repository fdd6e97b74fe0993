// The files that `lensorctl install` and `lensorctl uninstall` read: a small
// INI-style description of interfaces and devices.
//
//   ; a comment
//   [interface LensorDemoCapture]
//   DeviceNameOffset = 4          ; optional, 4 when absent
//   ContextOffset = 260
//   OpenCommand = 0x400
//
//   [device Demo Camera]          ; a device registered by name
//   PlugIn = DemoStatus.dll       ; optional status plug-in
//   Flags = 0x1                   ; optional; INSTALL_FLAG_BY_NAME is always set
//   Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint
//
//   [search]                      ; every Plug and Play device of a setup class
//   ClassGuid = {6bdd1fc6-810f-11d0-bec7-08002be2092f}
//   HardwareId = USB\VID_1234&PID_0001
//   Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint
//
// The file is read as bytes: a NUL or a Ctrl-Z inside it is refused (a
// Ctrl-Z as the very last byte, as old editors write it, ends the file).
// Numbers are decimal or 0x-hexadecimal, without a sign, at most 0xFFFFFFFF.
// A Module line may end with a fourth field, the module type (MODULE_TYPE_DLL,
// 0x100, when absent). Relative module and plug-in paths are made absolute
// against the file's folder.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct InterfaceDraft {
    std::string name;
    DWORD deviceNameOffset = 4;
    DWORD contextOffset = 0;
    DWORD openCommand = 0;
    int line = 0;
};

struct ModuleDraft {
    std::string interfaceName;
    std::string modulePath;
    std::string entryPoint;
    DWORD moduleType = 0x100;
    int line = 0;
};

struct DeviceDraft {
    bool bySearch = false;
    std::string name;        // by name
    std::string plugIn;      // by name, optional
    DWORD flags = 0x1;       // by name
    std::string classGuid;   // by search
    std::string hardwareId;  // by search
    std::vector<ModuleDraft> modules;
    int line = 0;            // of the section header
    int plugInLine = 0;
};

struct InstallFile {
    std::string path;
    std::vector<InterfaceDraft> interfaces;
    std::vector<DeviceDraft> devices;
};

// Reads `path`. On failure returns false with a message naming the line.
bool ReadInstallFile(const std::string& path, InstallFile* file, std::string* error);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hexadecimal digits, nothing else.
bool IsGuidText(const std::string& text);

// "PATH:LINE: what", as every message about a line of the file reads.
std::string AtLine(const InstallFile& file, int line, const std::string& what);
