// The Cameras applet as the Control Panel runs it: CPlApplet's inquiries, its
// window opened by CPL_DBLCLK on a thread of its own and driven from the
// test's thread as a user would (selection, F5, the buttons, the standard file
// dialog), Plug and Play cameras of the test ground arriving and leaving, and
// the list view's items read back.
#include <windows.h>
#include <commctrl.h>
#include <cfgmgr32.h>
#include <cpl.h>
#include <dbt.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cameras_cpl/cameras_ids.h"
#include "child_process.h"
#include "notify/notify_support.h"
#include "placed_files.h"
#include "pnp_ground.h"
#include "qvtest.h"

namespace {

// {1D0B7E8A-3C41-4E59-A6F2-90C3D5E1B702}
constexpr GUID kCameraClass = {0x1d0b7e8a, 0x3c41, 0x4e59, {0xa6, 0xf2, 0x90, 0xc3, 0xd5, 0xe1, 0xb7, 0x02}};
constexpr char kDialogClass[] = "#32770";
constexpr DWORD kWindowWaitMs = 20000;
// lensorctl runs as a child process: a cold Wine start takes seconds.
constexpr DWORD kLensorctlWaitMs = 90000;

constexpr char kPnpCamera[] = "Cameras Test Cam";
constexpr char kPlugInCamera[] = "Plug-in Cam";
constexpr char kMissingCamera[] = "Gone Cam";

bool WaitUntil(const std::function<bool()>& done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(20);
    }
    return true;
}

// A shown dialog of that title; one that holds the control `id`, when given.
// A dialog is found by its title as soon as it is made, before its controls
// and its WM_INITDIALOG; it is shown after them.
HWND WaitForDialog(const char* title, DWORD ms = kWindowWaitMs, int id = 0) {
    HWND found = nullptr;
    WaitUntil([&] {
        found = FindWindowA(kDialogClass, title);
        return found && IsWindowVisible(found) && (id == 0 || GetDlgItem(found, id));
    }, ms);
    return found;
}

std::string Text(HWND window) {
    std::string text(static_cast<size_t>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(SendMessageA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]))));
    return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A button pressed as the dialog manager presses it.
void Click(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void Key(HWND window, WPARAM key) {
    PostMessageA(window, WM_KEYDOWN, key, 1);
    PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

// Alt and a letter, as the keyboard sends it to the focused window.
void AltKey(HWND window, char letter) {
    PostMessageA(window, WM_SYSCHAR, static_cast<WPARAM>(letter), 0x20000001);
}

// The control that has the keyboard focus on `window`'s thread.
HWND FocusOf(HWND window) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    return info.hwndFocus;
}

int FocusedId(HWND window) { return GetDlgCtrlID(FocusOf(window)); }

bool WaitForFocus(HWND window, int id) {
    return WaitUntil([&] { return FocusedId(window) == id; }, kWindowWaitMs);
}

struct Row {
    std::string name;
    std::string state;
};

std::string ItemText(HWND list, int item, int column) {
    char text[512] = {};
    LVITEMA request = {};
    request.iSubItem = column;
    request.pszText = text;
    request.cchTextMax = sizeof(text);
    SendMessageA(list, LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&request));
    return text;
}

std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    const int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
        rows.push_back({ItemText(list, i, CAMERAS_COLUMN_NAME), ItemText(list, i, CAMERAS_COLUMN_STATE)});
    return rows;
}

// The state the list shows for `name`; empty when it has no such row.
std::string StateOf(HWND list, const std::string& name) {
    for (const Row& row : Rows(list))
        if (row.name == name) return row.state;
    return std::string();
}

bool WaitForState(HWND list, const std::string& name, const std::string& state) {
    return WaitUntil([&] { return StateOf(list, name) == state; }, kWindowWaitMs);
}

int IndexOf(HWND list, const std::string& name) {
    std::vector<Row> rows = Rows(list);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return static_cast<int>(i);
    return -1;
}

void Select(HWND list, int index) {
    LVITEMA state = {};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list, LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(&state));
}

std::string SelectedName(HWND list) {
    int index = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    return index < 0 ? std::string() : ItemText(list, index, CAMERAS_COLUMN_NAME);
}

