// The Cameras applet as the Control Panel runs it: CPlApplet's inquiries, its
// window opened by CPL_DBLCLK on a thread of its own and driven from the
// test's thread as a user would (selection, F5, the buttons, the context menu,
// the standard file dialog), Plug and Play cameras of the test ground arriving
// and leaving, cameras installed and removed by another program, cameras whose
// software is broken, and the list view's items read back.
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
// The system's window class for dialogs, shared by the applet's window, the file dialogs and the
// questions it asks; the title tells them apart.
constexpr char kDialogClass[] = "#32770";
// An upper limit, not a delay: the waits poll and end as soon as their condition holds.
constexpr DWORD kWindowWaitMs = 20000;
// lensorctl runs as a child process: a cold Wine start takes seconds.
constexpr DWORD kLensorctlWaitMs = 90000;

constexpr char kPnpCamera[] = "Cameras Test Cam";
constexpr char kPlugInCamera[] = "Plug-in Cam";
constexpr char kMissingCamera[] = "Gone Cam";
constexpr char kMenuClass[] = "#32768";

// The list's images, in the order the window adds them.
enum StateImage { kImagePresent, kImageAbsent, kImageProblem };

// Tests the condition before the clock, so it runs at least once even when `ms` is 0. The unsigned
// subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 it gives 0x20, 32 ms.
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
    // WM_GETTEXT counts the NUL in the buffer size but not in its result, hence one byte more and
    // the trim afterwards: "Cameras" needs 8 bytes and returns 7.
    std::string text(static_cast<size_t>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(SendMessageA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]))));
    return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A button pressed as the dialog manager presses it.
void Click(HWND dialog, int id) {
    // Posted, not sent: a command that opens a modal dialog would hold SendMessage until that
    // dialog closed, and this thread is the one that has to drive it.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void Key(HWND window, WPARAM key) {
    // Posted so that the key passes through the window's message loop, where the dialog manager
    // turns Tab and Esc into navigation; a sent message would skip it. The low word is a repeat
    // count of 1, and the key-up sets the two top bits for "was down" and "is released".
    PostMessageA(window, WM_KEYDOWN, key, 1);
    PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

// Alt and a letter, as the keyboard sends it to the focused window.
void AltKey(HWND window, char letter) {
    // Bit 29 says that Alt is held, which makes the letter a mnemonic; the low word is the repeat
    // count.
    PostMessageA(window, WM_SYSCHAR, static_cast<WPARAM>(letter), 0x20000001);
}

// The control that has the keyboard focus on `window`'s thread.
HWND FocusOf(HWND window) {
    // GetFocus answers for the calling thread, while the applet's window belongs to another one,
    // so its thread is asked by id. If the call fails, the zeroed record gives a null focus.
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
    int image;
};

// The message carries a pointer to this function's buffer, so the list must belong to this
// process, as it does when Applet opens the window. Text beyond 511 characters is cut.
std::string ItemText(HWND list, int item, int column) {
    char text[512] = {};
    LVITEMA request = {};
    request.iSubItem = column;
    request.pszText = text;
    request.cchTextMax = sizeof(text);
    SendMessageA(list, LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&request));
    return text;
}

int ItemImage(HWND list, int item) {
    LVITEMA request = {};
    request.mask = LVIF_IMAGE;
    request.iItem = item;
    SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&request));
    return request.iImage;
}

std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    const int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
        rows.push_back({ItemText(list, i, CAMERAS_COLUMN_NAME), ItemText(list, i, CAMERAS_COLUMN_STATE), ItemImage(list, i)});
    return rows;
}

std::vector<std::string> Names(HWND list) {
    std::vector<std::string> names;
    for (const Row& row : Rows(list)) names.push_back(row.name);
    return names;
}

const Row* FindRow(const std::vector<Row>& rows, const std::string& name) {
    for (const Row& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// The state the list shows for `name`; empty when it has no such row.
std::string StateOf(HWND list, const std::string& name) {
    for (const Row& row : Rows(list))
        if (row.name == name) return row.state;
    return std::string();
}

bool WaitForState(HWND list, const std::string& name, const std::string& state, DWORD ms = kWindowWaitMs) {
    return WaitUntil([&] { return StateOf(list, name) == state; }, ms);
}

// doctor runs in the background, each camera's software in child processes.
bool WaitForChecked(HWND list, const std::string& name, const std::string& state) {
    return WaitForState(list, name, state, kLensorctlWaitMs);
}

int IndexOf(HWND list, const std::string& name) {
    std::vector<Row> rows = Rows(list);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return static_cast<int>(i);
    return -1;
}

// `index` must be an existing row: LVM_SETITEMSTATE takes -1, which IndexOf returns for an unknown
// name, as every item.
void Select(HWND list, int index) {
    LVITEMA state = {};
    // The mask names the bits to change and the state gives their new values; a bit missing from
    // the mask would be ignored.
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list, LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(&state));
}

std::string SelectedName(HWND list) {
    // Starting at -1 makes the search include item 0.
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
        // CPL_INIT has to come before every other message, and TRUE is the applet's consent to go
        // on.
        REQUIRE(entry_(nullptr, CPL_INIT, 0, 0) == TRUE);
    }
    ~Applet() {
        // The thread is still running code of the module while the window is open, so the window
        // is closed and the thread waited for before the module is stopped and freed. When a test
        // has already closed the window, none is found and the wait returns at once.
        if (thread_) {
            if (HWND window = FindWindowA(kDialogClass, "Cameras")) PostMessageA(window, WM_CLOSE, 0, 0);
            WaitForSingleObject(thread_, 20000);
            CloseHandle(thread_);
        }
        // The Control Panel's own order: CPL_STOP for the applet, CPL_EXIT last, and then the
        // library is freed.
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
        // Shown once it has made its controls and listed the cameras.
        CHECK(WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, kWindowWaitMs));
        return window;
    }
    // Whether CPL_DBLCLK has returned within `ms`.
    bool Closed(DWORD ms) const { return thread_ && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }

private:
    // `self` is the Applet, which must outlive the thread; the destructor's wait sees to that.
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
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // another program opens the file. An older file of that name is overwritten.
    std::ofstream(path) << text;
    return path;
}

