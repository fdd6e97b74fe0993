// lensorctl's --format json and --format csv, read back by strict readers:
// every command that has them, names that need escaping, and the fields that
// docs/reference.md lists as stable.
#include <fstream>
#include <iterator>
#include <memory>

#include <windows.h>
#include <cfgmgr32.h>

#include "lensorctl/lensorctl_run.h"
#include "lensorctl/structured_reader.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {5B1E2C7A-3D94-4E61-A8F0-2C6D9B4E7A13}
constexpr GUID kClass = {0x5b1e2c7a, 0x3d94, 0x4e61, {0xa8, 0xf0, 0x2c, 0x6d, 0x9b, 0x4e, 0x7a, 0x13}};

// A name with what each format must escape: quotes, a comma, a tab and a
// letter outside ASCII (0xE9, "é" in the western code pages).
const std::string kOddName = "Odd \"Name\", r\xE9" "ally\tx";
// A record that only the registry can hold: control characters.
const std::string kRawName = std::string("Raw\x01") + "\x7F" + "Name";
const char kInterfaceName[] = "Fmt \"Quoted\" Capture";

// ANSI text as the UTF-8 that a reader of either format must get back.
std::string Utf8(const std::string& ansi) {
    std::wstring wide(ansi.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &wide[0], static_cast<int>(wide.size()));
    std::string utf8(static_cast<size_t>(length) * 3 + 1, '\0');
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &utf8[0], static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(static_cast<size_t>(bytes));
    return utf8;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Cameras of every state doctor tells apart, and a Plug and Play ground that
// makes two of them: one present, one named after its driver description.
class Fleet {
public:
    Fleet() {
        DeleteDatabase();
        const std::string folder = ProgramFolder();
        REQUIRE(CopyFileA((folder + "DemoCamera.dll").c_str(), (folder + "qv_format_gone.dll").c_str(), FALSE));
        Pnp("QVFMTTRAP", "Format Imager", "Format Imager Driver");
        Pnp("QVFMTHERE", "Format Present", "Format Present");
        const std::string module = std::string("Module = ") + kInterfaceName + ", DemoCamera.dll, DemoCameraEntryPoint\n";
        const std::string text = std::string("[interface ") + kInterfaceName + "]\nContextOffset = 260\nOpenCommand = 0x400\n" +
                                 "[device Sound Camera]\nPlugIn = DemoStatus.dll\n" + module +
                                 "[device " + kOddName + "]\nModule = " + kInterfaceName + ", qv_format_gone.dll, DemoCameraEntryPoint\n" +
                                 "[device Format Imager Driver]\n" + module + "[device Format Present]\n" + module;
        const std::string path = folder + "format.ini";
        std::ofstream(path, std::ios::binary) << text;
        Run install = Lensorctl("install " + Quoted(path));
        REQUIRE_MESSAGE(install.exitCode == 0, install.output);
        REQUIRE(DeleteFileA((folder + "qv_format_gone.dll").c_str()));
        CreateKey(std::string(kRootPath) + "\\Devices\\" + kRawName);
        SetDword(std::string(kRootPath) + "\\Devices\\" + kRawName, "InstallFlag", 1);
    }
    ~Fleet() { DeleteDatabase(); }

private:
    void Pnp(const char* id, const char* description, const char* driverDesc) {
        PnpDeviceDraft draft;
        draft.name = id;
        draft.setupClass = kClass;
        draft.hardwareIds = {{std::string("QV\\") + id}};
        draft.description = description;
        draft.configFlags = 0;
        draft.driverDesc = std::string(driverDesc);
        draft.status = DN_DRIVER_LOADED;
        ground_.Add(draft);
    }

    PnpGround ground_;
};

// The document lensorctl wrote, parsed; fails the test when it is not JSON,
// or not pure ASCII as documented.
JsonValue ReadJson(const std::string& arguments, DWORD exitCode) {
    Run run = LensorctlBytes(arguments);
    CHECK_MESSAGE(run.exitCode == exitCode, run.output);
    size_t wide = 0;
    while (wide < run.output.size() && static_cast<unsigned char>(run.output[wide]) < 0x80) ++wide;
    CHECK_MESSAGE(wide == run.output.size(), "a byte outside ASCII at offset " << wide << ":\n" << run.output);
    JsonValue document;
    std::string error;
    REQUIRE_MESSAGE(JsonReader::Parse(run.output, &document, &error), error << "\n" << run.output);
    CHECK(document["tool"].text == "lensorctl");
    CHECK(document["formatVersion"].number == 1);
    return document;
}

std::vector<std::map<std::string, std::string>> ReadCsv(const std::string& arguments, DWORD exitCode,
                                                         const std::vector<std::string>& header) {
    Run run = LensorctlBytes(arguments);
    CHECK_MESSAGE(run.exitCode == exitCode, run.output);
    std::vector<std::vector<std::string>> rows;
    std::string error;
    REQUIRE_MESSAGE(ParseCsv(run.output, &rows, &error), error << "\n" << run.output);
    CHECK(rows.front() == header);
    return CsvRecords(rows);
}

const JsonValue* Named(const JsonValue& list, const std::string& name) {
    for (const JsonValue& item : list.items)
        if (item["name"].text == name) return &item;
    return nullptr;
}

// Every code doctor gives the fleet's cameras, by device.
const std::map<std::string, std::string> kDoctorCodes = {
    {"Sound Camera", ""}, {kOddName, "module-missing"}, {"Format Imager Driver", "driver-description-trap"}, {"Format Present", ""}};

}  // namespace