// The applet loaded from `folder` as control.exe loads it; its window runs on
// a thread of its own, as CPL_DBLCLK runs it, until it is closed.
class Applet {
public:
    explicit Applet(const std::string& folder = ProgramFolder()) {
        module_ = LoadLibraryA((folder + "Cameras.cpl").c_str());
        REQUIRE_MESSAGE(module_ != nullptr, "Cameras.cpl does not load: " << GetLastError());
        entry_ = reinterpret_cast<APPLET_PROC>(reinterpret_cast<void*>(GetProcAddress(module_, "CPlApplet")));
        const bool exported = entry_ != nullptr;
        REQUIRE(exported);
        REQUIRE(entry_(nullptr, CPL_INIT, 0, 0) == TRUE);
    }
    ~Applet() {
        if (thread_) {
            if (HWND window = FindWindowA(kDialogClass, "Cameras")) PostMessageA(window, WM_CLOSE, 0, 0);
            WaitForSingleObject(thread_, 20000);
            CloseHandle(thread_);
        }
        entry_(nullptr, CPL_STOP, 0, 0);
        entry_(nullptr, CPL_EXIT, 0, 0);
        FreeLibrary(module_);
    }
    Applet(const Applet&) = delete;
    Applet& operator=(const Applet&) = delete;

    LONG Call(UINT message, LPARAM first = 0, LPARAM second = 0) { return entry_(nullptr, message, first, second); }
    HMODULE module() const { return module_; }