// An install file of the demo interface and the cameras named: the plug-in
// camera with the fixture plug-in, the others with none.
std::string CamerasFile(const char* fileName, const std::vector<std::string>& cameras) {
    // The interface is written once, and each device's Module line refers to it by name. With the
    // Plug and Play camera alone the file holds this section, "[device Cameras Test Cam]" and its
    // Module line, and no PlugIn line.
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
    // A run that did not end has no exit code to trust, so it counts as 1 and a caller's
    // comparison with 0 fails as well.
    return run.ended ? run.exitCode : 1;
}

// What the fixture plug-in reports for a device.
void SetPlugInStatus(const std::string& device, DWORD status) {
    SetDword("Software\\QvLensorTest\\PlugInStatus", device.c_str(), status);
}

// `status` holds the devnode's status bits: DN_DRIVER_LOADED makes the camera present, 0 makes it
// absent.
PnpDeviceDraft PnpCamera(DWORD status) {
    PnpDeviceDraft wanted;
    wanted.name = "QVCPL_CAMERA";
    wanted.setupClass = kCameraClass;
    wanted.hardwareIds = std::vector<std::string>{"QVCPL\\CAMERA"};
    wanted.description = kPnpCamera;
    // Needed for a match: the library passes over a device whose config flags cannot be read or
    // tell of a failed installation. Readable hardware identifiers are needed for the same reason.
    wanted.configFlags = 0;
    wanted.status = status;
    return wanted;
}

// The manager's hidden window, sent the arrival or removal of a devnode,
// which every Windows family handles.
void DeviceChange(WPARAM event) {
    // Without the hidden window the broadcast would reach nobody, and the test would fail much
    // later in a wait for the list.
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
    // Setting the text of a control that the dialog does not have merely fails, so both ids are
    // tried without asking which template is in use.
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
        // Measured in the control's own font, since a fresh device context holds the system font.
        // The previous font goes back before the context is released.
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
        // DT_CALCRECT draws nothing and resizes this rectangle instead. The width given matters
        // for labels, which wrap at it and grow in height; for one-line text the right edge
        // becomes the text's width.
        RECT needed = {0, 0, place.right, 0};
        const LONG style = GetWindowLongA(control, GWL_STYLE);
        UINT format = DT_CALCRECT | (kind == "Button" ? DT_SINGLELINE : DT_WORDBREAK);
        // DrawText takes "&" as a mnemonic mark without width, but a label with SS_NOPREFIX shows
        // it, so it must be measured too.
        if (kind == "Static" && (style & SS_NOPREFIX)) format |= DT_NOPREFIX;
        DrawTextA(dc, text.c_str(), -1, &needed, format);
        SelectObject(dc, previous);
        ReleaseDC(control, dc);
        // A push button draws its text inside a frame of about 3 pixels a side.
        const LONG frame = kind == "Button" ? 6 : 0;
        CAPTURE(text);
        // A button 75 pixels wide may hold text of up to 69 pixels.
        CHECK(needed.right + frame <= place.right);
        CHECK(needed.bottom <= place.bottom);
    }
    HWND list = GetDlgItem(dialog, IDC_LIST);
    if (!list) return;
    // A column shows its title and its items with a margin of about 6 pixels
    // a side, and the first column an icon before them.
    const int icon = GetSystemMetrics(SM_CXSMICON) + 4;
    // Indexed by the column number, so the name column must be 0 and the state column 1.
    const char* kTitles[] = {"Camera", "State"};
    for (int column : {CAMERAS_COLUMN_NAME, CAMERAS_COLUMN_STATE}) {
        const int width = static_cast<int>(SendMessageA(list, LVM_GETCOLUMNWIDTH, column, 0));
        auto textWidth = [&](const std::string& text) {
            // The width comes back without any padding, which is why the comparisons below add 12
            // pixels for the margins.
            return static_cast<int>(SendMessageA(list, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(text.c_str())));
        };
        CAPTURE(column);
        CHECK(textWidth(kTitles[column]) + 12 <= width);
        for (const Row& row : Rows(list)) {
            const std::string& text = column == CAMERAS_COLUMN_NAME ? row.name : row.state;
            CAPTURE(text);
            // With small icons of 16 pixels, a name 80 pixels wide needs 80 + 12 + 20 = 112.
            CHECK(textWidth(text) + 12 + (column == CAMERAS_COLUMN_NAME ? icon : 0) <= width);
        }
    }
}

// The result window of Check, Install from file and Remove: its summary, its
// findings in words and what lensorctl said, read, its text checked for cuts.
// It has the keyboard when it opens: Esc, sent to the control with the focus,
// closes it.
struct Outcome {
    std::string summary;
    std::string output;
    std::string words;
};

// The dialog is in front and its thread's keyboard focus is on one of its
// controls, so that Enter and Esc reach it.
bool HasKeyboard(HWND dialog) {
    return GetForegroundWindow() == dialog && FocusOf(dialog) && GetParent(FocusOf(dialog)) == dialog;
}

// Whether the dialog came to the front. Under Wine this depends on the
// moment: Wine takes the activation from the windows of a process while a
// child process it started (the background doctor) is starting, and then
// ignores the applet's SetForegroundWindow; on a loaded machine that window
// is wide. Windows keeps the activation with the process in front. Said, not
// failed; the keyboard is checked whenever the dialog came to the front.
bool CameToFront(HWND dialog, const std::string& title) {
    const bool front = WaitUntil([&] { return GetForegroundWindow() == dialog; }, kWindowWaitMs);
    WARN_MESSAGE(front, "Wine did not bring " << title << " to the front");
    return front;
}

Outcome ReadResult(const std::string& title) {
    HWND dialog = WaitForDialog(title.c_str(), kLensorctlWaitMs, IDC_RESULT_SUMMARY);
    REQUIRE_MESSAGE(dialog != nullptr, "no result window \"" << title << "\"");
    Outcome result{Text(GetDlgItem(dialog, IDC_RESULT_SUMMARY)), Text(GetDlgItem(dialog, IDC_RESULT_OUTPUT)),
                   Text(GetDlgItem(dialog, IDC_RESULT_WORDS))};
    CheckNoTextCut(dialog);
    if (CameToFront(dialog, title))
        CHECK_MESSAGE(WaitUntil([&] { return HasKeyboard(dialog); }, kWindowWaitMs), title << " opened without the keyboard");
    Key(FocusOf(dialog) ? FocusOf(dialog) : dialog, VK_ESCAPE);
    CHECK_MESSAGE(WaitUntil([&] { return !IsWindow(dialog); }, kWindowWaitMs), "Esc does not close " << title);
    return result;
}

