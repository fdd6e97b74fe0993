// What `lensorctl doctor --format json` found, per camera, and the few words
// the Cameras window shows for it. The checks are doctor's own: the window
// only reads what doctor wrote.
#pragma once

#include <string>
#include <vector>

struct CameraProblem {
    std::string code;   // doctor's stable machine code, e.g. "module-file-missing"
    std::string what;   // what is wrong, one sentence
    std::string todo;   // what to do, one sentence
};

struct CameraVerdict {
    std::string name;
    std::string state;  // "present", "absent" or "problem", as doctor says
    std::string presence;        // "present", "absent" or "unknown"
    std::string presenceReason;  // why, in doctor's words
    std::vector<CameraProblem> problems;

    bool HasProblem() const { return state == "problem" || !problems.empty(); }
};

struct DoctorReport {
    std::vector<CameraVerdict> cameras;
    std::vector<CameraProblem> database;  // problems of the database itself
};

// Reads doctor's JSON; false when it is not what doctor writes.
bool ReadDoctorReport(const std::string& json, DoctorReport* report);

// The verdict on `name` (compared as the manager compares names, without
// regard to case), or null.
const CameraVerdict* FindVerdict(const DoctorReport& report, const std::string& name);

// A few words on what stands in the camera's way, after "Problem: " in the
// list ("its camera software is missing").
std::string ProblemWords(const CameraVerdict& verdict);

// One line for the result of Check: the camera, what is wrong, what to do.
std::string VerdictLine(const CameraVerdict& verdict);
