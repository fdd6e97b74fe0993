// The delay from the last device-change broadcast of a burst to the client's
// NOTIFY_MESSAGE, over bursts of 1, 10 and 1,000 broadcasts sent to the hidden
// window as Windows sends them. Aim: one message per burst, 350 ms after its
// last broadcast plus at most one timer tick.
#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "QvLensor.h"

namespace {

// Nothing here hands this value to the library. It serves as the yardstick for the verdict and
// sets how long each burst is watched for extra messages, so it has to match the delay the library
// really uses.
constexpr double kDebounceMs = 350.0;

LARGE_INTEGER g_frequency;
// Filled by ClientProc, which runs on the main thread while messages are dispatched, so it needs
// no lock. It is cleared before each burst.
std::vector<LONGLONG> g_arrivals;  // counter at each NOTIFY_MESSAGE

LONGLONG Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Valid only once main has filled g_frequency. At 10,000,000 counts a second, 3,500,000 ticks give
// 350 ms.
double Ms(LONGLONG ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(g_frequency.QuadPart); }

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == NOTIFY_MESSAGE) {
        g_arrivals.push_back(Now());
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Dispatches this thread's messages for `ms` milliseconds, or until `arrivals`
// notifications have come when `arrivals` is not 0.
void Pump(DWORD ms, size_t arrivals = 0) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
        if (arrivals && g_arrivals.size() >= arrivals) return;
        // Unsigned subtraction keeps the elapsed time right even when the tick count wraps to 0
        // during the wait.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return;
        // Sleeps until input comes or the remaining time runs out. The return above keeps ms -
        // elapsed from wrapping below zero.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; main skips
// the call in that case. With 25 values the result is the one at index 12.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
    QueryPerformanceFrequency(&g_frequency);
    HMODULE library = LoadLibraryA("QvLensor.dll");
    if (!library) {
        std::printf("cannot load QvLensor.dll: %lu\n", GetLastError());
        return 1;
    }
    auto entry = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = ClientProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "QvBenchClient";
    RegisterClassA(&windowClass);
    HWND client = CreateWindowExA(0, "QvBenchClient", "client", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    NotificationRequestBlock request = {};
    request.clientWindow = client;
    DWORD started = entry(nullptr, MSG_START_NOTIFICATION, &request);
    HWND notifier = FindWindowA("LensorDevNotification", "Device Notification Window");
    if (!client || started != RES_OK || !notifier) {
        std::printf("cannot start notification: window %p, result 0x%lx, notifier %p\n",
                    static_cast<void*>(client), started, static_cast<void*>(notifier));
        return 1;
    }

    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    // The increment comes in units of 100 ns, so 156,250 becomes 15.625 ms.
    const double tickMs = increment / 10000.0;
    std::printf("debounce %.0f ms; timer tick %.3f ms (GetSystemTimeAdjustment)\n", kDebounceMs, tickMs);
    std::printf("%8s %7s %12s %12s %12s %14s %14s\n", "burst", "bursts", "median ms", "worst ms", "messages",
                "send us/bcast", "within aim");

    struct Plan {
        int broadcasts;
        int bursts;
    };
    const Plan plans[] = {{1, 25}, {10, 25}, {1000, 15}};
    int status = 0;
    for (const Plan& plan : plans) {
        std::vector<double> delays;
        size_t fewest = ~size_t(0), most = 0;
        double sendUs = 0;
        for (int burst = 0; burst < plan.bursts; ++burst) {
            g_arrivals.clear();
            LONGLONG first = Now();
            // SendMessageA returns only after the window has handled the broadcast, so the counter
            // read after the loop marks the end of the last one.
            for (int i = 0; i < plan.broadcasts; ++i) SendMessageA(notifier, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
            LONGLONG last = Now();
            // Microseconds per broadcast: 1,000 broadcasts in 5 ms add 5.0. The sum is divided by
            // the number of bursts when printed.
            sendUs += 1000.0 * Ms(last - first) / plan.broadcasts;
            Pump(5000, 1);
            // With no arrival count this runs the full 700 ms, so a second message is counted here
            // and not in the next burst.
            Pump(static_cast<DWORD>(2 * kDebounceMs));  // anything more that this burst brings
            fewest = std::min(fewest, g_arrivals.size());
            most = std::max(most, g_arrivals.size());
            // A silent burst adds no delay, but it has already set fewest to 0, which fails the
            // aim.
            if (!g_arrivals.empty()) delays.push_back(Ms(g_arrivals[0] - last));
        }
        if (delays.empty()) {
            std::printf("%8d %7d   no notification came\n", plan.broadcasts, plan.bursts);
            status = 1;
            continue;
        }
        double worst = *std::max_element(delays.begin(), delays.end());
        double best = *std::min_element(delays.begin(), delays.end());
        // With a 15.625 ms tick the worst delay may reach 365.625 ms. Missing the aim only prints
        // "no"; the exit status turns 1 only when a whole plan brings no notification.
        bool aim = fewest == 1 && most == 1 && best >= kDebounceMs - 1 && worst <= kDebounceMs + std::max(tickMs, 1.0);
        char messages[32];
        if (fewest == most) std::snprintf(messages, sizeof messages, "%zu", fewest);
        else std::snprintf(messages, sizeof messages, "%zu..%zu", fewest, most);
        std::printf("%8d %7d %12.1f %12.1f %12s %14.1f %14s\n", plan.broadcasts, plan.bursts, Median(delays), worst,
                    messages, sendUs / plan.bursts, aim ? "yes" : "no");
    }
    // Notification stops first, while its client window and the library's code still exist.
    entry(nullptr, MSG_STOP_NOTIFICATION, nullptr);
    DestroyWindow(client);
    FreeLibrary(library);
    return status;
}