TEST_CASE("--format json: list, show, interfaces and doctor write documents a JSON reader takes, names escaped") {
    Fleet fleet;
    const std::string folder = ProgramFolder();

    JsonValue list = ReadJson("list --format json", 0);
    CHECK(list["command"].text == "list");
    CHECK(list["database"].boolean);
    CHECK(list["error"].IsNull());
    CHECK(list["deviceCount"].number == 5);
    REQUIRE(list["devices"].items.size() == 5);
    struct Listed {
        std::string name;
        const char* status;
    };
    const Listed listed[] = {{"Sound Camera", "absent"}, {kOddName, "absent"}, {"Format Imager Driver", "absent"},
                             {"Format Present", "present"}, {kRawName, "absent"}};
    for (const Listed& l : listed) {
        CAPTURE(l.name);
        const JsonValue* device = Named(list["devices"], Utf8(l.name));
        REQUIRE(device);
        CHECK((*device)["status"].text == l.status);
        CHECK((*device)["statusValue"].number == (std::string(l.status) == "present" ? 1 : 0));
    }

    JsonValue show = ReadJson("show \"Sound Camera\" --format json", 0);
    const JsonValue& device = show["device"];
    CHECK(device["name"].text == "Sound Camera");
    CHECK(device["installFlags"].number == 3);
    CHECK(device["registeredBy"].text == "name");
    CHECK(device["plugIn"].text == Utf8(folder) + "DemoStatus.dll");
    REQUIRE(device["interfaces"].items.size() == 1);
    CHECK(device["interfaces"].items[0]["name"].text == kInterfaceName);
    CHECK(device["interfaces"].items[0]["moduleType"].number == 0x100);
    CHECK(device["interfaces"].items[0]["module"].text == Utf8(folder) + "DemoCamera.dll");
    CHECK(device["interfaces"].items[0]["entryPoint"].text == "DemoCameraEntryPoint");
    JsonValue raw = ReadJson("--format json show " + Quoted(kRawName), 0);
    CHECK(raw["device"]["name"].text == kRawName);  // \u0001 and \u007f read back as the bytes
    CHECK(raw["device"]["plugIn"].IsNull());
    CHECK(raw["device"]["interfaces"].items.empty());

    JsonValue interfaces = ReadJson("interfaces --format json", 0);
    REQUIRE(interfaces["interfaces"].items.size() == 1);
    const JsonValue& iface = interfaces["interfaces"].items[0];
    CHECK(iface["name"].text == kInterfaceName);
    CHECK(iface["openCommand"].number == 0x400);
    CHECK(iface["deviceNameOffset"].number == 4);
    CHECK(iface["contextOffset"].number == 260);
    CHECK(iface["complete"].boolean);

    JsonValue doctor = ReadJson("doctor --format json", 1);
    CHECK(doctor["database"]["exists"].boolean);
    CHECK(doctor["database"]["opens"].boolean);
    CHECK(doctor["database"]["problems"].items.empty());
    CHECK(doctor["problemCount"].number == 2);
    CHECK(doctor["deviceCount"].number == 5);
    for (const auto& expected : kDoctorCodes) {
        CAPTURE(expected.first);
        const JsonValue* checked = Named(doctor["devices"], Utf8(expected.first));
        REQUIRE(checked);
        const JsonValue& problems = (*checked)["problems"];
        CHECK((*checked)["registeredBy"].text == "name");
        if (expected.second.empty()) {
            CHECK(problems.items.empty());
            CHECK((*checked)["state"].text == (*checked)["presence"].text);
            continue;
        }
        CHECK((*checked)["state"].text == "problem");
        CHECK((*checked)["presence"].text == "absent");
        CHECK_FALSE((*checked)["presenceReason"].text.empty());
        REQUIRE(problems.items.size() == 1);
        CHECK(problems.items[0]["code"].text == expected.second);
        CHECK_FALSE(problems.items[0]["what"].text.empty());
        CHECK_FALSE(problems.items[0]["todo"].text.empty());
    }
    const JsonValue& gone = (*Named(doctor["devices"], Utf8(kOddName)))["problems"].items[0];
    CHECK(gone["interface"].text == kInterfaceName);
    CHECK(gone["file"].text == Utf8(folder) + "qv_format_gone.dll");
    CHECK(gone["todo"].text == "Reinstall the camera's software: its module file is gone.");
    const JsonValue& trap = (*Named(doctor["devices"], "Format Imager Driver"))["problems"].items[0];
    CHECK(trap["interface"].IsNull());
    CHECK(trap["file"].IsNull());
    CHECK((*Named(doctor["devices"], "Format Present"))["state"].text == "present");
    CHECK((*Named(doctor["devices"], "Sound Camera"))["passed"].items.size() == 2);
    CHECK((*Named(doctor["devices"], Utf8(kRawName)))["notes"].items.size() == 1);  // no interface
}