    // Double-clicks the applet's icon; returns its window once it is there.
    HWND Open() {
        thread_ = CreateThread(nullptr, 0, DoubleClick, this, 0, nullptr);
        REQUIRE(thread_ != nullptr);
        HWND window = WaitForDialog("Cameras");
        REQUIRE_MESSAGE(window != nullptr, "the Cameras window did not open");
        return window;
    }
    // Whether CPL_DBLCLK has returned within `ms`.
    bool Closed(DWORD ms) const { return thread_ && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI DoubleClick(void* self) {
        static_cast<Applet*>(self)->entry_(nullptr, CPL_DBLCLK, 0, 0);
        return 0;
    }

    HMODULE module_ = nullptr;
    APPLET_PROC entry_ = nullptr;
    HANDLE thread_ = nullptr;
};

std::string WriteInstallFile(const char* name, const std::string& text) {
    std::string path = ProgramFolder() + name;
    std::ofstream(path) << text;
    return path;
}

// An install file of the demo interface and the cameras named: the plug-in
// camera with the fixture plug-in, the others with none.
std::string CamerasFile(const char* fileName, const std::vector<std::string>& cameras) {
    std::string text = "[interface LensorDemoCapture]\nContextOffset = 260\nOpenCommand = 0x400\n";
    for (const std::string& camera : cameras) {
        text += "\n[device " + camera + "]\n";
        if (camera == kPlugInCamera) text += "PlugIn = qv_status_reporter.dll\n";
        text += "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    }
    return WriteInstallFile(fileName, text);
}

// The three cameras of the list: one whose presence Plug and Play answers,
// one whose plug-in reports a value of its own, one that is nowhere.
std::string ThreeCamerasFile() { return CamerasFile("cameras_cpl_three.ini", {kPnpCamera, kPlugInCamera, kMissingCamera}); }

// lensorctl run as another program would run it; its exit code.
DWORD Lensorctl(const std::string& arguments) {
    ChildOptions options;
    options.detached = true;
    const ChildRun run = RunChild(BesideCommand("lensorctl.exe", arguments), kLensorctlWaitMs, options);
    CHECK(run.ended);
    return run.ended ? run.exitCode : 1;
}

// What the fixture plug-in reports for a device.
void SetPlugInStatus(const std::string& device, DWORD status) {
    SetDword("Software\\QvLensorTest\\PlugInStatus", device.c_str(), status);
}

PnpDeviceDraft PnpCamera(DWORD status) {
    PnpDeviceDraft wanted;
    wanted.name = "QVCPL_CAMERA";
    wanted.setupClass = kCameraClass;
    wanted.hardwareIds = std::vector<std::string>{"QVCPL\\CAMERA"};
    wanted.description = kPnpCamera;
    wanted.configFlags = 0;
    wanted.status = status;
    return wanted;
}

// The manager's hidden window, sent the arrival or removal of a devnode,
// which every Windows family handles.
void DeviceChange(WPARAM event) {
    REQUIRE_MESSAGE(FindNotifier() != nullptr, "the applet runs no notification");
    const DEV_BROADCAST_DEVNODE header = DevnodeHeader(0);
    Broadcast(event, &header);
}

// Answers the open-file dialog that `title` names with `path`.
void ChooseFile(const char* title, const std::string& path) {
    HWND dialog = WaitForDialog(title);
    REQUIRE_MESSAGE(dialog != nullptr, "no file dialog \"" << title << "\"");
    // The file name box: edt1 in the old-style template, cmb13 in Explorer's.
    SetDlgItemTextA(dialog, 0x480, path.c_str());
    SetDlgItemTextA(dialog, 0x47C, path.c_str());
    Click(dialog, IDOK);
}

// Every label, button and column title of `dialog`, and every item of its
// list view, fits its place when drawn in its own font as the control draws
// it: buttons and column titles on one line, labels wrapped within their width.
void CheckNoTextCut(HWND dialog) {
    for (HWND control = GetWindow(dialog, GW_CHILD); control; control = GetWindow(control, GW_HWNDNEXT)) {
        char className[32] = {};
        GetClassNameA(control, className, sizeof(className));
        const std::string kind = className;
        if (kind != "Button" && kind != "Static") continue;
        const std::string text = Text(control);
        RECT place;
        GetClientRect(control, &place);
        HDC dc = GetDC(control);
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
        RECT needed = {0, 0, place.right, 0};
        const LONG style = GetWindowLongA(control, GWL_STYLE);
        UINT format = DT_CALCRECT | (kind == "Button" ? DT_SINGLELINE : DT_WORDBREAK);
        if (kind == "Static" && (style & SS_NOPREFIX)) format |= DT_NOPREFIX;
        DrawTextA(dc, text.c_str(), -1, &needed, format);
        SelectObject(dc, previous);
        ReleaseDC(control, dc);
        // A push button draws its text inside a frame of about 3 pixels a side.
        const LONG frame = kind == "Button" ? 6 : 0;
        CAPTURE(text);
        CHECK(needed.right + frame <= place.right);
        CHECK(needed.bottom <= place.bottom);
    }
    HWND list = GetDlgItem(dialog, IDC_LIST);
    if (!list) return;
    // A column shows its title and its items with a margin of about 6 pixels
    // a side, and the first column an icon before them.
    const int icon = GetSystemMetrics(SM_CXSMICON) + 4;
    const char* kTitles[] = {"Camera", "State"};
    for (int column : {CAMERAS_COLUMN_NAME, CAMERAS_COLUMN_STATE}) {
        const int width = static_cast<int>(SendMessageA(list, LVM_GETCOLUMNWIDTH, column, 0));
        auto textWidth = [&](const std::string& text) {
            return static_cast<int>(SendMessageA(list, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(text.c_str())));
        };
        CAPTURE(column);
        CHECK(textWidth(kTitles[column]) + 12 <= width);
        for (const Row& row : Rows(list)) {
            const std::string& text = column == CAMERAS_COLUMN_NAME ? row.name : row.state;
            CAPTURE(text);
            CHECK(textWidth(text) + 12 + (column == CAMERAS_COLUMN_NAME ? icon : 0) <= width);
        }
    }
}

// The result window of Check, Install from file and Remove: its summary and
// what lensorctl said, read, its text checked for cuts, and the window closed.
struct Outcome {
    std::string summary;
    std::string output;
};

Outcome ReadResult(const char* title) {
    HWND dialog = WaitForDialog(title, kLensorctlWaitMs, IDC_RESULT_SUMMARY);
    REQUIRE_MESSAGE(dialog != nullptr, "no result window \"" << title << "\"");
    Outcome result{Text(GetDlgItem(dialog, IDC_RESULT_SUMMARY)), Text(GetDlgItem(dialog, IDC_RESULT_OUTPUT))};
    CheckNoTextCut(dialog);
    Key(GetDlgItem(dialog, IDC_RESULT_OUTPUT), VK_ESCAPE);
    CHECK_MESSAGE(WaitUntil([&] { return !IsWindow(dialog); }, kWindowWaitMs), "Esc does not close " << title);
    return result;
}

void InstallThroughApplet(HWND window, const std::string& file) {
    Click(window, IDC_INSTALL);
    ChooseFile("Install cameras from an install file", file);
    Outcome installed = ReadResult("Install from file");
    INFO("lensorctl said: " << installed.output);
    CHECK(Contains(installed.summary, "are installed"));
}

}  // namespace

TEST_CASE("CPlApplet answers the Control Panel's inquiries") {
    Applet applet;
    CHECK(applet.Call(CPL_GETCOUNT) == 1);

    CPLINFO info = {};
    CHECK(applet.Call(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)) == 0);
    char name[64] = {}, description[256] = {};
    CHECK(LoadStringA(applet.module(), info.idName, name, sizeof(name)) > 0);
    CHECK(std::string(name) == "Cameras");
    CHECK(LoadStringA(applet.module(), info.idInfo, description, sizeof(description)) > 0);
    CHECK(LoadIconA(applet.module(), MAKEINTRESOURCEA(info.idIcon)) != nullptr);

