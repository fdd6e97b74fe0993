#include "result_windows.h"

#include "cameras_cpl/cameras_ids.h"

namespace {

// Posted to a result window by itself once it is shown.
constexpr UINT kActivate = WM_APP + 1;

// The window that opens takes the activation and the keyboard focus from its
// owner, so that Enter and Esc reach it. The dialog manager activates it as
// it shows it; asking once more after it is shown covers an owner that had
// lost the activation meanwhile (Windows refuses that only when another
// program has been brought to the front since, and then flashes the window).
void TakeFocus(HWND dialog, int control) {
    SetForegroundWindow(dialog);
    SetActiveWindow(dialog);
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
        TakeFocus(dialog, IDOK);
        PostMessageA(dialog, kActivate, 0, 0);
        return FALSE;
    }
    case kActivate:
        if (GetForegroundWindow() != dialog) TakeFocus(dialog, IDOK);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_RESULT_SHOW) {
            ShowDetails(dialog, !IsWindowVisible(GetDlgItem(dialog, IDC_RESULT_OUTPUT)));
            return TRUE;
        }
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        if (HFONT fixed = reinterpret_cast<HFONT>(GetWindowLongA(dialog, DWL_USER))) DeleteObject(fixed);
        SetWindowLongA(dialog, DWL_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK PropertiesProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* text = reinterpret_cast<const PropertiesText*>(lParam);
        SetWindowTextA(dialog, text->title.c_str());
        SetDlgItemTextA(dialog, IDC_PROP_GENERAL, text->general.c_str());
        SetDlgItemTextA(dialog, IDC_PROP_ADVANCED, text->advanced.c_str());
        TakeFocus(dialog, IDOK);
        PostMessageA(dialog, kActivate, 0, 0);
        return FALSE;
    }
    case kActivate:
        if (GetForegroundWindow() != dialog) TakeFocus(dialog, IDOK);
        return TRUE;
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

void ShowResultWindow(HINSTANCE instance, HWND owner, const ResultText& text) {
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_RESULT), owner, ResultProc, reinterpret_cast<LPARAM>(&text));
}

void ShowPropertiesWindow(HINSTANCE instance, HWND owner, const PropertiesText& text) {
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_PROPERTIES), owner, PropertiesProc, reinterpret_cast<LPARAM>(&text));
}