// Returns when the result window has closed, which says nothing yet about the list behind it:
// callers wait for the rows they expect.
void InstallThroughApplet(HWND window, const std::string& file) {
    Click(window, IDC_INSTALL);
    ChooseFile("Install cameras from an install file", file);
    Outcome installed = ReadResult("Install from file");
    INFO("lensorctl said: " << installed.output);
    CHECK(Contains(installed.summary, "are installed"));
}

// The text of the message box `title`, once it is there.
HWND WaitForMessageBox(const char* title, std::string* text) {
    HWND box = WaitForDialog(title, kWindowWaitMs, 0xFFFF);
    if (box) *text = Text(GetDlgItem(box, 0xFFFF));
    return box;
}

// The context menu that is open, its items' texts and whether each is
// enabled; null when none opens.
struct MenuItem {
    std::string text;
    bool enabled;
};

HWND WaitForMenu(std::vector<MenuItem>* items) {
    HWND menuWindow = nullptr;
    WaitUntil([&] { return (menuWindow = FindWindowA(kMenuClass, nullptr)) != nullptr && IsWindowVisible(menuWindow); },
              kWindowWaitMs);
    if (!menuWindow) return nullptr;
    HMENU menu = reinterpret_cast<HMENU>(SendMessageA(menuWindow, 0x01E1 /* MN_GETHMENU */, 0, 0));
    for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
        char text[128] = {};
        GetMenuStringA(menu, i, text, sizeof(text), MF_BYPOSITION);
        items->push_back({text, !(GetMenuState(menu, i, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED))});
    }
    return menuWindow;
}

// Opens the list's context menu from the keyboard (Shift+F10 or the menu
// key send WM_CONTEXTMENU with no position).
void OpenContextMenu(HWND window) {
    PostMessageA(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(GetDlgItem(window, IDC_LIST)), static_cast<LPARAM>(-1));
}

// The list's column titles clicked with the mouse.
void ClickColumn(HWND list, int column) {
    HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_FIRST + 31 /* LVM_GETHEADER */, 0, 0));
    REQUIRE(header != nullptr);
    RECT item = {};
    SendMessageA(header, HDM_GETITEMRECT, column, reinterpret_cast<LPARAM>(&item));
    const LPARAM at = MAKELPARAM((item.left + item.right) / 2, (item.top + item.bottom) / 2);
    PostMessageA(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(header, WM_LBUTTONUP, 0, at);
}

RECT Place(HWND window) {
    RECT place;
    GetWindowRect(window, &place);
    return place;
}

LONG Height(const RECT& rect) { return rect.bottom - rect.top; }
LONG Width(const RECT& rect) { return rect.right - rect.left; }

// The camera's whole name as the list's tip for it shows it; empty when the
// list gives none (the name is not cut).
std::string TipOf(HWND window, int item) {
    struct InfoTip {
        NMHDR header;
        DWORD flags;
        LPSTR text;
        int textMax;
        int item;
        int subItem;
        LPARAM lParam;
    };
    char text[512] = {};
    InfoTip tip = {};
    tip.header.hwndFrom = GetDlgItem(window, IDC_LIST);
    tip.header.idFrom = IDC_LIST;
    tip.header.code = LVN_FIRST - 57;  // LVN_GETINFOTIPA
    tip.text = text;
    tip.textMax = sizeof(text);
    tip.item = item;
    SendMessageA(window, WM_NOTIFY, IDC_LIST, reinterpret_cast<LPARAM>(&tip));
    return text;
}

// The window brought to the front, as a click on it brings it, once doctor is
// not running in the background: the windows it opens then open in front.
// (Wine takes the activation from every window of a process that has started
// a child process, and then ignores its SetForegroundWindow; Windows keeps it
// with the process in front.)
// False when Wine would not give it the activation.
bool Activate(HWND window) {
    CHECK(WaitUntil([&] { return !Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "Checking"); }, kLensorctlWaitMs));
    SetForegroundWindow(window);
    const bool front = WaitUntil([&] { return GetForegroundWindow() == window; }, kWindowWaitMs);
    WARN_MESSAGE(front, "Wine did not bring the Cameras window to the front");
    return front;
}

// Whether the applet's process holds a DLL of that file name.
bool Loaded(const char* file) { return GetModuleHandleA(file) != nullptr; }

}  // namespace

TEST_CASE("CPlApplet answers the Control Panel's inquiries") {
    Applet applet;
    CHECK(applet.Call(CPL_GETCOUNT) == 1);

    CPLINFO info = {};
    // This older inquiry answers with resource ids, so the texts and the icon are loaded from the
    // applet's module to prove that the ids exist.
    CHECK(applet.Call(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)) == 0);
    char name[64] = {}, description[256] = {};
    CHECK(LoadStringA(applet.module(), info.idName, name, sizeof(name)) > 0);
    CHECK(std::string(name) == "Cameras");
    CHECK(LoadStringA(applet.module(), info.idInfo, description, sizeof(description)) > 0);
    CHECK(LoadIconA(applet.module(), MAKEINTRESOURCEA(info.idIcon)) != nullptr);

    NEWCPLINFOA newInfo = {};
    CHECK(applet.Call(CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&newInfo)) == 0);
    // The structure was passed in zeroed, so a correct size shows that the applet filled it in.
    CHECK(newInfo.dwSize == sizeof(newInfo));
    CHECK(newInfo.hIcon != nullptr);
    CHECK(std::string(newInfo.szName) == "Cameras");
    // Both inquiries must describe the applet in the same words.
    CHECK(std::string(newInfo.szInfo) == description);

    CHECK((GetProcAddress(applet.module(), "CamerasRunDll") != nullptr));
}