    NEWCPLINFOA newInfo = {};
    CHECK(applet.Call(CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&newInfo)) == 0);
    CHECK(newInfo.dwSize == sizeof(newInfo));
    CHECK(newInfo.hIcon != nullptr);
    CHECK(std::string(newInfo.szName) == "Cameras");
    CHECK(std::string(newInfo.szInfo) == description);

    CHECK((GetProcAddress(applet.module(), "CamerasRunDll") != nullptr));
}

TEST_CASE("the list shows each camera's state in words and follows cameras as they arrive and leave") {
    DeleteDatabase();
    PnpGround ground;
    const std::string pnpId = ground.Add(PnpCamera(DN_DRIVER_LOADED));
    SetPlugInStatus(kPlugInCamera, 7);

    Applet applet;
    HWND window = applet.Open();
    HWND list = GetDlgItem(window, IDC_LIST);
    CHECK(Rows(list).empty());
    CHECK(Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "No camera is registered"));
    CheckNoTextCut(window);

    InstallThroughApplet(window, ThreeCamerasFile());
    struct Expected { const char* name; const char* state; };
    const Expected kStates[] = {
        {kPnpCamera, "Present"}, {kPlugInCamera, "Plug-in status 0x7"}, {kMissingCamera, "Absent"},
    };
    for (const Expected& e : kStates) {
        CAPTURE(e.name);
        CHECK(WaitForState(list, e.name, e.state));
    }
    CHECK(Rows(list).size() == 3);
    CHECK(Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "3 cameras, 1 present"));
    CheckNoTextCut(window);

    SUBCASE("the selected camera's details come from the database") {
        Select(list, IndexOf(list, kPlugInCamera));
        std::string details;
        CHECK(WaitUntil([&] { return Contains(details = Text(GetDlgItem(window, IDC_DETAILS)), kPlugInCamera); }, kWindowWaitMs));
        const char* kLines[] = {
            "Registered by name", "Status plug-in: ", "qv_status_reporter.dll", "Interface LensorDemoCapture",
            "DemoCamera.dll", "Entry point: DemoCameraEntryPoint", "Open command: 0x400",
        };
        for (const char* line : kLines) {
            CAPTURE(line);
            CHECK(Contains(details, line));
        }
        Select(list, IndexOf(list, kPnpCamera));
        CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_DETAILS)), "none (presence comes from Plug and Play)"); },
                        kWindowWaitMs));
    }

    SUBCASE("a Plug and Play camera that leaves and comes back is followed live, the selection kept") {
        Select(list, IndexOf(list, kPlugInCamera));
        ground.SetStatus(pnpId, 0);
        AnnounceDevice(DBT_DEVICEREMOVECOMPLETE, pnpId);
        CHECK(WaitForState(list, kPnpCamera, "Absent"));
        CHECK(SelectedName(list) == kPlugInCamera);
        ground.SetStatus(pnpId, DN_DRIVER_LOADED);
        DeviceChange(DBT_DEVICEARRIVAL);
        CHECK(WaitForState(list, kPnpCamera, "Present"));
        CHECK(SelectedName(list) == kPlugInCamera);
    }

    SUBCASE("F5 asks again, and the list still follows cameras afterwards") {
        SetPlugInStatus(kPlugInCamera, 9);
        Key(list, VK_F5);
        CHECK(WaitForState(list, kPlugInCamera, "Plug-in status 0x9"));
        ground.SetStatus(pnpId, 0);
        DeviceChange(DBT_DEVICEREMOVECOMPLETE);
        CHECK(WaitForState(list, kPnpCamera, "Absent"));
    }

    SUBCASE("Remove takes the cameras of an install file away, after asking") {
        Click(window, IDC_REMOVE);
        ChooseFile("Remove the cameras of an install file", ThreeCamerasFile());
        HWND question = WaitForDialog("Remove cameras");
        REQUIRE(question != nullptr);
        Click(question, IDYES);
        Outcome removed = ReadResult("Remove");
        INFO("lensorctl said: " << removed.output);
        CHECK(Contains(removed.summary, "are removed"));
        CHECK(WaitUntil([&] { return Rows(list).empty(); }, kWindowWaitMs));
        CHECK(Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "No camera is registered"));
        CHECK(!KeyExists(kRootPath));
    }

    SUBCASE("an install file that lensorctl cannot read is refused in words, and nothing changes") {
        Click(window, IDC_INSTALL);
        ChooseFile("Install cameras from an install file", WriteInstallFile("cameras_cpl_bad.ini", "[device Broken\n"));
        Outcome refused = ReadResult("Install from file");
        INFO("lensorctl said: " << refused.output);
        CHECK(Contains(refused.summary, "The install file cannot be used"));
        CHECK(!refused.output.empty());
        CHECK(Rows(list).size() == 3);
    }

    SUBCASE("another program deletes the database and makes it again") {
        CHECK(Lensorctl("uninstall \"" + ThreeCamerasFile() + "\"") == 0);
        REQUIRE(!KeyExists(kRootPath));
        BroadcastSomeChange();
        CHECK(WaitUntil([&] { return Rows(list).empty(); }, kWindowWaitMs));
        CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "No camera is registered"); },
                        kWindowWaitMs));
        // Nothing is notified without a database: the window finds it by itself.
        CHECK(Lensorctl("install \"" + ThreeCamerasFile() + "\"") == 0);
        CHECK(WaitForState(list, kPnpCamera, "Present"));
        CHECK(Rows(list).size() == 3);
        ground.SetStatus(pnpId, 0);
        AnnounceDevice(DBT_DEVICEREMOVECOMPLETE, pnpId);
        CHECK(WaitForState(list, kPnpCamera, "Absent"));
    }

    SUBCASE("the keyboard reaches every control: mnemonics, then Tab in the order shown") {
        const struct { char letter; int id; } kMnemonics[] = {{'d', IDC_DETAILS}, {'c', IDC_LIST}};
        for (const auto& m : kMnemonics) {
            CAPTURE(m.letter);
            AltKey(FocusOf(window) ? FocusOf(window) : window, m.letter);
            CHECK(WaitForFocus(window, m.id));
        }
        const int kTabOrder[] = {IDC_DETAILS, IDC_CHECK, IDC_INSTALL, IDC_REMOVE, IDC_REFRESH, IDOK, IDC_LIST};
        for (int id : kTabOrder) {
            CAPTURE(id);
            Key(FocusOf(window), VK_TAB);
            CHECK(WaitForFocus(window, id));
        }
        // Alt+H presses Check.
        AltKey(FocusOf(window), 'h');
        Outcome checked = ReadResult("Check");
        CHECK(Contains(checked.output, kPnpCamera));
    }

    SUBCASE("Esc closes the window and CPL_DBLCLK returns") {
        Key(list, VK_ESCAPE);
        CHECK(applet.Closed(kWindowWaitMs));
        CHECK(FindNotifier() == nullptr);
    }
    DeleteDatabase();
}

