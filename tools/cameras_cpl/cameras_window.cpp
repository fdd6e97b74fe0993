/*
 * Shows the registered cameras in a modeless dialog and runs its message loop until the window
 * closes. Refresh reads the cameras through the manager into `cameras_`, and Fill sorts them into
 * the list view; the state, summary and details are worked out from `cameras_` together with
 * `report_`, the last verdicts of doctor. Device notifications, database changes and the end of a
 * doctor run come in as messages to Proc. Doctor runs one at a time, so a request made during a
 * run is remembered and started by DoctorDone. Installing and removing go through lensorctl, with
 * the manager disconnected before the child runs and connected afresh by Refresh afterwards.
 */
#include "cameras_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QvLensor.h"
#include "cameras_cpl/camera_details.h"
#include "cameras_cpl/camera_manager.h"
#include "cameras_cpl/cameras_ids.h"
#include "cameras_cpl/database_watch.h"
#include "cameras_cpl/doctor_report.h"
#include "cameras_cpl/doctor_runner.h"
#include "cameras_cpl/lensorctl_run.h"
#include "cameras_cpl/result_windows.h"
#include "internal/tool_support.h"

namespace {

// One minute, for the install, uninstall and remove commands. Doctor does not use it: its runs go
// through DoctorRunner.
constexpr DWORD kLensorctlTimeoutMs = 60000;

// Posted by the database watch, and by the background doctor when it ends.
constexpr UINT kDatabaseChanged = WM_APP + 1;
constexpr UINT kDoctorDone = WM_APP + 2;
// Each module and plug-in is given this long in the background check; Check
// itself gives doctor's own default.
constexpr char kBackgroundArguments[] = "--timeout 3";

// What a doctor run was for.
enum DoctorTag : DWORD { kTagBackground, kTagCheckAll, kTagCheckOne };

// The list view's extended styles and its tip for a cut name (comctl32 4.70
// and 4.71); an older comctl32 ignores the style and never asks for a tip.
constexpr UINT kSetExtendedStyle = LVM_FIRST + 54;
constexpr DWORD kFullRowSelect = 0x20;
constexpr DWORD kInfoTip = 0x400;
constexpr UINT kGetInfoTip = LVN_FIRST - 57;
// The list view passes a pointer to its own tip structure, so the order and types of these fields
// must match the one that comctl32 declares. `text` points to a buffer of `textMax` characters
// that the handler writes into.
struct InfoTipRequest {
    NMHDR header;
    DWORD flags;
    LPSTR text;
    int textMax;
    int item;
    int subItem;
    LPARAM lParam;
};

// The values are positions in `images_`, so they must keep the order in which Initialise adds the
// icons: kImageProblem is 2, the third icon added.
enum StateImage { kImagePresent, kImageAbsent, kImageProblem };

// The folder that holds this applet, with its trailing backslash: the
// library and lensorctl.exe are installed beside it.
std::string FolderOf(HINSTANCE instance) {
    char path[MAX_PATH] = {};
    // The length is 0 on failure, which gives an empty path, no separator and so an empty folder.
    DWORD length = GetModuleFileNameA(instance, path, MAX_PATH);
    std::string folder(path, length);
    size_t slash = folder.find_last_of("\\/");
    // For "C:\Cam\applet.cpl" the last separator is at 6, and the first 7 characters, "C:\Cam\",
    // are returned. File names can then be appended directly.
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// The size must be set before the call, since Windows uses it to tell which structure it was
// given. A failed call counts as not NT, and RightsProblem then gives no reason about rights.
bool IsNt() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Whether this user may add keys below HKLM\Software, as installing does.
bool MayWriteMachineSoftware() {
    // Opening the key with the right to create subkeys makes the system check the right without
    // creating anything.
    RegKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_CREATE_SUB_KEY, key.out()) == ERROR_SUCCESS;
}

// Zero takes the plural: 0 gives "0 cameras", 1 gives "1 camera".
std::string Count(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Names joined as a person lists them: "A", "A and B", "A, B and C".
std::string NameList(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of each name but the first. With three names, i = 1 gets ",
        // " and i = 2 gets " and ", because 2 + 1 equals the size.
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// The lines of doctor's words about one camera: its name's line and the
// indented lines under it.
std::string CameraLines(const std::string& output, const std::string& name) {
    std::string lines;
    bool inside = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find("\r\n", start);
        // A last line without CR LF runs to the end of the text; `start` then becomes size + 2 and
        // the loop ends.
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        // A line that does not begin with a space is a heading and decides whether the lines after
        // it are kept. The whole line must equal the name, whatever the case. Empty lines and
        // indented lines leave the decision as it was.
        if (!line.empty() && line[0] != ' ') inside = lstrcmpiA(line.c_str(), name.c_str()) == 0;
        if (inside) lines += line + "\r\n";
        start = end + 2;
    }
    // When no heading matched, the whole output is returned, so that the result window still has
    // something to show.
    return lines.empty() ? output : lines;
}

// The controls' places, laid out again at each size of the window, in
// dialog units of the window's font as its template gives them.
struct Layout {
    static constexpr int kMargin = 7;
    static constexpr int kListTop = 18;
    static constexpr int kButtonHeight = 14;
    static constexpr int kDetailsHeight = 58;
    static constexpr int kCloseWidth = 54;
};

// The dialog and the list view each hold a plain pointer to this object, so it must outlive both;
// Run sees to that by destroying a window that is still there before it returns. The state is
// changed from the thread that runs the message loop.
class CamerasWindow {
public:
    // Members are initialised in the order of their declaration, not of this list: `folder_` must
    // stay declared before `manager_` and `doctor_`, which are built from it.
    explicit CamerasWindow(HINSTANCE instance)
        : instance_(instance), folder_(FolderOf(instance)), manager_(folder_ + "QvLensor.dll"), doctor_(instance, folder_) {}

    void Run(HWND owner) {
        // WM_INITDIALOG is handled before this call returns, so Initialise has already set
        // `window_`, connected the manager and filled the list by then.
        window_ = CreateDialogParamA(instance_, MAKEINTRESOURCEA(IDD_CAMERAS), owner, Proc, reinterpret_cast<LPARAM>(this));
        if (!window_) return;
        ShowWindow(window_, SW_SHOWNORMAL);
        SetForegroundWindow(window_);
        MSG message;
        // The loop ends through `done_`, which Close and WM_DESTROY set. Nothing in this class
        // posts WM_QUIT, so closing the window does not end a message loop of the caller. A quit
        // message or an error from GetMessageA ends the loop too.
        while (!done_ && GetMessageA(&message, nullptr, 0, 0) > 0) {
            if (Key(message)) continue;
            if (IsDialogMessageA(window_, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        // Close has already destroyed the window; this is for a loop that ended by a quit message
        // or an error while the window was still there.
        if (IsWindow(window_)) DestroyWindow(window_);
    }

private:
    // `status` has a meaning only when `byPlugIn` is false; List leaves it 0 for a camera with a
    // plug-in. It is also 0 when the manager did not answer for the camera.
    struct Camera {
        std::string name;
        DWORD status;
        bool byPlugIn;
    };

    // A camera with a plug-in that doctor has not answered for is being
    // checked while doctor runs, and counts as absent once it has not.
    Standing StandingOfCamera(const Camera& camera) const {
        const Standing standing = StandingOf(camera.status, camera.byPlugIn, FindVerdict(report_, camera.name));
        // A waiting Check counts as a running one. DoctorDone calls Fill after the background run
        // has ended and before the waiting Check starts, and a camera without a verdict should say
        // there that it is being checked, not that it is absent.
        return standing == Standing::kChecking && !doctor_.running() && !pendingCheck_ ? Standing::kAbsent : standing;
    }

    // The window's own keys, before the dialog manager sees them: F5,
    // Alt+Enter for Properties and Delete in the list for Remove this camera.
    bool Key(const MSG& message) {
        // The loop receives the messages of every window of this thread; keys pressed in a window
        // outside this one are left to it.
        if (message.hwnd != window_ && !IsChild(window_, message.hwnd)) return false;
        if (message.message == WM_KEYDOWN && message.wParam == VK_F5) {
            Refresh(true, true);
            return true;
        }
        // With Alt held down, Enter arrives as WM_SYSKEYDOWN and not as WM_KEYDOWN.
        if (message.message == WM_SYSKEYDOWN && message.wParam == VK_RETURN) {
            ShowProperties();
            return true;
        }
        // A key message goes to the control with the focus, so Delete pressed in the details box
        // or on a button does not start a removal.
        if (message.message == WM_KEYDOWN && message.wParam == VK_DELETE && message.hwnd == list_) {
            RemoveSelectedCamera();
            return true;
        }
        return false;
    }

    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        // CreateDialogParamA hands over the object's pointer with WM_INITDIALOG. Messages that
        // Windows sends to the dialog before that find no pointer and are left to the default
        // handling by the test below.
        if (message == WM_INITDIALOG) SetWindowLongA(dialog, DWL_USER, static_cast<LONG>(lParam));
        auto* self = reinterpret_cast<CamerasWindow*>(GetWindowLongA(dialog, DWL_USER));
        if (!self) return FALSE;
        switch (message) {
        case WM_INITDIALOG:
            self->window_ = dialog;
            self->Initialise();
            return TRUE;
        case NOTIFY_MESSAGE:
            // A camera arrived or left, or another device changed: no camera
            // is watched by name, so the list itself says which, and doctor
            // asks the plug-ins again.
            self->Refresh(false, true);
            return TRUE;
        case kDatabaseChanged: {
            // A burst of changes (an installation writes many values) is
            // read once: the ones that wait behind this one go with it.
            MSG later;
            while (PeekMessageA(&later, dialog, kDatabaseChanged, kDatabaseChanged, PM_REMOVE)) {}
            self->DatabaseChanged();
            return TRUE;
        }
        case kDoctorDone:
            self->DoctorDone();
            return TRUE;
        case WM_NOTIFY:
            return self->Notify(reinterpret_cast<NMHDR*>(lParam));
        case WM_CONTEXTMENU:
            if (reinterpret_cast<HWND>(wParam) == self->list_) self->ContextMenu(lParam);
            return TRUE;
        case WM_SIZE:
            // A minimised window has no client area to lay out; the controls keep their places
            // until it is restored.
            if (wParam != SIZE_MINIMIZED) self->Lay(LOWORD(lParam), HIWORD(lParam));
            return TRUE;
        case WM_GETMINMAXINFO:
            // The smallest size is the size the template gave the window, measured in Initialise;
            // until then it is 0 by 0 and sets no limit.
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = self->smallest_;
            return TRUE;
        case WM_COMMAND:
            // The notification code in the high word is not looked at. An id in Command's switch
            // must therefore belong to a button or a menu item: an edit box or a list with such an
            // id would run the command on each of its notifications.
            self->Command(LOWORD(wParam));
            return TRUE;
        case WM_CLOSE:
            self->Close();
            return TRUE;
        case WM_DESTROY:
            // `done_` is set here as well as in Close, since the window can also be destroyed from
            // elsewhere, for instance together with its owner. The watch, doctor and the manager
            // all know this window's handle, so they are stopped before it is gone.
            self->done_ = true;
            self->watch_.Stop();
            self->doctor_.Detach();
            self->manager_.Disconnect();
            if (self->images_) ImageList_Destroy(self->images_);
            self->images_ = nullptr;
            return FALSE;
        default:
            return FALSE;
        }
    }

    void Initialise() {
        HICON icon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_CAMERA));
        SendMessageA(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        RECT frame;
        GetWindowRect(window_, &frame);
        smallest_ = {frame.right - frame.left, frame.bottom - frame.top};
        list_ = GetDlgItem(window_, IDC_LIST);
        SendMessageA(list_, kSetExtendedStyle, kFullRowSelect | kInfoTip, kFullRowSelect | kInfoTip);
        images_ = ImageList_Create(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), ILC_COLOR | ILC_MASK, 3, 0);
        // The order of the ids gives the order of StateImage. The image list copies the picture of
        // each icon, so the icon itself can be destroyed at once.
        for (int id : {IDI_CAMERA, IDI_CAMERA_ABSENT, IDI_CAMERA_PROBLEM}) {
            HICON small = static_cast<HICON>(LoadImageA(instance_, MAKEINTRESOURCEA(id), IMAGE_ICON,
                                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
            ImageList_AddIcon(images_, small);
            DestroyIcon(small);
        }
        ListView_SetImageList(list_, images_, LVSIL_SMALL);
        AddColumn(CAMERAS_COLUMN_NAME, "Camera");
        AddColumn(CAMERAS_COLUMN_STATE, "State");
        CreateEmptyLine();
        RECT client;
        GetClientRect(window_, &client);
        // A WM_SIZE that came earlier did nothing, because Lay returns until both `list_` and
        // `empty_` exist. This call does the first layout.
        Lay(client.right, client.bottom);
        // The manager is connected before the first Refresh, which would otherwise connect it
        // itself on finding it not loaded. From here on notifications can be posted to the window,
        // so the list and its columns must be ready.
        manager_.Connect(window_);
        watch_.Start(window_, kDatabaseChanged);
        Refresh(false, true);
    }

    void AddColumn(int index, const char* title) {
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<char*>(title);
        // A width for the moment: Initialise calls Lay, whose FitColumns sets both columns from
        // the size of the list.
        column.cx = 100;
        column.iSubItem = index;
        ListView_InsertColumn(list_, index, &column);
    }

    // The list's own line for a machine without cameras: a static child of
    // the list view, below its column titles, drawn on the list's colour.
    void CreateEmptyLine() {
        // At this point the column titles are the child to be found, as the static is made only
        // below. Without titles the rectangle stays zero and so does the height.
        HWND header = GetWindow(list_, GW_CHILD);
        RECT titles = {};
        if (header) GetWindowRect(header, &titles);
        headerHeight_ = titles.bottom - titles.top;
        empty_ = CreateWindowExA(0, "STATIC", "No camera is registered on this computer. Install one from its install file, "
                                              "or run the setup program that came with it.",
                                 WS_CHILD | SS_CENTER | SS_NOPREFIX, 0, 0, 10, 10, list_,
                                 reinterpret_cast<HMENU>(IDC_LIST_EMPTY), instance_, nullptr);
        // The static is not part of the template, so it does not get the dialog's font by itself.
        SendMessageA(empty_, WM_SETFONT, SendMessageA(window_, WM_GETFONT, 0, 0), FALSE);
        // A static control asks its parent for its colours, and its parent here is the list view,
        // not the dialog. That is why the list view's procedure is replaced. ListProc finds this
        // object through GWL_USERDATA, so the two calls belong together.
        listProc_ = reinterpret_cast<WNDPROC>(SetWindowLongA(list_, GWL_WNDPROC, reinterpret_cast<LONG>(ListProc)));
        SetWindowLongA(list_, GWL_USERDATA, reinterpret_cast<LONG>(this));
    }

    static LRESULT CALLBACK ListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<CamerasWindow*>(GetWindowLongA(list, GWL_USERDATA));
        // The brush returned is a system brush, which belongs to Windows and is not to be deleted.
        // All messages other than this one go on to the list view's former procedure.
        if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == self->empty_) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        return CallWindowProcA(self->listProc_, list, message, wParam, lParam);
    }

    // Dialog units of the window's font in pixels.
    RECT Units(int left, int top, int right, int bottom) const {
        RECT rect = {left, top, right, bottom};
        // MapDialogRect answers only for a dialog box, so `window_` must have been created from a
        // template.
        MapDialogRect(window_, &rect);
        return rect;
    }

    void Place(int id, int x, int y, int width, int height) {
        // Nothing is repainted at each move; Lay invalidates the whole window once, after all
        // controls have their places.
        MoveWindow(GetDlgItem(window_, id), x, y, width, height, FALSE);
    }

    // The list takes what the other controls leave; the buttons keep their
    // places from the left, Close its place on the right.
    void Lay(int width, int height) {
        // WM_SIZE can arrive before Initialise has made the controls.
        if (!list_ || !empty_) return;
        // These are four separate lengths in one RECT, put together so that one call converts them
        // to pixels: `left` is the margin, `top` the list's top edge, `right` the height of a
        // button and `bottom` the height of the details box.
        const RECT unit = Units(Layout::kMargin, Layout::kListTop, Layout::kButtonHeight, Layout::kDetailsHeight);
        const RECT line = Units(8, 11, 13, 4);  // a label's height, a label's and a line's pitch, a gap
        const int margin = unit.left;
        const int inner = width - 2 * margin;
        // The layout is worked out from the bottom up, and the list gets what remains. With a
        // height of 300, a margin of 10 and buttons 21 high, the buttons start at 269; a details
        // box 90 high then starts at 269 - 10 - 90 = 169.
        const int buttonTop = height - margin - unit.right;
        for (int id : {IDC_CHECK, IDC_PROPERTIES, IDC_INSTALL, IDC_REMOVE, IDC_REFRESH, IDOK}) {
            HWND button = GetDlgItem(window_, id);
            RECT place;
            GetWindowRect(button, &place);
            // GetWindowRect gives screen coordinates while MoveWindow takes coordinates in the
            // parent. The two points converted are the corners of the rectangle.
            MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&place), 2);
            const int buttonWidth = place.right - place.left;
            // A button's present place is read back at each layout, so the template alone decides
            // the horizontal places; only IDOK is moved to follow the right edge.
            const int x = id == IDOK ? width - margin - buttonWidth : place.left;
            Place(id, x, buttonTop, buttonWidth, unit.right);
        }
        const int detailsTop = buttonTop - margin - unit.bottom;
        Place(IDC_DETAILS, margin, detailsTop, inner, unit.bottom);
        Place(IDC_DETAILS_LABEL, margin, detailsTop - line.top, inner, line.left);
        const int summaryTop = detailsTop - line.top - line.right;
        Place(IDC_SUMMARY, margin, summaryTop, inner, line.left);
        Place(IDC_LIST_LABEL, margin, margin, inner, line.left);
        const int listBottom = summaryTop - line.bottom;
        // When the controls below leave no room, the list gets a height of 0 and not a negative
        // one.
        Place(IDC_LIST, margin, unit.top, inner, listBottom > unit.top ? listBottom - unit.top : 0);
        FitColumns();
        RECT client;
        GetClientRect(list_, &client);
        // The coordinates are those of the list view, the parent of this line, so the line starts
        // below the column titles. It is three labels high, to let its text wrap.
        MoveWindow(empty_, margin, headerHeight_ + margin, client.right - 2 * margin > 0 ? client.right - 2 * margin : 0,
                   3 * line.left, TRUE);
        InvalidateRect(window_, nullptr, TRUE);
    }

