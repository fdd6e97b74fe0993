#include "doctor_report.h"

#include <windows.h>

#include "cameras_cpl/json_value.h"

namespace {

bool EndsWith(const std::string& text, const char* end) {
    const size_t length = std::char_traits<char>::length(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::char_traits<char>::length(start), start) == 0;
}

void ReadProblems(const JsonValue& list, std::vector<CameraProblem>* problems) {
    for (const JsonValue& item : list.items()) {
        if (item.kind() == JsonValue::Kind::kString) {
            problems->push_back({std::string(), item.text(), std::string()});
            continue;
        }
        problems->push_back({item["code"].text(), item["what"].text(), item["todo"].text()});
    }
}

// The thing that fails, in words a caller understands: the module is the
// camera's software, the plug-in its status program (which tells whether it
// is there).
std::string Component(const std::string& code) {
    return StartsWith(code, "plugin") ? "its status program" : "its camera software";
}

}  // namespace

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

const CameraVerdict* FindVerdict(const DoctorReport& report, const std::string& name) {
    for (const CameraVerdict& verdict : report.cameras)
        if (lstrcmpiA(verdict.name.c_str(), name.c_str()) == 0) return &verdict;
    return nullptr;
}

std::string ProblemWords(const CameraVerdict& verdict) {
    if (verdict.problems.empty()) return "Check says why";
    const std::string& code = verdict.problems.front().code;
    const std::string part = Component(code);
    if (EndsWith(code, "missing") || EndsWith(code, "not-found") || EndsWith(code, "gone")) return part + " is missing";
    if (EndsWith(code, "faults")) return part + " crashes";
    if (EndsWith(code, "hangs")) return part + " does not respond";
    if (EndsWith(code, "does-not-load")) return part + " does not start";
    if (code.find("entry-point") != std::string::npos || code.find("export") != std::string::npos) return part + " is incomplete";
    if (code.find("interface") != std::string::npos) return "its setup is incomplete";
    if (code.find("description") != std::string::npos) return "it is registered under another name";
    if (code == "not-checked") return "it could not be checked";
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
