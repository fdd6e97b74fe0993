// What the database says of one registered camera, read as `lensorctl show`
// reads it, and told in two ways: in words for the person in front of the
// camera, and the codes that support asks for on the phone.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "cameras_cpl/doctor_report.h"

struct CameraBinding {
    std::string interfaceName;
    std::string module;        // the file that drives the camera
    std::string entryPoint;
    bool typeKnown = false;
    DWORD type = 0;
    std::string openCommand;   // "0x400", or why there is none
    bool moduleThere = false;  // the file exists (it is not loaded to say so)
};

struct CameraFacts {
    std::string name;
    bool registered = false;
    bool flagsKnown = false;
    DWORD flags = 0;
    std::string plugIn;
    std::vector<CameraBinding> bindings;
};

// Reads the camera's record; `registered` is false when there is none.
CameraFacts ReadCameraFacts(const std::string& name);

// Where a camera stands. Plug and Play tells the window whether a camera
// without a plug-in is there; doctor says it of a camera with a plug-in
// (until it has, the window is checking), and whether either has a problem.
enum class Standing { kProblem, kAbsent, kChecking, kPresent };
Standing StandingOf(DWORD status, bool byPlugIn, const CameraVerdict* verdict);

// The State column's words: "Present", "Absent", "Checking...", or
// "Problem: " and a few words.
std::string StandingText(Standing standing, const CameraVerdict* verdict);

// The camera in words (CR LF between lines, ready for an edit box): where it
// stands, what is wrong and what to do, how it was installed, which program
// drives it and whether that file is there. `verdict` may be null (doctor has
// not answered yet).
std::string DetailsInWords(const CameraFacts& facts, Standing standing, const CameraVerdict* verdict, bool checking);

// The codes: install flags, plug-in, and for each interface its name, module,
// module type, entry point and open command; doctor's problem codes.
std::string AdvancedDetails(const CameraFacts& facts, const CameraVerdict* verdict);

// The names of a key's subkeys in the registry's order (none for a null key).
std::vector<std::string> SubkeyNames(HKEY key);