TEST_CASE("the icons of the three states differ in shape, not only in colour") {
    Applet applet;
    std::vector<std::vector<BYTE>> masks;
    for (int id : {IDI_CAMERA, IDI_CAMERA_ABSENT, IDI_CAMERA_PROBLEM}) {
        CAPTURE(id);
        HICON icon = static_cast<HICON>(LoadImageA(applet.module(), MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, 0));
        REQUIRE(icon != nullptr);
        ICONINFO info = {};
        REQUIRE(GetIconInfo(icon, &info));
        // The mask is the icon's outline: what is drawn and what is not.
        std::vector<BYTE> bits(16 * 16 / 8 * 4);
        bits.resize(static_cast<size_t>(GetBitmapBits(info.hbmMask, static_cast<LONG>(bits.size()), bits.data())));
        masks.push_back(bits);
        DeleteObject(info.hbmMask);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        DestroyIcon(icon);
    }
    CHECK(masks[kImagePresent] != masks[kImageAbsent]);
    CHECK(masks[kImagePresent] != masks[kImageProblem]);
    CHECK(masks[kImageAbsent] != masks[kImageProblem]);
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
    CheckNoTextCut(window);

    InstallThroughApplet(window, ThreeCamerasFile());
    // Plug and Play answers at once; the plug-in, asked by doctor in a child
    // process, answers 7, which is not "present".
    struct Expected { const char* name; const char* state; int image; };
    const Expected kStates[] = {
        {kPnpCamera, "Present", kImagePresent}, {kPlugInCamera, "Absent", kImageAbsent}, {kMissingCamera, "Absent", kImageAbsent},
    };
    for (const Expected& e : kStates) {
        CAPTURE(e.name);
        CHECK(WaitForChecked(list, e.name, e.state));
        const std::vector<Row> rows = Rows(list);
        const Row* row = FindRow(rows, e.name);
        REQUIRE(row != nullptr);
        CHECK(row->image == e.image);
    }
    CHECK(Rows(list).size() == 3);
    CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "3 cameras: 1 present, 2 absent."); },
                    kLensorctlWaitMs));
    CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "The list follows cameras as they arrive and leave"); },
                    kLensorctlWaitMs));
    // The whole row is selected, and a cut name has its tip.
    CHECK((SendMessageA(list, LVM_FIRST + 55 /* LVM_GETEXTENDEDLISTVIEWSTYLE */, 0, 0) & 0x20 /* full row */) != 0);
    CheckNoTextCut(window);
    for (const char* plugIn : {"qv_status_reporter.dll", "DemoCamera.dll"}) {
        CAPTURE(plugIn);
        CHECK(!Loaded(plugIn));
    }

    SUBCASE("the selected camera's details say in words where it stands and what drives it") {
        Select(list, IndexOf(list, kPlugInCamera));
        std::string details;
        CHECK(WaitUntil([&] { return Contains(details = Text(GetDlgItem(window, IDC_DETAILS)), "qv_status_reporter.dll"); },
                        kWindowWaitMs));
        const char* kLines[] = {
            "This camera is not connected, or it is switched off.", "Installed by its setup program.",
            "Whether it is there, ", "qv_status_reporter.dll tells.", "Driven by ", "DemoCamera.dll, which is there.",
        };
        for (const char* line : kLines) {
            CAPTURE(line);
            CHECK(Contains(details, line));
        }
        // The codes are for the Properties window, not the details.
        for (const char* code : {"0x", "Entry point", "Open command", "Interface LensorDemoCapture"}) {
            CAPTURE(code);
            CHECK(!Contains(details, code));
        }
        Select(list, IndexOf(list, kPnpCamera));
        CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_DETAILS)), "Plug and Play tells"); }, kWindowWaitMs));
        CHECK(Contains(Text(GetDlgItem(window, IDC_DETAILS)), "This camera is connected and can be used."));
    }

    SUBCASE("Properties, from Alt+Enter, a double-click and the button, give the words and the codes for support") {
        Select(list, IndexOf(list, kPlugInCamera));
        const std::string title = std::string(kPlugInCamera) + " Properties";
        const std::function<void()> kWays[] = {
            [&] { Click(window, IDC_PROPERTIES); },
            [&] { PostMessageA(list, WM_SYSKEYDOWN, VK_RETURN, 0x20000001); },
            [&] {
                RECT item = {LVIR_LABEL, 0, 0, 0};
                SendMessageA(list, LVM_GETITEMRECT, IndexOf(list, kPlugInCamera), reinterpret_cast<LPARAM>(&item));
                const LPARAM at = MAKELPARAM(item.left + 4, (item.top + item.bottom) / 2);
                PostMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
                PostMessageA(list, WM_LBUTTONUP, 0, at);
                PostMessageA(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
                PostMessageA(list, WM_LBUTTONUP, 0, at);
            },
        };
        for (const auto& open : kWays) {
            const bool front = Activate(window);
            open();
            HWND properties = WaitForDialog(title.c_str(), kWindowWaitMs, IDC_PROP_ADVANCED);
            REQUIRE_MESSAGE(properties != nullptr, "no window \"" << title << "\"");
            const std::string general = Text(GetDlgItem(properties, IDC_PROP_GENERAL));
            const std::string advanced = Text(GetDlgItem(properties, IDC_PROP_ADVANCED));
            INFO("general: " << general << "\nadvanced: " << advanced);
            CHECK(Contains(general, "Installed by its setup program."));
            const char* kCodes[] = {
                "Install flags: 0x3", "Status plug-in: ", "qv_status_reporter.dll", "Interface LensorDemoCapture",
                "DemoCamera.dll", "Module type: 0x100", "Entry point: DemoCameraEntryPoint", "Open command: 0x400",
            };
            for (const char* code : kCodes) {
                CAPTURE(code);
                CHECK(Contains(advanced, code));
            }
            CheckNoTextCut(properties);
            // It takes the keyboard from a window in front.
            if (front && CameToFront(properties, "Properties"))
                CHECK(WaitUntil([&] { return HasKeyboard(properties); }, kWindowWaitMs));
            PostMessageA(properties, WM_COMMAND, IDCANCEL, 0);
            CHECK(WaitUntil([&] { return !IsWindow(properties); }, kWindowWaitMs));
        }
    }

    SUBCASE("a camera installed and one removed by another program come and go by themselves, the selection kept") {
        Select(list, IndexOf(list, kPlugInCamera));
        CHECK(Lensorctl("install \"" + CamerasFile("cameras_cpl_late.ini", {"Late Cam"}) + "\"") == 0);
        CHECK(WaitUntil([&] { return IndexOf(list, "Late Cam") >= 0; }, kWindowWaitMs));
        CHECK(SelectedName(list) == kPlugInCamera);
        CHECK(Lensorctl("remove \"" + std::string(kMissingCamera) + "\" --yes") == 0);
        CHECK(WaitUntil([&] { return IndexOf(list, kMissingCamera) < 0; }, kWindowWaitMs));
        CHECK(SelectedName(list) == kPlugInCamera);
        CHECK(WaitUntil([&] { return Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "3 cameras"); }, kWindowWaitMs));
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
        SetPlugInStatus(kPlugInCamera, 1);
        Key(list, VK_F5);
        CHECK(WaitForChecked(list, kPlugInCamera, "Present"));
        ground.SetStatus(pnpId, 0);
        DeviceChange(DBT_DEVICEREMOVECOMPLETE);
        CHECK(WaitForState(list, kPnpCamera, "Absent"));
    }

    SUBCASE("a click on a column's title sorts by it; the State column puts problems first") {
        SetString(std::string(kRootPath) + "\\Devices\\" + kMissingCamera + "\\LensorDemoCapture", "ModuleName",
                  ProgramFolder() + "NoSuchCamera.dll");
        CHECK(WaitUntil([&] { return Contains(StateOf(list, kMissingCamera), "Problem"); }, kLensorctlWaitMs));
        using Order = std::vector<std::string>;
        CHECK(Names(list) == Order{kPnpCamera, kMissingCamera, kPlugInCamera});
        ClickColumn(list, CAMERAS_COLUMN_NAME);
        CHECK(WaitUntil([&] { return Names(list) == Order{kPlugInCamera, kMissingCamera, kPnpCamera}; }, kWindowWaitMs));
        ClickColumn(list, CAMERAS_COLUMN_STATE);
        CHECK(WaitUntil([&] { return Names(list) == Order{kMissingCamera, kPlugInCamera, kPnpCamera}; }, kWindowWaitMs));
        ClickColumn(list, CAMERAS_COLUMN_STATE);
        CHECK(WaitUntil([&] { return Names(list) == Order{kPnpCamera, kPlugInCamera, kMissingCamera}; }, kWindowWaitMs));
        // The order stays through a refresh.
        Key(list, VK_F5);
        Sleep(500);
        CHECK(Names(list) == Order{kPnpCamera, kPlugInCamera, kMissingCamera});
    }

    SUBCASE("the context menu: its items, Properties, Check this camera, Refresh") {
        Select(list, IndexOf(list, kPnpCamera));
        Activate(window);
        OpenContextMenu(window);
        std::vector<MenuItem> items;
        HWND menu = WaitForMenu(&items);
        REQUIRE_MESSAGE(menu != nullptr, "no context menu");
        const char* kItems[] = {"&Properties\tAlt+Enter", "&Check this camera", "&Remove this camera...\tDel", "",
                                "R&efresh\tF5"};
        REQUIRE(items.size() == 5);
        for (size_t i = 0; i < items.size(); ++i) {
            CAPTURE(i);
            CHECK(items[i].text == kItems[i]);
            CHECK((items[i].enabled || items[i].text.empty()));
        }
        // Its letters choose.
        PostMessageA(menu, WM_CHAR, 'p', 1);
        PostMessageA(menu, WM_KEYDOWN, 'P', 1);
        const std::string title = std::string(kPnpCamera) + " Properties";
        HWND properties = WaitForDialog(title.c_str(), kWindowWaitMs, IDC_PROP_ADVANCED);
        REQUIRE_MESSAGE(properties != nullptr, "Properties from the menu did not open");
        Key(FocusOf(properties) ? FocusOf(properties) : properties, VK_ESCAPE);
        CHECK(WaitUntil([&] { return !IsWindow(properties); }, kWindowWaitMs));

        OpenContextMenu(window);
        items.clear();
        menu = WaitForMenu(&items);
        REQUIRE(menu != nullptr);
        PostMessageA(menu, WM_KEYDOWN, 'C', 1);
        Outcome checked = ReadResult(std::string("Check ") + kPnpCamera);
        INFO("words: " << checked.words << "\nlensorctl said: " << checked.output);
        CHECK(Contains(checked.summary, std::string(kPnpCamera) + " passed the checks"));
        CHECK(Contains(checked.words, kPnpCamera));
        CHECK(!Contains(checked.words, kPlugInCamera));
        CHECK(Contains(checked.output, kPnpCamera));
        CHECK(!Contains(checked.output, kPlugInCamera));

        SetPlugInStatus(kPlugInCamera, 1);
        OpenContextMenu(window);
        items.clear();
        menu = WaitForMenu(&items);
        REQUIRE(menu != nullptr);
        PostMessageA(menu, WM_KEYDOWN, 'E', 1);
        CHECK(WaitForChecked(list, kPlugInCamera, "Present"));
    }

    SUBCASE("Remove this camera, from Delete and from the menu, asks with the camera's name and removes only it") {
        Select(list, IndexOf(list, kMissingCamera));
        Key(list, VK_DELETE);
        std::string question;
        HWND box = WaitForMessageBox("Remove camera", &question);
        REQUIRE_MESSAGE(box != nullptr, "Delete asked nothing");
        CHECK(Contains(question, std::string("\"") + kMissingCamera + "\""));
        Click(box, IDNO);
        CHECK(WaitUntil([&] { return !IsWindow(box); }, kWindowWaitMs));
        CHECK(KeyExists(std::string(kRootPath) + "\\Devices\\" + kMissingCamera));

        Key(list, VK_DELETE);
        box = WaitForMessageBox("Remove camera", &question);
        REQUIRE(box != nullptr);
        Click(box, IDYES);
        CHECK(WaitUntil([&] { return IndexOf(list, kMissingCamera) < 0; }, kLensorctlWaitMs));
        CHECK(!KeyExists(std::string(kRootPath) + "\\Devices\\" + kMissingCamera));
        CHECK(Rows(list).size() == 2);

        Select(list, IndexOf(list, kPlugInCamera));
        OpenContextMenu(window);
        std::vector<MenuItem> items;
        HWND menu = WaitForMenu(&items);
        REQUIRE(menu != nullptr);
        PostMessageA(menu, WM_KEYDOWN, 'R', 1);
        box = WaitForMessageBox("Remove camera", &question);
        REQUIRE(box != nullptr);
        CHECK(Contains(question, std::string("\"") + kPlugInCamera + "\""));
        Click(box, IDYES);
        CHECK(WaitUntil([&] { return Names(list) == std::vector<std::string>{kPnpCamera}; }, kLensorctlWaitMs));
    }

    SUBCASE("the window grows, and the list with it; maximised, it fills the screen") {
        const RECT before = Place(window), listBefore = Place(list);
        SetWindowPos(window, nullptr, 0, 0, Width(before) + 200, Height(before) + 300, SWP_NOMOVE | SWP_NOZORDER);
        CHECK(WaitUntil([&] { return Height(Place(list)) >= Height(listBefore) + 300; }, kWindowWaitMs));
        CHECK(Width(Place(list)) == Width(listBefore) + 200);
        // The details, the summary and the buttons keep their sizes, at the bottom.
        RECT client;
        GetClientRect(window, &client);
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
        for (int id : {IDC_CHECK, IDOK}) {
            CAPTURE(id);
            const RECT button = Place(GetDlgItem(window, id));
            CHECK(button.bottom < client.bottom);
            CHECK(button.bottom > client.bottom - 30);
        }
        CHECK(Place(GetDlgItem(window, IDOK)).right > client.right - 30);
        CHECK(Place(GetDlgItem(window, IDC_DETAILS)).top > Place(list).bottom);
        CheckNoTextCut(window);
        CHECK((GetWindowLongA(window, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX)) == (WS_THICKFRAME | WS_MAXIMIZEBOX));
        ShowWindow(window, SW_MAXIMIZE);
        CHECK(WaitUntil([&] { return IsZoomed(window) && Height(Place(list)) > Height(listBefore) + 100; }, kWindowWaitMs));
        ShowWindow(window, SW_RESTORE);
        // Never smaller than it opens: what the window asks of the frame.
        MINMAXINFO limits = {};
        SendMessageA(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        CHECK(limits.ptMinTrackSize.x == Width(before));
        CHECK(limits.ptMinTrackSize.y == Height(before));
    }

    SUBCASE("a name cut short shows whole in its tip") {
        const std::string longName(120, 'W');
        CHECK(Lensorctl("install \"" + CamerasFile("cameras_cpl_long.ini", {longName}) + "\"") == 0);
        CHECK(WaitUntil([&] { return IndexOf(list, longName) >= 0; }, kWindowWaitMs));
        CHECK(TipOf(window, IndexOf(list, longName)) == longName);
        CHECK(TipOf(window, IndexOf(list, kPnpCamera)).empty());
    }

    SUBCASE("Remove takes the cameras of an install file away, after asking; the empty list says so") {
        Click(window, IDC_REMOVE);
        ChooseFile("Remove the cameras of an install file", ThreeCamerasFile());
        HWND question = WaitForDialog("Remove cameras");
        REQUIRE(question != nullptr);
        Click(question, IDYES);
        Outcome removed = ReadResult("Remove");
        INFO("lensorctl said: " << removed.output);
        CHECK(Contains(removed.summary, "are removed"));
        CHECK(WaitUntil([&] { return Rows(list).empty(); }, kWindowWaitMs));
        HWND empty = GetDlgItem(list, IDC_LIST_EMPTY);
        CHECK(IsWindowVisible(empty));
        CHECK(Contains(Text(empty), "No camera is registered on this computer"));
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
        // Nothing but the registry tells the window: no device changes, no F5.
        struct Deletion {
            const char* how;
            std::function<void()> run;
        };
        const Deletion kDeletions[] = {
            // The last interface removed takes the database with it, below
            // the maker's key.
            {"lensorctl uninstall", [] { CHECK(Lensorctl("uninstall \"" + ThreeCamerasFile() + "\"") == 0); }},
            // The maker's key itself, deleted whole as an uninstaller may:
            // Wine does not tell the watcher of a deleted key, Windows does.
            {"the maker's key deleted", [] { DeleteDatabase(); }},
        };
        for (const Deletion& deletion : kDeletions) {
            CAPTURE(deletion.how);
            REQUIRE(Rows(list).size() == 3);
            deletion.run();
            REQUIRE(!KeyExists(kRootPath));
            CHECK(WaitUntil([&] { return Rows(list).empty(); }, kWindowWaitMs));
            CHECK(WaitUntil([&] { return IsWindowVisible(GetDlgItem(list, IDC_LIST_EMPTY)) != FALSE; }, kWindowWaitMs));
            CHECK(Lensorctl("install \"" + ThreeCamerasFile() + "\"") == 0);
            CHECK(WaitForState(list, kPnpCamera, "Present"));
            CHECK(WaitUntil([&] { return Rows(list).size() == 3; }, kWindowWaitMs));
            CHECK(!IsWindowVisible(GetDlgItem(list, IDC_LIST_EMPTY)));
            // Notification runs again, as the window says: Plug and Play
            // answers the state above with or without it.
            const auto following = [&] { return Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "as they arrive and leave"); };
            CHECK_MESSAGE(WaitUntil(following, kLensorctlWaitMs), Text(GetDlgItem(window, IDC_SUMMARY)));
        }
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
        const int kTabOrder[] = {IDC_DETAILS, IDC_CHECK, IDC_PROPERTIES, IDC_INSTALL, IDC_REMOVE, IDC_REFRESH, IDOK, IDC_LIST};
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

TEST_CASE("a camera whose software is missing, faults or hangs shows Problem, with what to do, and the window goes on") {
    DeleteDatabase();
    PnpGround ground;
    ground.Add(PnpCamera(DN_DRIVER_LOADED));
    // A module that was there at installation and is deleted afterwards.
    const std::string doomed = ProgramFolder() + "cameras_cpl_doomed.dll";
    REQUIRE(CopyFileA((ProgramFolder() + "DemoCamera.dll").c_str(), doomed.c_str(), FALSE));
    std::string text = "[interface LensorDemoCapture]\nContextOffset = 260\nOpenCommand = 0x400\n";
    text += std::string("\n[device ") + kPnpCamera + "]\nModule = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    text += "\n[device Deleted Cam]\nModule = LensorDemoCapture, cameras_cpl_doomed.dll, DemoCameraEntryPoint\n";
    text += "\n[device Faulting Cam]\nPlugIn = qv_doctor_faulting_caps.dll\n"
            "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    text += "\n[device Hanging Cam]\nPlugIn = qv_doctor_hanging_caps.dll\n"
            "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    // A module, and a plug-in, that are there but import a DLL that is not.
    text += "\n[device Needy Cam]\nModule = LensorDemoCapture, qv_doctor_needs_absent.dll, DoctorModuleEntryPoint\n";
    text += "\n[device Needy Status Cam]\nPlugIn = qv_doctor_needs_absent.dll\n"
            "Module = LensorDemoCapture, DemoCamera.dll, DemoCameraEntryPoint\n";
    const std::string file = WriteInstallFile("cameras_cpl_broken.ini", text);
    CHECK(Lensorctl("install \"" + file + "\"") == 0);
    REQUIRE(DeleteFileA(doomed.c_str()));

    Applet applet;
    HWND window = applet.Open();
    HWND list = GetDlgItem(window, IDC_LIST);
    // The list is there at once, while doctor works in the background.
    CHECK(Rows(list).size() == 6);
    struct Expected { const char* name; const char* state; const char* todo; };
    const Expected kStates[] = {
        {kPnpCamera, "Present", ""},
        {"Deleted Cam", "Problem: its camera software is missing", "Reinstall the camera's software"},
        {"Faulting Cam", "Problem: its status program crashes", "Reinstall the camera's software"},
        {"Hanging Cam", "Problem: its status program does not respond", "Reinstall the camera's software"},
        {"Needy Cam", "Problem: a file its camera software needs is missing",
         "Reinstall the camera's software, which should bring QvAbsentDependency.dll with it"},
        {"Needy Status Cam", "Problem: a file its status program needs is missing",
         "Reinstall the camera's software, which should bring QvAbsentDependency.dll with it"},
    };
    for (const Expected& e : kStates) {
        CAPTURE(e.name);
        CHECK(WaitForChecked(list, e.name, e.state));
        const std::vector<Row> rows = Rows(list);
        const Row* row = FindRow(rows, e.name);
        REQUIRE(row != nullptr);
        CHECK(row->image == (e.todo[0] ? kImageProblem : kImagePresent));
        if (!e.todo[0]) continue;
        Select(list, IndexOf(list, e.name));
        std::string details;
        CHECK(WaitUntil([&] { return Contains(details = Text(GetDlgItem(window, IDC_DETAILS)), "What to do: "); },
                        kWindowWaitMs));
        INFO("details: " << details);
        CHECK(Contains(details, "This camera cannot be used"));
        CHECK(Contains(details, "What is wrong: "));
        CHECK(Contains(details, e.todo));
    }
    CHECK(Contains(Text(GetDlgItem(window, IDC_SUMMARY)), "6 cameras: 1 present, 0 absent, 5 with a problem."));
    // Nothing of the cameras' own was loaded into the window's process.
    for (const char* dll : {"qv_doctor_faulting_caps.dll", "qv_doctor_hanging_caps.dll", "qv_doctor_needs_absent.dll",
                            "DemoCamera.dll"}) {
        CAPTURE(dll);
        CHECK(!Loaded(dll));
    }

    SUBCASE("Check answers per camera and names those with problems; what lensorctl said is behind Show details") {
        Click(window, IDC_CHECK);
        HWND dialog = WaitForDialog("Check", kLensorctlWaitMs, IDC_RESULT_SUMMARY);
        REQUIRE(dialog != nullptr);
        HWND words = GetDlgItem(dialog, IDC_RESULT_WORDS), output = GetDlgItem(dialog, IDC_RESULT_OUTPUT);
        // A modal window is shown once its queue is idle.
        CHECK(WaitUntil([&] { return IsWindowVisible(words) != FALSE; }, kWindowWaitMs));
        CHECK(!IsWindowVisible(output));
        Click(dialog, IDC_RESULT_SHOW);
        CHECK(WaitUntil([&] { return IsWindowVisible(output) && !IsWindowVisible(words); }, kWindowWaitMs));
        CHECK(Text(GetDlgItem(dialog, IDC_RESULT_SHOW)) == "Hide &details");
        // lensorctl's columns stay as they are: no wrapping, a font of fixed
        // pitch as tall as the window's own.
        CHECK((GetWindowLongA(output, GWL_STYLE) & ES_AUTOHSCROLL) != 0);
        HFONT font = reinterpret_cast<HFONT>(SendMessageA(output, WM_GETFONT, 0, 0));
        HFONT own = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
        LOGFONTA fixed = {}, dialogFont = {};
        REQUIRE(GetObjectA(font, sizeof(fixed), &fixed) > 0);
        REQUIRE(GetObjectA(own, sizeof(dialogFont), &dialogFont) > 0);
        CHECK((fixed.lfPitchAndFamily & 3) == FIXED_PITCH);
        CHECK(fixed.lfHeight == dialogFont.lfHeight);
        Click(dialog, IDC_RESULT_SHOW);
        CHECK(WaitUntil([&] { return IsWindowVisible(words) && !IsWindowVisible(output); }, kWindowWaitMs));

        Outcome checked = ReadResult("Check");
        INFO("words: " << checked.words << "\nlensorctl said: " << checked.output);
        CHECK(Contains(checked.summary, "Deleted Cam, Faulting Cam, Hanging Cam, Needy Cam and Needy Status Cam have problems"));
        CHECK(!Contains(checked.summary, "problem(s)"));
        const char* kLines[] = {
            "Deleted Cam: its camera software is missing.", "Faulting Cam: its status program crashes.",
            "Hanging Cam: its status program does not respond.", "Cameras Test Cam: no problem found.",
            "Needy Cam: a file its camera software needs is missing.", "QvAbsentDependency.dll",
            "Needy Status Cam: a file its status program needs is missing.",
        };
        for (const char* line : kLines) {
            CAPTURE(line);
            CHECK(Contains(checked.words, line));
        }
        CHECK(Contains(checked.words, "cameras_cpl_doomed.dll"));
        CHECK(Contains(checked.output, "cameras_cpl_doomed.dll"));
    }

    SUBCASE("the State column brings the cameras with problems to the top") {
        ClickColumn(list, CAMERAS_COLUMN_STATE);
        using Order = std::vector<std::string>;
        CHECK(WaitUntil([&] { return Names(list) == Order{"Deleted Cam", "Faulting Cam", "Hanging Cam", "Needy Cam", "Needy Status Cam", kPnpCamera}; },
                        kWindowWaitMs));
    }

    SUBCASE("the module put back, F5 shows the camera sound again") {
        REQUIRE(CopyFileA((ProgramFolder() + "DemoCamera.dll").c_str(), doomed.c_str(), FALSE));
        Key(list, VK_F5);
        CHECK(WaitForChecked(list, "Deleted Cam", "Absent"));
    }
    DeleteFileA(doomed.c_str());
    DeleteDatabase();
}

TEST_CASE("on a machine without cameras the list says so, and Check and Remove have nothing to act on") {
    DeleteDatabase();
    Applet applet;
    HWND window = applet.Open();
    HWND list = GetDlgItem(window, IDC_LIST);
    HWND empty = GetDlgItem(list, IDC_LIST_EMPTY);
    REQUIRE(empty != nullptr);
    CHECK(WaitUntil([&] { return IsWindowVisible(empty) != FALSE; }, kWindowWaitMs));
    CHECK(Contains(Text(empty), "No camera is registered on this computer."));
    CHECK(Rows(list).empty());
    for (int id : {IDC_CHECK, IDC_REMOVE, IDC_PROPERTIES, IDC_DETAILS}) {
        CAPTURE(id);
        CHECK(!IsWindowEnabled(GetDlgItem(window, id)));
    }
    for (int id : {IDC_INSTALL, IDC_REFRESH, IDOK}) {
        CAPTURE(id);
        CHECK(IsWindowEnabled(GetDlgItem(window, id)));
    }
    // An empty, greyed box shows no scroll bar.
    CHECK((GetWindowLongA(GetDlgItem(window, IDC_DETAILS), GWL_STYLE) & WS_VSCROLL) == 0);
    CheckNoTextCut(window);
    // The menu offers only what there is to do.
    OpenContextMenu(window);
    std::vector<MenuItem> items;
    HWND menu = WaitForMenu(&items);
    REQUIRE(menu != nullptr);
    REQUIRE(items.size() == 5);
    CHECK(!items[0].enabled);
    CHECK(!items[1].enabled);
    CHECK(!items[2].enabled);
    CHECK(items[4].enabled);
    PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 1);
    CHECK(WaitUntil([&] { return FindWindowA(kMenuClass, nullptr) == nullptr || !IsWindowVisible(FindWindowA(kMenuClass, nullptr)); },
                    kWindowWaitMs));
    // A camera installed meanwhile ends it.
    CHECK(Lensorctl("install \"" + CamerasFile("cameras_cpl_first.ini", {kMissingCamera}) + "\"") == 0);
    CHECK(WaitForState(list, kMissingCamera, "Absent"));
    CHECK(!IsWindowVisible(empty));
    CHECK(IsWindowEnabled(GetDlgItem(window, IDC_CHECK)));
    CHECK(IsWindowEnabled(GetDlgItem(window, IDC_REMOVE)));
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
        CHECK(Contains(checked.summary, "Every camera passed the checks"));
        CHECK(Contains(checked.words, std::string(kPnpCamera) + ": no problem found."));
        CHECK(Contains(checked.words, std::string(kPlugInCamera) + ": no problem found."));
        CHECK(Contains(checked.output, kPnpCamera));
    }
    SUBCASE("a camera whose module is gone") {
        SetString(std::string(kRootPath) + "\\Devices\\" + kPnpCamera + "\\LensorDemoCapture", "ModuleName",
                  ProgramFolder() + "NoSuchCamera.dll");
        Click(window, IDC_CHECK);
        Outcome checked = ReadResult("Check");
        INFO("lensorctl said: " << checked.output);
        CHECK(Contains(checked.summary, std::string(kPnpCamera) + " has a problem"));
        CHECK(Contains(checked.words, std::string(kPnpCamera) + ": its camera software is missing."));
        CHECK(Contains(checked.words, "NoSuchCamera.dll"));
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
    CHECK(Lensorctl("install \"" + CamerasFile("cameras_cpl_alone.ini", {kMissingCamera}) + "\"") == 0);
    {
        Applet applet(alone);
        HWND window = applet.Open();
        CHECK(WaitUntil([&] { return IsWindowEnabled(GetDlgItem(window, IDC_CHECK)) != FALSE; }, kWindowWaitMs));
        Click(window, IDC_CHECK);
        Outcome checked = ReadResult("Check");
        CHECK(Contains(checked.summary, "lensorctl.exe is not installed beside this applet"));
        CHECK(Contains(checked.summary, alone + "lensorctl.exe"));
    }
    for (const char* file : {"Cameras.cpl", "QvLensor.dll"}) DeleteFileA((alone + file).c_str());
    RemoveDirectoryA(alone.c_str());
    DeleteDatabase();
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
    // Quoted because the program folder's path may contain spaces.
    const std::string applet = "\"" + ProgramFolder() + "Cameras.cpl\"";
    const std::string kCommands[] = {"rundll32.exe " + applet + ",CamerasRunDll", "control.exe " + applet};
    for (const std::string& command : kCommands) {
        CAPTURE(command);
        ChildProcess host(command);
        HWND window = WaitForDialog("Cameras");
        CHECK(window != nullptr);
        if (window) {
            // This window belongs to another process, so the count is asked and no text: a message
            // that carries a pointer to this process's buffer would not work there.
            CHECK(SendMessageA(GetDlgItem(window, IDC_LIST), LVM_GETITEMCOUNT, 0, 0) == 0);
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        CHECK(host.Finish(kWindowWaitMs).ended);
        // The title is the same in both rounds, so the next one could otherwise find this closing
        // window instead of its own.
        CHECK(WaitUntil([] { return FindWindowA(kDialogClass, "Cameras") == nullptr; }, kWindowWaitMs));
    }
}