TEST_CASE("Check runs lensorctl doctor and shows what it found in words") {
    DeleteDatabase();
    PnpGround ground;
    ground.Add(PnpCamera(DN_DRIVER_LOADED));
    SetPlugInStatus(kPlugInCamera, 1);
    Applet applet;
    HWND window = applet.Open();
    InstallThroughApplet(window, CamerasFile("cameras_cpl_present.ini", {kPnpCamera, kPlugInCamera}));

    SUBCASE("every camera sound and present") {
        Click(window, IDC_CHECK);
        Outcome checked = ReadResult("Check");
        INFO("lensorctl said: " << checked.output);
        CHECK(Contains(checked.summary, "Every registered camera passed the checks"));
        CHECK(Contains(checked.output, kPnpCamera));
    }
    SUBCASE("a camera whose module is gone") {
        SetString(std::string(kRootPath) + "\\Devices\\" + kPnpCamera + "\\LensorDemoCapture", "ModuleName",
                  ProgramFolder() + "NoSuchCamera.dll");
        Click(window, IDC_CHECK);
        Outcome checked = ReadResult("Check");
        INFO("lensorctl said: " << checked.output);
        CHECK(Contains(checked.summary, "The checks found problems"));
        CHECK(Contains(checked.output, "NoSuchCamera.dll"));
    }
    DeleteDatabase();
}