    int TextWidth(const std::string& text) const {
        // This is the width of the bare text without the space a column puts around it, which is
        // why FitColumns adds 16 and the tip subtracts it.
        return static_cast<int>(SendMessageA(list_, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(text.c_str())));
    }

    // State as wide as its widest text, at least two fifths of the list; the
    // name the rest. A name cut short shows whole in its tip.
    void FitColumns() {
        RECT client;
        GetClientRect(list_, &client);
        // The width of a vertical scroll bar is kept free even while none is shown, so that the
        // columns still fit when more cameras bring one.
        const int width = client.right - client.left - GetSystemMetrics(SM_CXVSCROLL);
        int state = TextWidth("State") + 16;
        for (const Camera& camera : cameras_) {
            const int needed = TextWidth(StandingText(StandingOfCamera(camera), FindVerdict(report_, camera.name))) + 16;
            if (needed > state) state = needed;
        }
        // The upper bound comes last and keeps at least a third of the width for the names. With a
        // width of 300, State lies between 120 and 200: a text that needs 90 gets 120, one that
        // needs 250 gets 200. The name column does not go below 40, even in a very narrow list.
        if (state < width * 2 / 5) state = width * 2 / 5;
        if (state > width * 2 / 3) state = width * 2 / 3;
        ListView_SetColumnWidth(list_, CAMERAS_COLUMN_STATE, state);
        ListView_SetColumnWidth(list_, CAMERAS_COLUMN_NAME, width - state > 40 ? width - state : 40);
    }