TEST_CASE("--format csv: list, show, interfaces and doctor write tables a CSV reader takes, fields quoted") {
    Fleet fleet;
    const std::string folder = ProgramFolder();

    auto list = ReadCsv("list --format csv", 0, {"device", "status", "statusValue"});
    REQUIRE(list.size() == 5);
    std::map<std::string, std::string> statuses;
    for (auto& record : list) statuses[record["device"]] = record["status"] + "/" + record["statusValue"];
    CHECK(statuses[Utf8(kOddName)] == "absent/0");
    CHECK(statuses["Format Present"] == "present/1");
    CHECK(statuses[kRawName] == "absent/0");

    auto show = ReadCsv("show \"Sound Camera\" --format csv", 0,
                        {"device", "installFlags", "registeredBy", "plugIn", "interface", "moduleType", "module", "entryPoint"});
    REQUIRE(show.size() == 1);
    CHECK(show[0]["installFlags"] == "3");
    CHECK(show[0]["registeredBy"] == "name");
    CHECK(show[0]["plugIn"] == Utf8(folder) + "DemoStatus.dll");
    CHECK(show[0]["interface"] == kInterfaceName);
    CHECK(show[0]["moduleType"] == "256");
    CHECK(show[0]["module"] == Utf8(folder) + "DemoCamera.dll");
    auto raw = ReadCsv("show " + Quoted(kRawName) + " --format csv", 0,
                       {"device", "installFlags", "registeredBy", "plugIn", "interface", "moduleType", "module", "entryPoint"});
    REQUIRE(raw.size() == 1);
    CHECK(raw[0]["device"] == kRawName);
    CHECK(raw[0]["interface"].empty());

    auto interfaces = ReadCsv("interfaces --format csv", 0, {"interface", "openCommand", "deviceNameOffset", "contextOffset", "complete"});
    REQUIRE(interfaces.size() == 1);
    CHECK(interfaces[0]["interface"] == kInterfaceName);
    CHECK(interfaces[0]["openCommand"] == "1024");
    CHECK(interfaces[0]["deviceNameOffset"] == "4");
    CHECK(interfaces[0]["contextOffset"] == "260");
    CHECK(interfaces[0]["complete"] == "true");

    auto doctor = ReadCsv("doctor --format csv", 1, {"device", "state", "presence", "presenceReason", "code", "interface", "file", "what", "todo"});
    REQUIRE(doctor.size() == 5);  // one record per problem, one per device without
    for (auto& record : doctor) {
        CAPTURE(record["device"]);
        if (record["device"] == kRawName) continue;
        auto expected = kDoctorCodes.find(record["device"] == Utf8(kOddName) ? kOddName : record["device"]);
        REQUIRE(expected != kDoctorCodes.end());
        CHECK(record["code"] == expected->second);
        CHECK(record["state"] == (expected->second.empty() ? record["presence"] : "problem"));
        CHECK(record["todo"].empty() == expected->second.empty());
    }
}