TEST_CASE("without lensorctl.exe beside it, Check says so in words") {
    DeleteDatabase();
    const std::string alone = ProgramFolder() + "cameras_cpl_alone\\";
    CreateDirectoryA(alone.c_str(), nullptr);
    for (const char* file : {"Cameras.cpl", "QvLensor.dll"})
        REQUIRE(CopyFileA((ProgramFolder() + file).c_str(), (alone + file).c_str(), FALSE));
    {
        Applet applet(alone);
        HWND window = applet.Open();
        Click(window, IDC_CHECK);
        Outcome checked = ReadResult("Check");
        CHECK(Contains(checked.summary, "lensorctl.exe is not installed beside this applet"));
        CHECK(Contains(checked.summary, alone + "lensorctl.exe"));
    }
    for (const char* file : {"Cameras.cpl", "QvLensor.dll"}) DeleteFileA((alone + file).c_str());
    RemoveDirectoryA(alone.c_str());
}

// The runtime's installers put the applet into the system folder and
// lensorctl.exe into Program Files\QvLensor.
TEST_CASE("an applet without lensorctl.exe beside it runs the one in Program Files\\QvLensor") {
    DeleteDatabase();
    char programFiles[MAX_PATH] = "";
    DWORD size = sizeof(programFiles);
    REQUIRE(RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                         RRF_RT_REG_SZ, nullptr, programFiles, &size) == ERROR_SUCCESS);
    PlacedFiles placed;
    placed.Place(ProgramFolder() + "lensorctl.exe", std::string(programFiles) + "\\QvLensor\\lensorctl.exe");
    const std::string system = placed.NewFolder();
    for (const char* file : {"Cameras.cpl", "QvLensor.dll"}) placed.Place(ProgramFolder() + file, system + file);
    Applet applet(system);
    HWND window = applet.Open();
    Click(window, IDC_CHECK);
    Outcome checked = ReadResult("Check");
    INFO("lensorctl said: " << checked.output << "; the applet said: " << checked.summary);
    CHECK_FALSE(Contains(checked.summary, "is not installed"));
    CHECK(Contains(checked.output, "No database"));
}

TEST_CASE("rundll32 and control.exe run the applet on its own") {
    DeleteDatabase();
    const std::string applet = "\"" + ProgramFolder() + "Cameras.cpl\"";
    const std::string kCommands[] = {"rundll32.exe " + applet + ",CamerasRunDll", "control.exe " + applet};
    for (const std::string& command : kCommands) {
        CAPTURE(command);
        ChildProcess host(command);
        HWND window = WaitForDialog("Cameras");
        CHECK(window != nullptr);
        if (window) {
            CHECK(SendMessageA(GetDlgItem(window, IDC_LIST), LVM_GETITEMCOUNT, 0, 0) == 0);
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        CHECK(host.Finish(kWindowWaitMs).ended);
        CHECK(WaitUntil([] { return FindWindowA(kDialogClass, "Cameras") == nullptr; }, kWindowWaitMs));
    }
}
