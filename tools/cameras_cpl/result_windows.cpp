#include "result_windows.h"

#include "cameras_cpl/cameras_ids.h"

namespace {

// Posted to a result window by itself as it is shown.
constexpr UINT kActivate = WM_APP + 1;

// The window that opens takes the activation and the keyboard focus, so that
// Enter and Esc reach it. A modal dialog is shown once its message queue is
// idle and is activated as it is shown; should its owner have lost the
// activation meanwhile, it asks for it once shown. Windows refuses that only
// when another program has been brought to the front since, and then flashes
// the window.
void TakeFocus(HWND dialog, int control) {
    if (GetForegroundWindow() != dialog) SetForegroundWindow(dialog);
    SetFocus(GetDlgItem(dialog, control));
}

void SetOwnedFont(HWND dialog, int control, HFONT font) {
    SendDlgItemMessageA(dialog, control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

void ShowDetails(HWND dialog, bool raw) {
    ShowWindow(GetDlgItem(dialog, IDC_RESULT_WORDS), raw ? SW_HIDE : SW_SHOW);
    ShowWindow(GetDlgItem(dialog, IDC_RESULT_OUTPUT), raw ? SW_SHOW : SW_HIDE);
    SetDlgItemTextA(dialog, IDC_RESULT_SHOW, raw ? "Hide &details" : "Show &details");
    SetDlgItemTextA(dialog, IDC_RESULT_LABEL, raw ? "&What lensorctl said:" : "&What was found:");
}

// What both windows do alike: they take the keyboard once shown, and Enter
// and Esc close them.
INT_PTR CommonMessage(HWND dialog, UINT message, WPARAM wParam) {
    switch (message) {
    case WM_SHOWWINDOW:
        if (wParam) PostMessageA(dialog, kActivate, 0, 0);
        return FALSE;
    case kActivate:
        TakeFocus(dialog, IDOK);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL) return FALSE;
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK ResultProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* text = reinterpret_cast<const ResultText*>(lParam);
        SetWindowTextA(dialog, text->title.c_str());
        SetDlgItemTextA(dialog, IDC_RESULT_SUMMARY, text->summary.c_str());
        HFONT fixed = FixedFontLike(dialog);
        SetWindowLongA(dialog, DWL_USER, reinterpret_cast<LONG>(fixed));
        SetOwnedFont(dialog, IDC_RESULT_OUTPUT, fixed);
        SetDlgItemTextA(dialog, IDC_RESULT_OUTPUT, text->output.empty() ? "(nothing)" : text->output.c_str());
        SetDlgItemTextA(dialog, IDC_RESULT_WORDS, text->words.c_str());
        const bool words = !text->words.empty();
        ShowDetails(dialog, !words);
        if (!words) {
            ShowWindow(GetDlgItem(dialog, IDC_RESULT_SHOW), SW_HIDE);
            SetDlgItemTextA(dialog, IDC_RESULT_LABEL, "&What lensorctl said:");
        }
        // On Close, not in the text: an edit box that gets the focus first
        // shows all its text selected.
        SetFocus(GetDlgItem(dialog, IDOK));
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_RESULT_SHOW) {
            ShowDetails(dialog, !IsWindowVisible(GetDlgItem(dialog, IDC_RESULT_OUTPUT)));
            return TRUE;
        }
        return CommonMessage(dialog, message, wParam);
    case WM_DESTROY:
        if (HFONT fixed = reinterpret_cast<HFONT>(GetWindowLongA(dialog, DWL_USER))) DeleteObject(fixed);
        SetWindowLongA(dialog, DWL_USER, 0);
        return FALSE;
    default:
        return CommonMessage(dialog, message, wParam);
    }
}

INT_PTR CALLBACK PropertiesProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* text = reinterpret_cast<const PropertiesText*>(lParam);
        SetWindowTextA(dialog, text->title.c_str());
        SetDlgItemTextA(dialog, IDC_PROP_GENERAL, text->general.c_str());
        SetDlgItemTextA(dialog, IDC_PROP_ADVANCED, text->advanced.c_str());
        SetFocus(GetDlgItem(dialog, IDOK));
        return FALSE;
    }
    default:
        return CommonMessage(dialog, message, wParam);
    }
}

}  // namespace

HFONT FixedFontLike(HWND window) {
    LOGFONTA font = {};
    HFONT own = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
    if (!own || !GetObjectA(own, sizeof(font), &font)) font.lfHeight = -12;
    LOGFONTA fixed = {};
    fixed.lfHeight = font.lfHeight;
    fixed.lfWeight = FW_NORMAL;
    fixed.lfCharSet = DEFAULT_CHARSET;
    fixed.lfOutPrecision = OUT_TT_PRECIS;
    fixed.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    lstrcpyA(fixed.lfFaceName, "Courier New");
    return CreateFontIndirectA(&fixed);
}

// The owner takes the keyboard back when the window closes, as Windows gives
// it; Wine left it with no window at all after the second window of a
// process on a thread of its own.
void ShowResultWindow(HINSTANCE instance, HWND owner, const ResultText& text) {
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_RESULT), owner, ResultProc, reinterpret_cast<LPARAM>(&text));
    SetForegroundWindow(owner);
}

void ShowPropertiesWindow(HINSTANCE instance, HWND owner, const PropertiesText& text) {
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_PROPERTIES), owner, PropertiesProc, reinterpret_cast<LPARAM>(&text));
    SetForegroundWindow(owner);
}