TEST_CASE("--format takes text, json or csv, and certify no csv") {
    DeleteDatabase();
    struct Case {
        const char* arguments;
        const char* says;
    };
    const Case cases[] = {
        {"list --format", "list: --format needs one of text, json, csv"},
        {"list --format xml", "list: --format 'xml' is not one of text, json, csv"},
        {"show --format JSON X", "show: --format 'JSON' is not one of text, json, csv"},
        {"doctor --format json --format csv", "doctor: --format is given twice"},
        {"interfaces --format csv extra", "interfaces takes no arguments"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.arguments);
        Run run = Lensorctl(c.arguments);
        CHECK(run.exitCode == 2);
        CHECK_MESSAGE(Contains(run, c.says), run.output);
    }
    // Without a database: a document that says so, and exit code 1.
    JsonValue list = ReadJson("list --format json", 1);
    CHECK_FALSE(list["database"].boolean);
    CHECK(list["devices"].items.empty());
    CHECK(list["error"].text.find("No database") == 0);
    JsonValue doctor = ReadJson("doctor --format json", 1);
    CHECK_FALSE(doctor["database"]["exists"].boolean);
    REQUIRE(doctor["database"]["problems"].items.size() == 1);
    CHECK(doctor["database"]["problems"].items[0]["code"].text == "no-database");
    CHECK(doctor["problemCount"].number == 1);
}

TEST_CASE("--format json: a plug-in that writes past its caps block has its own code") {
    DeleteDatabase();
    const std::string path = ProgramFolder() + "overrun.ini";
    std::ofstream(path, std::ios::binary)
        << "[interface LensorDemoCapture]\nContextOffset = 260\nOpenCommand = 0x400\n"
           "[device Overrun Camera]\nPlugIn = qv_certify_caps_overrun.dll\n"
           "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    Run install = Lensorctl("install " + Quoted(path));
    REQUIRE_MESSAGE(install.exitCode == 0, install.output);
    JsonValue doctor = ReadJson("doctor --format json", 1);
    const JsonValue* device = Named(doctor["devices"], "Overrun Camera");
    REQUIRE(device);
    CHECK((*device)["state"].text == "problem");
    REQUIRE((*device)["problems"].items.size() >= 1);
    const JsonValue& problem = (*device)["problems"].items[0];
    CHECK(problem["code"].text == "plugin-overruns-block");
    CHECK(problem["file"].text == Utf8(ProgramFolder()) + "qv_certify_caps_overrun.dll");
    CHECK(problem["what"].text.find("writes past the 208-byte caps block") != std::string::npos);
    DeleteDatabase();
}

