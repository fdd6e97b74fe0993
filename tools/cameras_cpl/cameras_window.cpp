/*
 * Runs the Cameras window as a modeless dialog with its own message loop. Run creates the dialog,
 * Proc finds the object again through the window's user data, and notifications, the timer, F5 and
 * the buttons lead to Refresh, Check or InstallOrRemove. Refresh is the centre: it asks the
 * manager for the rows, refills the list, restores the selection and updates the summary and
 * details. Installing and removing are left to lensorctl, and around them the manager is
 * disconnected first and connected again afterwards.
 */
#include "cameras_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <string>
#include <vector>

#include "QvLensor.h"
#include "cameras_cpl/camera_details.h"
#include "cameras_cpl/camera_manager.h"
#include "cameras_cpl/cameras_ids.h"
#include "cameras_cpl/lensorctl_run.h"
#include "manager/owners.h"

namespace {

// The window's thread waits for the child and handles no messages meanwhile, so this also bounds
// how long the window stands still.
constexpr DWORD kLensorctlTimeoutMs = 60000;
// While the manager cannot be opened (no database), nothing is notified: the
// window looks this often whether a setup program has made the database.
constexpr UINT_PTR kDatabaseTimer = 1;
constexpr UINT kDatabaseTimerMs = 2000;

// These are indexes into the image list, so their order must match the order in which Initialise
// adds the icons.
enum StateImage { kImagePresent, kImageAbsent, kImageOther };

// The folder that holds this applet, with its trailing backslash: the
// library and lensorctl.exe are installed beside it.
std::string FolderOf(HINSTANCE instance) {
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(instance, path, MAX_PATH);
    std::string folder(path, length);
    // "C:\Tools\cameras.cpl" gives "C:\Tools\"; a path without a slash gives an empty folder.
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

bool IsNt() {
    // The size must be set before the call, which fails without it; a failed call counts as not
    // NT.
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Whether this user may add keys below HKLM\Software, as installing does.
bool MayWriteMachineSoftware() {
    // Opening with just this access right makes the system check it without creating anything.
    RegKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_CREATE_SUB_KEY, key.out()) == ERROR_SUCCESS;
}

// What the result window shows: a summary in words and what lensorctl said.
struct ResultText {
    // Borrowed, not owned: the callers pass string literals.
    const char* title;
    std::string summary;
    std::string output;
};

// Serves the modal result window. The ResultText is read during WM_INITDIALOG alone, where its
// strings are copied into the controls. Escape and the close box arrive as IDCANCEL and end the
// dialog as the button does.
INT_PTR CALLBACK ResultProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* text = reinterpret_cast<const ResultText*>(lParam);
        SetWindowTextA(dialog, text->title);
        SetDlgItemTextA(dialog, IDC_RESULT_SUMMARY, text->summary.c_str());
        SendDlgItemMessageA(dialog, IDC_RESULT_OUTPUT, WM_SETFONT,
                            reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), FALSE);
        SetDlgItemTextA(dialog, IDC_RESULT_OUTPUT, text->output.empty() ? "(nothing)" : text->output.c_str());
        // On Close, not in the text: an edit box that gets the focus first
        // shows all its text selected.
        SetFocus(GetDlgItem(dialog, IDOK));
        // FALSE keeps the focus set above; TRUE would let the dialog manager choose the control.
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

// The window keeps a plain pointer to this object, so the object must outlive it; Run sees to that
// by destroying a window that still exists before it returns.
class CamerasWindow {
public:
    CamerasWindow(HINSTANCE instance) : instance_(instance), folder_(FolderOf(instance)), manager_(folder_ + "QvLensor.dll") {}

