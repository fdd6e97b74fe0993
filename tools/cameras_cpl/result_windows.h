// The windows the Cameras window opens over itself: the result of Check,
// Install from file and Remove, and a camera's Properties. Each is modal,
// takes the keyboard focus when it opens, and closes with Enter or Esc.
#pragma once

#include <windows.h>

#include <string>

// The result window: a summary in words on top; below it the findings in
// words (`words`, one line per camera) with what lensorctl said behind
// "Show details", or, when there are no words, what lensorctl said itself.
struct ResultText {
    std::string title;
    std::string summary;
    std::string words;
    std::string output;
};

void ShowResultWindow(HINSTANCE instance, HWND owner, const ResultText& text);

// A camera's Properties: in words on top, the codes for support below.
struct PropertiesText {
    std::string title;
    std::string general;
    std::string advanced;
};

void ShowPropertiesWindow(HINSTANCE instance, HWND owner, const PropertiesText& text);

// A fixed-pitch font as tall as `window`'s own font, so that it scales with
// the screen's DPI as the dialog's font does; the caller deletes it.
HFONT FixedFontLike(HWND window);
