/*
 * Turns doctor's JSON output into a DoctorReport and puts its findings into plain words.
 * ReadDoctorReport fills the report with one verdict for each entry of "devices"; FindVerdict then
 * picks a verdict by camera name, and VerdictLine makes one line of text from it, with
 * ProblemWords choosing the short phrase after the name. The functions share nothing but the
 * report or verdict passed to them.
 */
#include "doctor_report.h"

#include <windows.h>

#include "cameras_cpl/json_value.h"

namespace {

bool EndsWith(const std::string& text, const char* end) {
    const size_t length = std::char_traits<char>::length(end);
    // The size test has to come first: for a shorter text the unsigned subtraction would wrap and
    // compare() would throw std::out_of_range.
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

// Appends to `problems` in the list's order, which matters later because the first problem is the
// one put into words. A bare string becomes a problem with only its `what` set.
void ReadProblems(const JsonValue& list, std::vector<CameraProblem>* problems) {
    for (const JsonValue& item : list.items()) {
        if (item.kind() == JsonValue::Kind::kString) {
            problems->push_back({std::string(), item.text(), std::string()});
            continue;
        }
        problems->push_back({item["code"].text(), item["what"].text(), item["todo"].text()});
    }
}

}  // namespace

// The report is emptied first and filled only after both shape checks, so a false return leaves it
// empty. An empty "devices" array still succeeds, with no cameras.
bool ReadDoctorReport(const std::string& json, DoctorReport* report) {
    *report = DoctorReport();
    JsonValue document;
    if (!JsonValue::Parse(json, &document) || document.kind() != JsonValue::Kind::kObject) return false;
    if (document["devices"].kind() != JsonValue::Kind::kArray) return false;
    ReadProblems(document["database"]["problems"], &report->database);
    for (const JsonValue& device : document["devices"].items()) {
        CameraVerdict verdict;
        verdict.name = device["name"].text();
        verdict.state = device["state"].text();
        verdict.presence = device["presence"].text();
        verdict.presenceReason = device["presenceReason"].text();
        ReadProblems(device["problems"], &verdict.problems);
        report->cameras.push_back(verdict);
    }
    return true;
}

// Ignores case and returns the first match. The pointer is into `report.cameras`, so it must not
// outlive the report or a change to that vector.
const CameraVerdict* FindVerdict(const DoctorReport& report, const std::string& name) {
    for (const CameraVerdict& verdict : report.cameras)
        if (lstrcmpiA(verdict.name.c_str(), name.c_str()) == 0) return &verdict;
    return nullptr;
}

std::string ProblemWords(const CameraVerdict& verdict) {
    if (verdict.problems.empty()) return "Check says why";
    // doctor's codes, as a person on the phone would put them.
    static const struct {
        const char* code;
        const char* words;
    } kWords[] = {
        {"module-missing", "its camera software is missing"},
        // The module is there; a DLL it needs is not, which may be the
        // camera's or one that its software expects Windows to have.
        {"module-dependency-missing", "a file its camera software needs is missing"},
        {"module-does-not-load", "its camera software does not start"},
        {"module-faults", "its camera software crashes"},
        {"module-hangs", "its camera software does not respond"},
        {"entry-point-missing", "its camera software is incomplete"},
        {"module-path-not-full", "its camera software is registered without a full path"},
        {"module-type-unknown", "its setup is incomplete"},
        {"module-unnamed", "its setup is incomplete"},
        {"interface-not-registered", "its setup is incomplete"},
        {"interface-incomplete", "its setup is incomplete"},
        {"plugin-missing", "its status program is missing"},
        {"plugin-dependency-missing", "a file its status program needs is missing"},
        {"plugin-does-not-load", "its status program does not start"},
        {"plugin-faults", "its status program crashes"},
        {"plugin-hangs", "its status program does not respond"},
        {"plugin-entry-point-missing", "its status program is incomplete"},
        {"plugin-status-fails", "its status program fails"},
        {"plugin-overruns-block", "its status program is faulty"},
        {"driver-description-trap", "it is registered under its driver's name"},
        {"not-checked", "it could not be checked"},
    };
    // Only the first problem's code is looked up; an empty code, as a bare string entry has,
    // matches no row and gets the general words at the end.
    const std::string& code = verdict.problems.front().code;
    for (const auto& entry : kWords)
        if (code == entry.code) return entry.words;
    return "its setup cannot be used";
}

std::string VerdictLine(const CameraVerdict& verdict) {
    if (!verdict.HasProblem())
        return verdict.name + ": no problem found" + (verdict.state == "absent" ? " (it is not connected now)." : ".");
    std::string line = verdict.name + ": " + ProblemWords(verdict) + ".";
    if (!verdict.problems.empty()) {
        const CameraProblem& first = verdict.problems.front();
        if (!first.what.empty()) line += " " + first.what + (EndsWith(first.what, ".") ? "" : ".");
        if (!first.todo.empty()) line += " " + first.todo;
        if (verdict.problems.size() > 1) line += " (" + std::to_string(verdict.problems.size() - 1) + " more: see Show details.)";
    }
    return line;
}