    void Run(HWND owner) {
        // WM_INITDIALOG is handled inside this call, so Initialise has already filled the list
        // when it returns.
        window_ = CreateDialogParamA(instance_, MAKEINTRESOURCEA(IDD_CAMERAS), owner, Proc, reinterpret_cast<LPARAM>(this));
        if (!window_) return;
        ShowWindow(window_, SW_SHOWNORMAL);
        MSG message;
        // `done_` is tested before each wait: once the window is destroyed, GetMessageA might have
        // nothing more to return. The comparison with 0 ends the loop on WM_QUIT (0) and on an
        // error (-1) alike.
        while (!done_ && GetMessageA(&message, nullptr, 0, 0) > 0) {
            // Key messages go to the control with the focus, not to the dialog, so F5 is caught
            // here for the window and its children.
            if (message.message == WM_KEYDOWN && message.wParam == VK_F5 &&
                (message.hwnd == window_ || IsChild(window_, message.hwnd))) {
                Refresh(true);
                continue;
            }
            // Handles Tab, Enter, Escape and the like; a message it has processed must not be
            // dispatched a second time.
            if (IsDialogMessageA(window_, &message)) continue;
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (IsWindow(window_)) DestroyWindow(window_);
    }

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        // Stored with the first message that carries the pointer. DWL_USER and the cast to LONG
        // tie this to a 32-bit build.
        if (message == WM_INITDIALOG) SetWindowLongA(dialog, DWL_USER, static_cast<LONG>(lParam));
        auto* self = reinterpret_cast<CamerasWindow*>(GetWindowLongA(dialog, DWL_USER));
        // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no object is stored
        // yet.
        if (!self) return FALSE;
        switch (message) {
        case WM_INITDIALOG:
            // CreateDialogParamA has not returned yet, and Initialise needs the handle.
            self->window_ = dialog;
            self->Initialise();
            return TRUE;
        case NOTIFY_MESSAGE:
            // A camera arrived or left, or another device changed: no camera
            // is watched by name, so the list itself says which.
            self->Refresh(false);
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == IDC_LIST && header->code == LVN_ITEMCHANGED) {
                const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
                // Acts when the selected bit itself flipped. Focus alone going from 0 to
                // LVIS_FOCUSED (1) leaves nothing under LVIS_SELECTED (2) and is ignored; 0 to 3
                // updates the details.
                if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED))
                    self->ShowDetails();
            }
            return TRUE;
        }
        case WM_TIMER:
            // The timer runs for the window's whole life, but a tick does nothing while
            // notification works or the database is missing. The reload is needed because the
            // loaded library was opened without the database.
            if (wParam == kDatabaseTimer && !self->manager_.notifying() && CameraManager::DatabaseExists())
                self->Refresh(true);
            return TRUE;
        case WM_COMMAND:
            self->Command(LOWORD(wParam));
            return TRUE;
        case WM_CLOSE:
            self->Close();
            return TRUE;
        case WM_DESTROY:
            // Ends the loop in Run even when the window is destroyed by something other than
            // Close, for instance along with its owner.
            self->done_ = true;
            KillTimer(dialog, kDatabaseTimer);
            // Notification stops while the window handle is still valid.
            self->manager_.Disconnect();
            if (self->images_) ImageList_Destroy(self->images_);
            self->images_ = nullptr;
            return FALSE;
        default:
            return FALSE;
        }
    }

    // Sets up the controls before the manager is connected and the first list is read, since
    // Refresh needs the list view, its columns and its images.
    void Initialise() {
        HICON icon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_CAMERA));
        SendMessageA(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        list_ = GetDlgItem(window_, IDC_LIST);
        images_ = ImageList_Create(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), ILC_COLOR | ILC_MASK, 3, 0);
        for (int id : {IDI_CAMERA, IDI_CAMERA_ABSENT, IDI_CAMERA_OTHER}) {
            HICON small = static_cast<HICON>(LoadImageA(instance_, MAKEINTRESOURCEA(id), IMAGE_ICON,
                                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
            // The image list keeps its own copy of the picture, so the icon can be destroyed at
            // once.
            ImageList_AddIcon(images_, small);
            DestroyIcon(small);
        }
        ListView_SetImageList(list_, images_, LVSIL_SMALL);
        RECT client;
        GetClientRect(list_, &client);
        // State gets two fifths and the name the rest, less a vertical scroll bar so that its
        // appearance does not force a horizontal one. A client width of 500 with a 16-pixel bar
        // gives 200 and 284.
        const int stateWidth = (client.right - client.left) * 2 / 5;
        AddColumn(CAMERAS_COLUMN_NAME, "Camera", client.right - client.left - stateWidth - GetSystemMetrics(SM_CXVSCROLL));
        AddColumn(CAMERAS_COLUMN_STATE, "State", stateWidth);
        manager_.Connect(window_);
        Refresh(false);
        SetTimer(window_, kDatabaseTimer, kDatabaseTimerMs, nullptr);
    }

    void AddColumn(int index, const char* title, int width) {
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        // The structure is shared with calls that write text back, hence the non-const pointer;
        // inserting only reads it.
        column.pszText = const_cast<char*>(title);
        column.cx = width;
        column.iSubItem = index;
        ListView_InsertColumn(list_, index, &column);
    }

    // The list again, the selection kept by name. `reload` takes a fresh
    // library first: the database may have come or gone since the last one.
    void Refresh(bool reload) {
        if (reload || !manager_.loaded()) manager_.Connect(window_);
        // Read before the items are deleted, as the list view is the one place that holds the
        // selection.
        std::string selected = SelectedName();
        std::vector<CameraRow> rows;
        bool listed = manager_.List(&rows);
        // One more try with a fresh library. After a reload it would be pointless, because the
        // library that failed was fresh already.
        if (!listed && !reload) {
            // The database went, or was made again, under the library's keys.
            manager_.Connect(window_);
            listed = manager_.List(&rows);
        }
        // Painting stays off while the list is emptied and refilled, to avoid flicker. It must be
        // turned on again on every path, and the list is then invalidated because nothing was
        // drawn in between.
        SendMessageA(list_, WM_SETREDRAW, FALSE, 0);
        ListView_DeleteAllItems(list_);
        int present = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].status == 1) ++present;
            std::string state = StateWords(rows[i].status);
            LVITEMA item = {};
            item.mask = LVIF_TEXT | LVIF_IMAGE;
            item.iItem = static_cast<int>(i);
            item.pszText = const_cast<char*>(rows[i].name.c_str());
            // 1 is present and 0 absent; a plug-in's own value, say 5, gets the third image.
            item.iImage = rows[i].status == 1 ? kImagePresent : rows[i].status == 0 ? kImageAbsent : kImageOther;
            int at = ListView_InsertItem(list_, &item);
            // The second column can be filled only once its item exists.
            ListView_SetItemText(list_, at, CAMERAS_COLUMN_STATE, const_cast<char*>(state.c_str()));
        }
        // Falls back to the first row. With B selected among A, B and C, removing A selects B at
        // its new index 0, while removing B selects A. An empty list keeps -1 and selects nothing.
        int select = rows.empty() ? -1 : 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == selected) select = static_cast<int>(i);
        if (select >= 0) {
            ListView_SetItemState(list_, select, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            ListView_EnsureVisible(list_, select, FALSE);
        }
        SendMessageA(list_, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list_, nullptr, TRUE);
        ShowSummary(listed, rows.size(), present);
        // Called even though selecting an item already updates the details: with an empty list
        // nothing is selected, and the old text has to be cleared.
        ShowDetails();
    }

    // Failure is tested first, because a failed List also leaves no rows and would otherwise read
    // as no camera registered. One absent camera reads "1 camera, 0 present."
    void ShowSummary(bool listed, size_t count, int present) {
        std::string text;
        if (!listed)
            text = manager_.problem();
        else if (count == 0)
            text = "No camera is registered. Install one from its install file.";
        else
            text = std::to_string(count) + (count == 1 ? " camera, " : " cameras, ") + std::to_string(present) + " present." +
                   (manager_.notifying() ? " The list follows cameras as they arrive and leave." : " Press F5 to refresh.");
        SetDlgItemTextA(window_, IDC_SUMMARY, text.c_str());
    }

    std::string SelectedName() const {
        // Searching from -1 covers the list from its first item; a negative result means that
        // nothing is selected.
        int index = ListView_GetNextItem(list_, -1, LVNI_SELECTED);
        if (index < 0) return std::string();
        // As long as the name field of a status record, so a listed name comes back whole and can
        // be looked up in the database.
        char name[QV_DEVICE_NAME_LEN] = {};
        ListView_GetItemText(list_, index, CAMERAS_COLUMN_NAME, name, sizeof(name));
        return name;
    }

    void ShowDetails() {
        std::string name = SelectedName();
        SetDlgItemTextA(window_, IDC_DETAILS, name.empty() ? "" : CameraDetails(name).c_str());
        EnableWindow(GetDlgItem(window_, IDC_DETAILS), !name.empty());
    }

    // IDOK and IDCANCEL are what the dialog keys Enter and Escape can send; both close the window.
    void Command(int id) {
        switch (id) {
        case IDC_REFRESH: Refresh(true); break;
        case IDC_CHECK: Check(); break;
        case IDC_INSTALL: InstallOrRemove(true); break;
        case IDC_REMOVE: InstallOrRemove(false); break;
        case IDOK:
        case IDCANCEL: Close(); break;
        default: break;
        }
    }

    void Close() {
        done_ = true;
        // A modeless dialog is destroyed, not ended with EndDialog. WM_DESTROY is handled inside
        // this call and does the cleaning up.
        DestroyWindow(window_);
    }

    LensorctlRun Lensorctl(const std::string& arguments) {
        // The wait cursor stays until it is put back, as no message is handled during the run that
        // could change it.
        HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
        LensorctlRun run = RunLensorctl(folder_, arguments, kLensorctlTimeoutMs);
        SetCursor(previous);
        return run;
    }

    void ShowResult(const ResultText& text) {
        // Returns when the result window is closed, so `text` may live on the caller's stack. The
        // dialog's own loop still dispatches notifications and timer ticks to this window, so
        // Refresh can run behind it.
        DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_RESULT), window_, ResultProc, reinterpret_cast<LPARAM>(&text));
    }

    void Check() {
        LensorctlRun run = Lensorctl("doctor");
        ResultText text{"Check", std::string(), run.output};
        // `ran` comes first: `exitCode` is 0 until a child has ended, and a run that never started
        // would otherwise pass for success.
        if (!run.ran)
            text.summary = run.failure;
        else if (run.exitCode == 0)
            text.summary = "Every registered camera passed the checks: its modules load and export their entry points, "
                           "and its plug-in answers.";
        else if (run.exitCode == 1)
            text.summary = "The checks found problems. Each is named below with its reason; a camera whose module or "
                           "plug-in does not load cannot be used.";
        else
            text.summary = "lensorctl doctor ended with exit code " + std::to_string(run.exitCode) + ".";
        ShowResult(text);
        Refresh(false);
    }

    // Asks for an install file; false when the user cancels.
    bool AskForFile(const char* title, std::string* path) {
        // Must start empty, because the dialog takes the buffer's content as the first file name
        // to show.
        char file[MAX_PATH] = {};
        OPENFILENAMEA dialog = {};
        dialog.lStructSize = sizeof(dialog);  // the size Windows 95 and NT 4 know
        dialog.hwndOwner = window_;
        // Pairs of label and pattern, each ended by a zero; the literal's own terminator adds the
        // second zero that closes the list.
        dialog.lpstrFilter = "Install files (*.ini;*.txt)\0*.ini;*.txt\0All files (*.*)\0*.*\0";
        dialog.lpstrFile = file;
        dialog.nMaxFile = sizeof(file);
        dialog.lpstrTitle = title;
        dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
        if (!GetOpenFileNameA(&dialog)) return false;
        *path = file;
        return true;
    }

    // Both questions come before the manager is disconnected, so cancelling leaves the window as
    // it was. After that, every path reaches the reload below.
    void InstallOrRemove(bool install) {
        const char* title = install ? "Install from file" : "Remove";
        std::string path;
        if (!AskForFile(install ? "Install cameras from an install file" : "Remove the cameras of an install file", &path))
            return;
        if (!install) {
            std::string question = "Remove the cameras and interfaces that " + path + " describes?";
            // No is the default button, so a hasty Enter removes nothing.
            if (MessageBoxA(window_, question.c_str(), "Remove cameras", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
        }
        // The child changes the database: this window's library lets go of
        // it first, and a fresh one reads it afterwards.
        manager_.Disconnect();
        LensorctlRun run = Lensorctl((install ? "install " : "uninstall ") + Quoted(path));
        ResultText text{title, std::string(), run.output};
        // The rights are looked at only after a failed run, and only on NT.
        if (!run.ran)
            text.summary = run.failure;
        else if (run.exitCode == 0)
            text.summary = install ? "The cameras of " + path + " are installed." : "The cameras of " + path + " are removed.";
        else if (IsNt() && !MayWriteMachineSoftware())
            text.summary = std::string(install ? "Installing" : "Removing") +
                           " cameras needs administrator rights on Windows NT, and this account has none. Log on as an "
                           "administrator and try again.";
        else if (run.exitCode == 3)
            text.summary = "The install file cannot be used: lensorctl says why below. Nothing was changed.";
        else
            text.summary = std::string("The manager refused part of the ") + (install ? "installation" : "removal") +
                           ": lensorctl names each step and its result below.";
        // Connects again whatever the outcome, even if lensorctl never started, and comes before
        // the result window so that the list behind it is already current.
        Refresh(true);
        ShowResult(text);
    }

    HINSTANCE instance_;
    // Declared before `manager_`, whose library path is built from it: members are initialised in
    // this order.
    std::string folder_;
    CameraManager manager_;
    HWND window_ = nullptr;
    HWND list_ = nullptr;
    HIMAGELIST images_ = nullptr;
    bool done_ = false;
};

}  // namespace

void RunCamerasWindow(HINSTANCE instance, HWND owner) {
    CamerasWindow window(instance);
    window.Run(owner);
}
