// The camera ground: the standard registrations of the interface fixtures
// (tests/interfaces) written in place, the library opened like an
// application, and the camera module held by the test.
#pragma once

#include <string>

#include "interfaces/camera_module.h"
#include "qvtest.h"


// The standard registrations: the "Camera" interface (device name at 4,
// context at 260, open command kCameraOpen) on the devices below.
constexpr char kCamera[] = "Camera";
constexpr char kCam1[] = "Cam 1";        // camera_module.dll, CameraEntry
constexpr char kPlain[] = "Plain Cam";   // plain_module.dll, which lacks CameraEntry
constexpr char kFaultAv[] = "Faulty AV";          // fault_module.dll, FaultAccessViolation
constexpr char kFaultRaise[] = "Faulty Raise";    // fault_module.dll, FaultRaise
constexpr char kFaultMsvc[] = "Faulty MSVC";      // fault_module.dll, FaultMsvcThrow
constexpr char kFaultClobbering[] = "Faulty Clobbering"; // fault_module.dll, FaultClobbering

std::string InterfacePath(const std::string& name);
void RegisterInterface(const std::string& name, DWORD deviceNameOffset, DWORD contextOffset, DWORD openCommand);
// Writes Devices\<device>\<iface> with its module values, key by key below
// the Devices key, so that names of any length the registry takes can be made.
void RegisterModule(const std::string& device, const std::string& iface, DWORD type, const std::string& moduleName,
                    const std::string& entryPoint);
// Deletes one value of Devices\<device>\<iface>, or of the interface subkey.
void DeleteModuleValue(const std::string& device, const std::string& iface, const char* value);
void DeleteInterfaceValue(const std::string& iface, const char* value);
std::string FixturePath(const char* file);
bool IsLoaded(const char* file);

// The standard registrations, written between IMSG_BEGIN_INSTALL and
// IMSG_END_INSTALL through `lib`.
void InstallStandardRegistrations(Library& lib);

// The library, the database created by an installation with the standard
// registrations, then opened with MSG_OPEN as an application opens it.
class Ground {
public:
    Ground();
    Library lib;

    Result Open(const std::string& iface, const std::string& device, void** handle);
    // Opens and requires success.
    void* OpenOk(const std::string& iface = kCamera, const std::string& device = kCam1);
    Result Close(void* handle, void* parameter = nullptr) { return lib.Run(handle, MSG_CLOSE_INTERFACE, parameter); }
    Result Send(void* handle, DWORD message, void* block) { return lib.Run(handle, message, block); }
};

class CameraModule;

// A message, an open command and a closing on a handle that was closed: each
// answers RES_INVALID_HANDLE, the camera module is not called and the open
// command's block is not written.
void CheckClosedHandle(Ground& g, CameraModule& camera, void* handle, Caller caller = {});

// camera_module.dll held by the test for its settings and log, both reset.
class CameraModule {
public:
    CameraModule();
    ~CameraModule();
    CameraModule(const CameraModule&) = delete;
    CameraModule& operator=(const CameraModule&) = delete;

    CameraSettings& settings() { return *settings_; }
    CameraLog& log() { return *log_; }
    ModuleEntryPoint entry() const { return entry_; }

private:
    HMODULE module_ = nullptr;
    CameraSettings* settings_ = nullptr;
    CameraLog* log_ = nullptr;
    ModuleEntryPoint entry_ = nullptr;
};