TEST_CASE("certify --format json: every check with its result, reasons, values and the module's output, as the text says") {
    DeleteDatabase();
    struct Case {
        const char* fixture;
        bool plugIn;
        const char* arguments;
        DWORD exitCode;
        std::map<std::string, std::string> results;  // the checks not passed
        const char* reason;                          // in some check's reasons
        bool floods;                                 // its DllMain writes 200 KB
    };
    const Case cases[] = {
        {"sound", false, "--open-command 0x400 --context-offset 260", 0, {}, nullptr, false},
        {"floods_output", false, "--open-command 0x400 --context-offset 260", 0, {}, nullptr, true},
        {"own_protocol", false, "--open-command 0x400 --name-offset 32 --context-offset 4", 1,
         {{"open-command", "fail"}, {"second-open", "skip"}, {"failed-open", "skip"}, {"unknown-message", "skip"},
          {"several-handles", "skip"}, {"threads", "skip"}, {"close", "skip"}},
         "the module refused the open command's block: it answered 0xA002", false},
        {"caps_overrun", true, "", 1, {{"caps", "fail"}}, "PMSG_QUERY_CAPS writes past the 208-byte caps block", false},
    };
    auto arguments = [](const Case& c, const char* format) {
        const std::string dll = "\"" + ProgramFolder() + "qv_certify_" + c.fixture + ".dll\" ";
        return std::string("certify ") + (c.plugIn ? "plugin " + dll : "module " + dll + "CertifyModuleEntryPoint ") + c.arguments +
               " --timeout 60 " + format;
    };
    // The modules at once, the plug-in after. Certifiers at once share the
    // database: on an empty machine the first makes it for its scratch
    // registration, and one that finds it made but without an interface yet
    // refuses to run, while the last removal deletes it under another's. A
    // registered interface throughout keeps it there for them all.
    const std::string lasting = ProgramFolder() + "format_certify.ini";
    std::ofstream(lasting, std::ios::binary) << "[interface LensorDemoCapture]\nContextOffset = 260\nOpenCommand = 0x400\n"
                                                "[device Format Camera]\nModule = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    Run install = Lensorctl("install " + Quoted(lasting));
    REQUIRE_MESSAGE(install.exitCode == 0, install.output);
    std::vector<std::unique_ptr<Started>> started;
    for (const Case& c : cases) started.push_back(c.plugIn ? nullptr : std::make_unique<Started>(arguments(c, "--format json"), true));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        CAPTURE(c.fixture);
        Run run = started[i] ? started[i]->Finish() : LensorctlBytes(arguments(c, "--format json"));
        CHECK_MESSAGE(run.exitCode == c.exitCode, run.output);
        JsonValue document;
        std::string error;
        REQUIRE_MESSAGE(JsonReader::Parse(run.output, &document, &error), error << "\n" << run.output.substr(0, 4000));
        CHECK(document["command"].text == "certify");
        CHECK(document["error"].IsNull());
        CHECK(document["subject"]["kind"].text == (c.plugIn ? "plugin" : "module"));
        CHECK(document["subject"]["path"].text == Utf8(ProgramFolder()) + "qv_certify_" + c.fixture + ".dll");
        CHECK(document["subject"]["scratchRegistration"].boolean);
        CHECK(document["subject"]["interface"].IsNull() == c.plugIn);
        int passed = 0, failed = 0, skipped = 0;
        bool reasonSeen = c.reason == nullptr, floodSeen = !c.floods;
        for (const JsonValue& check : document["checks"].items) {
            const std::string& name = check["name"].text;
            CAPTURE(name);
            auto expected = c.results.find(name);
            CHECK(check["result"].text == (expected == c.results.end() ? "pass" : expected->second));
            CHECK_FALSE(check["rule"].text.empty());
            (check["result"].text == "pass" ? passed : check["result"].text == "fail" ? failed : skipped) += 1;
            for (const JsonValue& reason : check["reasons"].items) {
                CHECK(reason["times"].number >= 1);
                if (c.reason && reason["text"].text.find(c.reason) != std::string::npos) reasonSeen = true;
            }
            CHECK(check["values"].type == JsonValue::Type::kObject);
            const JsonValue& output = check["output"];
            if (output["bytes"].number == 204800 && output["cut"].boolean && output["text"].text.compare(0, 10, "abcdefghij") == 0)
                floodSeen = true;
        }
        CHECK(document["passed"].number == passed);
        CHECK(document["failed"].number == failed);
        CHECK(document["skipped"].number == skipped);
        CHECK(document["checks"].items.size() == static_cast<size_t>(passed + failed + skipped));
        CHECK_MESSAGE(reasonSeen, c.reason);
        CHECK(floodSeen);
        if (i == 0) {
            // The text form's lines for programs say the same of each check.
            Run text = Lensorctl(arguments(c, ""));
            for (const JsonValue& check : document["checks"].items)
                CHECK_MESSAGE(Contains(text, "\ncheck " + check["name"].text + " " + check["result"].text), text.output);
        }
    }
    DeleteDatabase();
}