    BOOL Notify(NMHDR* header) {
        if (header->idFrom != IDC_LIST) return FALSE;
        switch (header->code) {
        case LVN_ITEMCHANGED: {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
            // The exclusive or leaves the bits that changed, so a move of the focus alone does not
            // read the camera's record again. Moving the selection can bring two such changes, one
            // for the item left and one for the item entered.
            if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED)) ShowDetails();
            return TRUE;
        }
        case LVN_COLUMNCLICK: {
            const int column = reinterpret_cast<const NMLISTVIEW*>(header)->iSubItem;
            // A second click on the same column turns the order round; another column starts
            // ascending, which for State puts the problems first.
            ascending_ = column == sortColumn_ ? !ascending_ : true;
            sortColumn_ = column;
            Fill();
            return TRUE;
        }
        case NM_DBLCLK:
            ShowProperties();
            return TRUE;
        case kGetInfoTip: {
            auto* request = reinterpret_cast<InfoTipRequest*>(header);
            if (request->textMax <= 0 || !request->text) return TRUE;
            // An empty text means no tip, which is the answer for a name that fits and for an item
            // without a camera.
            request->text[0] = '\0';
            const Camera* camera = CameraAt(request->item);
            if (!camera) return TRUE;
            // The icon and the padding take their part of the column: in a column 180 wide with a
            // 16 pixel icon, 148 remain, and a name 160 wide gets a tip. The copy is cut to the
            // list view's buffer, terminating null included.
            const int room = ListView_GetColumnWidth(list_, CAMERAS_COLUMN_NAME) - GetSystemMetrics(SM_CXSMICON) - 16;
            if (TextWidth(camera->name) > room) lstrcpynA(request->text, camera->name.c_str(), request->textMax);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    // The list again, the selection kept by name. `reload` takes a fresh
    // library first: the database may have come or gone since the last one.
    // `recheck` runs doctor again in the background.
    void Refresh(bool reload, bool recheck) {
        // A library that could not be loaded before is tried again at each refresh, even when no
        // reload was asked for.
        if (reload || !manager_.loaded()) manager_.Connect(window_);
        // The name must be read before `cameras_` is replaced: the items still on the screen hold
        // indexes into the old list, and afterwards they could lead to another camera.
        const std::string selected = SelectedName();
        std::vector<CameraRow> rows;
        listed_ = manager_.List(&rows);
        // One more try with a fresh library. After a reload it would be pointless, since the
        // library has just been loaded; if the second try fails too, ShowSummary tells the
        // manager's problem.
        if (!listed_ && !reload) {
            // The database went, or was made again, under the library's keys.
            manager_.Connect(window_);
            listed_ = manager_.List(&rows);
        }
        cameras_.clear();
        for (const CameraRow& row : rows) cameras_.push_back({row.name, row.status, row.byPlugIn});
        Fill(selected);
        if (recheck) Recheck();
    }

    // A change of the database: a fresh library when the database came or
    // went, and doctor again, since a registration may have changed.
    void DatabaseChanged() {
        const bool exists = CameraManager::DatabaseExists();
        // Notification runs only when the manager could be opened, so it stands for whether the
        // library saw a database. A database that came (true, false) or went (false, true) gives a
        // fresh library. Where notification could not be started although the database exists, the
        // connection is tried again at each change.
        Refresh(exists != manager_.notifying(), true);
    }

    // The pointer leads into `cameras_` and is valid only until Refresh fills it again; it must
    // not be kept across anything that can run a refresh, such as a message box. An item's lParam
    // holds the camera's index, since its row depends on the sorting.
    const Camera* CameraAt(int item) const {
        if (item < 0) return nullptr;
        LVITEMA request = {};
        request.mask = LVIF_PARAM;
        request.iItem = item;
        if (!ListView_GetItem(list_, &request)) return nullptr;
        const size_t index = static_cast<size_t>(request.lParam);
        return index < cameras_.size() ? &cameras_[index] : nullptr;
    }

    const Camera* Selected() const { return CameraAt(ListView_GetNextItem(list_, -1, LVNI_SELECTED)); }

    std::string SelectedName() const {
        const Camera* camera = Selected();
        return camera ? camera->name : std::string();
    }

    bool Before(size_t a, size_t b) const {
        const Camera& first = cameras_[a];
        const Camera& second = cameras_[b];
        int order = 0;
        // Problems first, in the order of Standing.
        if (sortColumn_ == CAMERAS_COLUMN_STATE)
            order = static_cast<int>(StandingOfCamera(first)) - static_cast<int>(StandingOfCamera(second));
        // Cameras that stand alike are ordered by name. In the descending order the names turn
        // round as well.
        if (order == 0) order = lstrcmpiA(first.name.c_str(), second.name.c_str());
        // Equal cameras give false both ways round, as std::sort requires of its comparison. For
        // the State column, a problem (0) against an absent camera (1) gives -1, so the problem
        // comes first when ascending.
        return ascending_ ? order < 0 : order > 0;
    }

    // The list view from `cameras_`, in the order chosen, the selection and
    // the focus kept by name (the list view's items index the `cameras_`
    // they were made from: a new list takes the name read before).
    void Fill() { Fill(SelectedName()); }
    void Fill(const std::string& selected) {
        const bool listHadFocus = GetFocus() == list_;
        std::vector<size_t> order(cameras_.size());
        // Indexes are sorted, not the cameras, so `cameras_` keeps its order and each item can
        // carry its camera's index.
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return Before(a, b); });
        // Painting is held back while the list is emptied and filled again; it must be switched on
        // again below, or the list would stay as it was on the screen.
        SendMessageA(list_, WM_SETREDRAW, FALSE, 0);
        ListView_DeleteAllItems(list_);
        // When the camera selected before is gone, the first row is taken; with no cameras,
        // nothing is.
        int select = cameras_.empty() ? -1 : 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const Camera& camera = cameras_[order[i]];
            const CameraVerdict* verdict = FindVerdict(report_, camera.name);
            const Standing standing = StandingOfCamera(camera);
            std::string state = StandingText(standing, verdict);
            LVITEMA item = {};
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            item.pszText = const_cast<char*>(camera.name.c_str());
            item.iImage = standing == Standing::kProblem ? kImageProblem : standing == Standing::kPresent ? kImagePresent : kImageAbsent;
            item.lParam = static_cast<LPARAM>(order[i]);
            const int at = ListView_InsertItem(list_, &item);
            ListView_SetItemText(list_, at, CAMERAS_COLUMN_STATE, const_cast<char*>(state.c_str()));
            if (camera.name == selected) select = at;
        }
        if (select >= 0) {
            ListView_SetItemState(list_, select, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            ListView_EnsureVisible(list_, select, FALSE);
        }
        FitColumns();
        SendMessageA(list_, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list_, nullptr, TRUE);
        // The line stands only for a database that was read and holds no camera. When listing
        // failed, the summary gives the reason instead.
        ShowWindow(empty_, listed_ && cameras_.empty() ? SW_SHOWNA : SW_HIDE);
        if (listHadFocus) SetFocus(list_);
        EnableCommands();
        ShowSummary();
        // Selecting an item already brings the details through Notify, but an empty list brings no
        // such message, and its details box has to be cleared here.
        ShowDetails();
    }

    void EnableCommands() {
        const bool any = !cameras_.empty();
        // The Check button stays grey from the press until the answer, also while the check waits
        // for a background run. IDC_REMOVE works from an install file and not from the selection,
        // so it only needs some camera to be there.
        EnableWindow(GetDlgItem(window_, IDC_CHECK), any && !checking_);
        EnableWindow(GetDlgItem(window_, IDC_REMOVE), any);
        EnableWindow(GetDlgItem(window_, IDC_PROPERTIES), any);
    }

    void ShowSummary() {
        std::string text;
        if (!listed_) {
            text = manager_.problem();
        } else if (!cameras_.empty()) {
            // A camera still being checked is in the total but in none of the other counts. Three
            // cameras, one present, one absent and one unanswered, give "3 cameras: 1 present, 1
            // absent."
            size_t present = 0, absent = 0;
            std::vector<std::string> problems;
            for (const Camera& camera : cameras_) {
                const Standing standing = StandingOfCamera(camera);
                if (standing == Standing::kProblem) problems.push_back(camera.name);
                else if (standing == Standing::kPresent) ++present;
                else if (standing == Standing::kAbsent) ++absent;
            }
            text = Count(cameras_.size(), "camera", "cameras") + ": " + std::to_string(present) + " present, " +
                   std::to_string(absent) + " absent";
            if (!problems.empty()) text += ", " + std::to_string(problems.size()) + " with a problem";
            text += ".";
            // The order matters: a running doctor is told first, then the strongest promise that
            // holds. Arrivals need the manager's notification as well as the watch, installations
            // need the watch alone, and without the watch the user has to refresh.
            if (doctor_.running()) text += " Checking their software...";
            else if (watch_.running() && manager_.notifying()) text += " The list follows cameras as they arrive and leave.";
            else if (watch_.running()) text += " The list follows cameras as they are installed and removed.";
            else text += " Press F5 to refresh.";
        }
        SetDlgItemTextA(window_, IDC_SUMMARY, text.c_str());
    }

    void ShowDetails() {
        const Camera* camera = Selected();
        HWND details = GetDlgItem(window_, IDC_DETAILS);
        std::string text;
        if (camera) {
            const CameraVerdict* verdict = FindVerdict(report_, camera->name);
            // The record is read from the database at each call, so the details follow a changed
            // registration even when the camera's row is the same. An old verdict goes on being
            // shown during a new run; only a camera without one is told as being checked.
            text = DetailsInWords(ReadCameraFacts(camera->name), StandingOfCamera(*camera), verdict, doctor_.running() && !verdict);
        }
        SetWindowTextA(details, text.c_str());
        // A scroll bar only when there is something to scroll.
        ShowScrollBar(details, SB_VERT, camera != nullptr && !FitsBox(details));
        EnableWindow(details, camera != nullptr);
    }

    // Whether an edit box shows all its lines.
    static bool FitsBox(HWND box) {
        HDC dc = GetDC(box);
        // A new device context has the system font, so the box's own font is selected for the
        // measurement, and the former one is put back before the context is released.
        HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(box, WM_GETFONT, 0, 0)));
        TEXTMETRICA metrics = {};
        GetTextMetricsA(dc, &metrics);
        SelectObject(dc, previous);
        ReleaseDC(box, dc);
        RECT client;
        GetClientRect(box, &client);
        const LRESULT lines = SendMessageA(box, EM_GETLINECOUNT, 0, 0);
        return metrics.tmHeight > 0 && lines * metrics.tmHeight <= client.bottom - client.top;
    }

    // doctor in the background: when the window opens, on F5 and after a
    // change. One run at a time; a change during a run asks for another.
    void Recheck() {
        // Any number of changes during a run set the same flag and lead to a single further run,
        // which DoctorDone starts.
        if (doctor_.running()) {
            recheck_ = true;
            return;
        }
        recheck_ = false;
        // Without cameras there is nothing to ask doctor. A background run takes no output in
        // words, and a start that fails is not reported in a window of its own.
        if (!cameras_.empty()) doctor_.Start(window_, kDoctorDone, kBackgroundArguments, false, kTagBackground);
        ShowSummary();
    }

    void DoctorDone() {
        DoctorOutcome outcome;
        // Without an outcome nothing changes: the flags and a waiting check stay as they are.
        if (!doctor_.Take(&outcome)) return;
        DoctorReport report;
        const bool read = outcome.json.ran && ReadDoctorReport(outcome.json.output, &report);
        // An answer that cannot be read leaves the former verdicts in place, so one failed run
        // does not empty the State column.
        if (read) report_ = report;
        if (outcome.tag == kTagBackground) {
            Fill();
        } else {
            // Cleared before Fill, whose EnableCommands gives the Check button back. The list
            // shows the new verdicts before the result window opens.
            checking_ = false;
            Fill();
            ShowCheckResult(outcome, read, report);
        }
        // A waiting check goes before a repeated background run. `recheck_` then stays set, and
        // the repetition follows when that check ends. The flag is cleared first, because
        // StartCheck sets it again if it finds doctor running.
        if (pendingCheck_) {
            pendingCheck_ = false;
            StartCheck(pendingName_);
        } else if (recheck_) {
            Recheck();
        }
    }

    // Check of every camera (`name` empty) or of one: doctor in words as
    // well, for Show details. The window goes on meanwhile.
    void StartCheck(const std::string& name) {
        // A run that is under way is not interrupted: the check is noted and DoctorDone starts it.
        // The window already shows it as begun, as the lines at the end run in this case too.
        if (doctor_.running()) {
            pendingCheck_ = true;
            pendingName_ = name;
        } else if (!doctor_.Start(window_, kDoctorDone, std::string(), true, name.empty() ? kTagCheckAll : kTagCheckOne)) {
            ResultText text{"Check", "lensorctl cannot be started in the background (error " +
                                         std::to_string(GetLastError()) + ").", std::string(), std::string()};
            ShowResultWindow(instance_, window_, text);
            return;
        }
        checking_ = true;
        checkedName_ = name;
        EnableCommands();
        ShowSummary();
    }

    void ShowCheckResult(const DoctorOutcome& outcome, bool read, const DoctorReport& report) {
        const bool one = outcome.tag == kTagCheckOne;
        // For one camera, the output in words is cut to that camera's lines; the verdicts are
        // filtered separately below.
        ResultText text{one ? "Check " + checkedName_ : std::string("Check"), std::string(), std::string(),
                        one ? CameraLines(outcome.text.output, checkedName_) : outcome.text.output};
        // The cases go from worst to best: doctor did not run, it ran but its answer cannot be
        // read, and a report that was read. The first two return early because `report` holds
        // nothing to show.
        if (!outcome.json.ran) {
            text.summary = outcome.json.failure;
            text.output = outcome.json.output;
            ShowResultWindow(instance_, window_, text);
            return;
        }
        if (!read) {
            text.summary = "lensorctl doctor did not answer in the form this window reads (exit code " +
                           std::to_string(outcome.json.exitCode) + "): what it said is below.";
            text.output = outcome.text.output.empty() ? outcome.json.output : outcome.text.output;
            ShowResultWindow(instance_, window_, text);
            return;
        }
        std::vector<std::string> troubled;
        // Problems of the database itself are told also in the check of a single camera, since
        // they are not tied to one.
        for (const CameraProblem& problem : report.database) {
            text.words += "The database: " + problem.what + (problem.todo.empty() ? "" : " " + problem.todo) + "\r\n";
        }
        for (const CameraVerdict& verdict : report.cameras) {
            if (one && lstrcmpiA(verdict.name.c_str(), checkedName_.c_str()) != 0) continue;
            text.words += VerdictLine(verdict) + "\r\n";
            if (verdict.HasProblem()) troubled.push_back(verdict.name);
        }
        // Without words there was neither a verdict for this name nor a problem of the database,
        // so the camera went away during the check. If the database has a problem, the words are
        // not empty and the summary below speaks of the database instead.
        if (one && text.words.empty()) {
            text.summary = checkedName_ + " is no longer registered.";
            text.words = text.summary;
        } else if (troubled.empty() && report.database.empty()) {
            text.summary = one ? checkedName_ + " passed the checks: its software loads and answers."
                               : "Every camera passed the checks: the software of each loads and answers.";
        } else if (troubled.empty()) {
            text.summary = "The database itself has a problem: see below.";
        } else {
            // Troubled cameras come before the database in the summary; the database's problems
            // are still in the words. Two names give "A and B have problems".
            text.summary = NameList(troubled) + (troubled.size() == 1 ? " has a problem" : " have problems") +
                           ". Below, for each camera, what is wrong and what to do.";
        }
        ShowResultWindow(instance_, window_, text);
    }

    void ShowProperties() {
        const Camera* camera = Selected();
        if (!camera) return;
        const CameraVerdict* verdict = FindVerdict(report_, camera->name);
        // The record is read once for both pages, so that they describe the same state. The texts
        // are complete before the window opens, and the pointer to the camera is not used after
        // that.
        const CameraFacts facts = ReadCameraFacts(camera->name);
        PropertiesText text{camera->name + " Properties", DetailsInWords(facts, StandingOfCamera(*camera), verdict, false),
                            AdvancedDetails(facts, verdict)};
        ShowPropertiesWindow(instance_, window_, text);
    }

    void ContextMenu(LPARAM at) {
        // The coordinates are signed: on a monitor to the left of the main one, a low word of
        // 65526 means -10, which the cast to short restores.
        POINT point = {static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
        if (at == -1) {
            // From the keyboard (Shift+F10, the menu key): at the selection.
            RECT item = {LVIR_LABEL, 0, 0, 0};
            // LVM_GETITEMRECT reads from `left` which part of the item is meant and then
            // overwrites the rectangle. Without a selection the menu opens at the top left corner
            // of the list.
            const int selected = ListView_GetNextItem(list_, -1, LVNI_SELECTED);
            if (selected < 0 || !SendMessageA(list_, LVM_GETITEMRECT, selected, reinterpret_cast<LPARAM>(&item)))
                item = RECT{0, 0, 0, 0};
            point = {item.left, item.bottom};
            ClientToScreen(list_, &point);
        } else {
            LVHITTESTINFO hit = {};
            hit.pt = point;
            ScreenToClient(list_, &hit.pt);
            const int item = ListView_HitTest(list_, &hit);
            // The camera under the pointer is selected first, because the menu's commands act on
            // the selection.
            if (item >= 0) ListView_SetItemState(list_, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        }
        HMENU menus = LoadMenuA(instance_, MAKEINTRESOURCEA(IDM_CAMERA));
        if (!menus) return;
        // The popup belongs to the loaded menu and goes with it when that is destroyed.
        HMENU menu = GetSubMenu(menus, 0);
        const UINT camera = Selected() ? MF_ENABLED : MF_GRAYED;
        EnableMenuItem(menu, IDM_PROPERTIES, MF_BYCOMMAND | camera);
        EnableMenuItem(menu, IDM_CHECK_CAMERA, MF_BYCOMMAND | (checking_ ? MF_GRAYED : camera));
        EnableMenuItem(menu, IDM_REMOVE_CAMERA, MF_BYCOMMAND | camera);
        SetMenuDefaultItem(menu, IDM_PROPERTIES, FALSE);
        // TPM_RETURNCMD gives back the chosen id, so the menu can be destroyed before the command
        // runs. It is 0 when the menu was dismissed.
        const int chosen = TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, point.x,
                                          point.y, 0, window_, nullptr);
        DestroyMenu(menus);
        if (chosen) Command(chosen);
    }

    void Command(int id) {
        switch (id) {
        case IDC_REFRESH:
        case IDM_REFRESH: Refresh(true, true); break;
        case IDC_CHECK: StartCheck(std::string()); break;
        case IDM_CHECK_CAMERA:
            // An empty name means every camera to StartCheck, so the command must not go on
            // without a selection.
            if (Selected()) StartCheck(SelectedName());
            break;
        case IDC_PROPERTIES:
        case IDM_PROPERTIES: ShowProperties(); break;
        case IDM_REMOVE_CAMERA: RemoveSelectedCamera(); break;
        case IDC_INSTALL: InstallOrRemove(true); break;
        case IDC_REMOVE: InstallOrRemove(false); break;
        case IDOK:
        case IDCANCEL: Close(); break;
        default: break;
        }
    }

    void Close() {
        // The dialog is modeless, so it is ended by DestroyWindow and not by EndDialog.
        done_ = true;
        DestroyWindow(window_);
    }

    LensorctlRun Lensorctl(const std::string& arguments) {
        HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
        LensorctlRun run = RunLensorctl(folder_, arguments, kLensorctlTimeoutMs);
        SetCursor(previous);
        return run;
    }

    // Asks for an install file; false when the user cancels.
    bool AskForFile(const char* title, std::string* path) {
        // The buffer starts empty because the dialog reads it as the file name to begin with.
        char file[MAX_PATH] = {};
        OPENFILENAMEA dialog = {};
        dialog.lStructSize = sizeof(dialog);  // the size Windows 95 and NT 4 know
        dialog.hwndOwner = window_;
        // The filter is a row of pairs, description then pattern, and ends with two nulls: the one
        // written here and the literal's own.
        dialog.lpstrFilter = "Install files (*.ini;*.txt)\0*.ini;*.txt\0All files (*.*)\0*.*\0";
        dialog.lpstrFile = file;
        dialog.nMaxFile = sizeof(file);
        dialog.lpstrTitle = title;
        dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        if (!GetOpenFileNameA(&dialog)) return false;
        *path = file;
        return true;
    }

    // Why lensorctl refused a change that needs administrator rights on NT,
    // or empty when that is not the reason.
    static std::string RightsProblem(const char* doing) {
        // Called only after lensorctl has failed, to find the likely reason. Outside NT there are
        // no such rights, and an account that may write has failed for another reason; both give
        // an empty text.
        if (!IsNt() || MayWriteMachineSoftware()) return std::string();
        return std::string(doing) + " cameras needs administrator rights on Windows NT, and this account has none. Log on as "
                                    "an administrator and try again.";
    }

    // Remove this camera: its record through `lensorctl remove`, after
    // asking with its name. The list follows by itself; a refusal is shown.
    void RemoveSelectedCamera() {
        // The name is copied before the question, since the message box runs a message loop of its
        // own in which the list can be filled again.
        const std::string name = SelectedName();
        if (name.empty()) return;
        const std::string question = "Remove the camera \"" + name + "\" from this computer?\r\n\r\n"
                                     "Its registration is removed; its files stay where they are.";
        if (MessageBoxA(window_, question.c_str(), "Remove camera", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
        // The manager is closed before the child changes the database, and Refresh connects it
        // again whether or not the removal succeeded; an early return between the two would leave
        // the window without its library.
        manager_.Disconnect();
        LensorctlRun run = Lensorctl("remove " + Quoted(name) + " --yes");
        Refresh(true, true);
        if (run.ran && run.exitCode == 0) return;
        ResultText text{"Remove camera", std::string(), std::string(), run.output};
        const std::string rights = RightsProblem("Removing");
        // A child that did not run is told first, then missing rights, and only then lensorctl's
        // own refusal.
        if (!run.ran) text.summary = run.failure;
        else if (!rights.empty()) text.summary = rights;
        else text.summary = "\"" + name + "\" could not be removed: lensorctl says why below.";
        ShowResultWindow(instance_, window_, text);
    }

    void InstallOrRemove(bool install) {
        const char* title = install ? "Install from file" : "Remove";
        std::string path;
        if (!AskForFile(install ? "Install cameras from an install file" : "Remove the cameras of an install file", &path))
            return;
        // Only the removal asks again, with No as the default button; choosing the file is enough
        // for an installation.
        if (!install) {
            std::string question = "Remove the cameras and interfaces that " + path + " describes?";
            if (MessageBoxA(window_, question.c_str(), "Remove cameras", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
        }
        // The child changes the database: this window's library lets go of
        // it first, and a fresh one reads it afterwards.
        manager_.Disconnect();
        LensorctlRun run = Lensorctl((install ? "install " : "uninstall ") + Quoted(path));
        ResultText text{title, std::string(), std::string(), run.output};
        // The rights are looked at only when lensorctl ran and refused. They then take precedence
        // over the exit code, so exit code 3 is read as an unusable install file only when rights
        // are not the reason.
        const std::string rights = run.ran && run.exitCode != 0 ? RightsProblem(install ? "Installing" : "Removing") : "";
        if (!run.ran)
            text.summary = run.failure;
        else if (run.exitCode == 0)
            text.summary = install ? "The cameras of " + path + " are installed." : "The cameras of " + path + " are removed.";
        else if (!rights.empty())
            text.summary = rights;
        else if (run.exitCode == 3)
            text.summary = "The install file cannot be used: lensorctl says why below. Nothing was changed.";
        else
            text.summary = std::string("The manager refused part of the ") + (install ? "installation" : "removal") +
                           ": lensorctl names each step and its result below.";
        // The list is read again before the result window opens, so it already shows the outcome
        // behind it.
        Refresh(true, true);
        ShowResultWindow(instance_, window_, text);
    }

    HINSTANCE instance_;
    std::string folder_;
    CameraManager manager_;
    DoctorRunner doctor_;
    DatabaseWatch watch_;
    HWND window_ = nullptr;
    HWND list_ = nullptr;
    HWND empty_ = nullptr;
    WNDPROC listProc_ = nullptr;
    int headerHeight_ = 0;
    POINT smallest_ = {};
    HIMAGELIST images_ = nullptr;
    std::vector<Camera> cameras_;
    // False until the first Refresh, and after a listing that failed; ShowSummary then shows the
    // manager's problem instead of counts.
    bool listed_ = false;
    // Kept through a refresh and looked up by camera name, so the list can show the last verdicts
    // while a new run is under way.
    DoctorReport report_;          // doctor's last verdicts
    bool recheck_ = false;         // a change came while doctor ran
    bool checking_ = false;        // Check was pressed and has not answered
    bool pendingCheck_ = false;    // Check waits for the background run
    // Empty when the waiting check is for every camera.
    std::string pendingName_;
    // The name is kept here because a run's tag says only whether it was for one camera or for
    // all.
    std::string checkedName_;
    int sortColumn_ = CAMERAS_COLUMN_NAME;
    bool ascending_ = true;
    bool done_ = false;
};

}  // namespace

// Returns when the window has closed. The object lives on this stack frame, which is what keeps it
// alive for as long as the window can send it messages.
void RunCamerasWindow(HINSTANCE instance, HWND owner) {
    CamerasWindow window(instance);
    window.Run(owner);
}
