/*
 * A sample camera application.
 *
 *   demo_app list                  the registered cameras and whether each is present
 *   demo_app capture [DEVICE]      opens the demo capture interface of DEVICE
 *                                  ("Demo Camera" by default) and captures two frames
 *   demo_app watch DESCRIPTION [N] waits for N (default 2) notifications about the
 *                                  device of that Plug and Play description, at most 30 s
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo_protocol.h"

/* The result's name and meaning from the header; a module's own codes by number. */
static DWORD Check(const char *what, DWORD result) {
    /* The name is NULL for a code the header has no name for, such as DEMO_ERR_NOT_OPEN from the
       module; the hexadecimal form then keeps it identifiable. */
    const char *name = QvLensorResultName(result);
    if (name)
        printf("  %-40s %s\n", what, name);
    else
        printf("  %-40s 0x%lX, %s\n", what, (unsigned long)result, QvLensorResultMeaning(result));
    if (result != RES_OK) printf("    (%s)\n", QvLensorResultMeaning(result));
    return result;
}

/* Sizes a block from MSG_GET_STATUS_COUNT, has MSG_ENUM_DEVICE_STATUS fill it, and prints the
   records. Returns 0 only if the enumeration succeeded. */
static int List(void) {
    DWORD count = 0, i, result;
    DeviceStatusListBlock *list;
    if (Check("MSG_OPEN", QvLensorEntryPoint(NULL, MSG_OPEN, NULL)) != RES_OK) return 1;
    Check("MSG_GET_STATUS_COUNT", QvLensorEntryPoint(NULL, MSG_GET_STATUS_COUNT, &count));
    /* The extra record keeps room for one entry even when the count is 0 or could not be read. */
    list = (DeviceStatusListBlock *)calloc(1, DEVICE_STATUS_LIST_BLOCK_SIZE(count + 1));
    if (!list) return 1;
    list->count = count;
    result = Check("MSG_ENUM_DEVICE_STATUS", QvLensorEntryPoint(NULL, MSG_ENUM_DEVICE_STATUS, list));
    /* The result is part of the loop condition, so a failed enumeration prints no records. */
    for (i = 0; result == RES_OK && i < list->count; ++i)
        printf("    %-36s %s\n", list->records[i].deviceName, list->records[i].status == 1 ? "present" : "absent");
    free(list);
    Check("MSG_CLOSE", QvLensorEntryPoint(NULL, MSG_CLOSE, NULL));
    return result == RES_OK ? 0 : 1;
}

static void PrintFrame(const DemoFrameBlock *frame) {
    /* Ten shades from dark to light, at indexes 0 to 9. */
    static const char shades[] = " .:-=+*#%@";
    DWORD x, y;
    printf("    frame %lu, %lux%lu\n", (unsigned long)frame->frameNumber, (unsigned long)frame->width,
           (unsigned long)frame->height);
    for (y = 0; y < frame->height; ++y) {
        printf("    |");
        /* Scales a grey value of 0 to 255 onto those indexes: 0 gives 0 (a space), 128 gives 1152
           / 255 = 4 ('='), and 255 gives 9 ('@'). */
        for (x = 0; x < frame->width; ++x) putchar(shades[frame->pixels[y * frame->width + x] * 9 / 255]);
        printf("|\n");
    }
}

/* Opens in three layers: the manager, the interface, then the module's own session. After the
   interface is open, a failure is only recorded in failed, so the closing messages are still sent. */
static int Capture(const char *device) {
    OpenInterfaceBlock open;
    DemoOpenBlock demoOpen;
    DemoInfoBlock info;
    DemoFrameBlock frame;
    void *handle;
    int i, failed = 0;

    if (Check("MSG_OPEN", QvLensorEntryPoint(NULL, MSG_OPEN, NULL)) != RES_OK) return 1;
    memset(&open, 0, sizeof(open));
    lstrcpynA(open.interfaceName, DEMO_INTERFACE_NAME, sizeof(open.interfaceName));
    lstrcpynA(open.deviceName, device, sizeof(open.deviceName));
    if (Check("MSG_OPEN_INTERFACE " DEMO_INTERFACE_NAME, QvLensorEntryPoint(NULL, MSG_OPEN_INTERFACE, &open)) != RES_OK) {
        /* Balances the MSG_OPEN above, since no interface handle exists to close. */
        QvLensorEntryPoint(NULL, MSG_CLOSE, NULL);
        return 1;
    }
    /* The messages to the module and MSG_CLOSE_INTERFACE go through this handle; the manager's own
       messages pass NULL. */
    handle = open.handle;

    memset(&demoOpen, 0, sizeof(demoOpen));
    /* The module answers DEMO_ERR_BAD_BLOCK to a block whose size is smaller than its structure,
       so each block states its size before it is sent. */
    demoOpen.size = sizeof(demoOpen);
    failed |= Check("DEMO_MSG_OPEN (the open command)", QvLensorEntryPoint(handle, DEMO_MSG_OPEN, &demoOpen)) != RES_OK;
    printf("    the manager wrote the device name \"%s\" into the block\n", demoOpen.deviceName);
    memset(&info, 0, sizeof(info));
    info.size = sizeof(info);
    failed |= Check("DEMO_MSG_GET_INFO", QvLensorEntryPoint(handle, DEMO_MSG_GET_INFO, &info)) != RES_OK;
    printf("    %s, %lux%lu\n", info.model, (unsigned long)info.width, (unsigned long)info.height);
    for (i = 0; i < 2; ++i) {
        /* Cleared for each frame: if the module refuses the capture, width and height stay 0 and
           PrintFrame draws no rows instead of the previous picture. */
        memset(&frame, 0, sizeof(frame));
        frame.size = sizeof(frame);
        failed |= Check("DEMO_MSG_CAPTURE", QvLensorEntryPoint(handle, DEMO_MSG_CAPTURE, &frame)) != RES_OK;
        PrintFrame(&frame);
    }
    /* Closes in the reverse order of opening. The module frees its session on DEMO_MSG_CLOSE, so
       this must go out while the handle is still open. */
    failed |= Check("DEMO_MSG_CLOSE", QvLensorEntryPoint(handle, DEMO_MSG_CLOSE, NULL)) != RES_OK;
    failed |= Check("MSG_CLOSE_INTERFACE", QvLensorEntryPoint(handle, MSG_CLOSE_INTERFACE, NULL)) != RES_OK;
    failed |= Check("MSG_CLOSE", QvLensorEntryPoint(NULL, MSG_CLOSE, NULL)) != RES_OK;
    return failed;
}

static const char *EventName(DWORD code) {
    switch (code) {
    case NOTIFY_DEVICES_CHANGED: return "NOTIFY_DEVICES_CHANGED (some device changed)";
    case NOTIFY_DEVICE_ARRIVED: return "NOTIFY_DEVICE_ARRIVED";
    case NOTIFY_DEVICE_REMOVED: return "NOTIFY_DEVICE_REMOVED";
    default: return "an unknown event";
    }
}

/* Registers a hidden window for notifications and pumps this thread's messages until enough have
   arrived or the deadline passes. */
static int Watch(const char *description, int wanted) {
    NotificationRequestBlock request;
    HWND window;
    MSG msg;
    int received = 0;
    DWORD deadline = GetTickCount() + 30000;

    /* Any window of this thread receives the notifications; it is never shown. */
    window = CreateWindowExA(0, "STATIC", "demo_app", 0, 0, 0, 0, 0, NULL, NULL, GetModuleHandleA(NULL), NULL);
    if (!window) return 1;
    memset(&request, 0, sizeof(request));
    request.clientWindow = window;
    /* The description is read from the block only when this is nonzero. */
    request.deviceNamed = 1;
    lstrcpynA(request.description, description, sizeof(request.description));
    if (Check("MSG_START_NOTIFICATION", QvLensorEntryPoint(NULL, MSG_START_NOTIFICATION, &request)) != RES_OK) {
        DestroyWindow(window);
        return 1;
    }
    printf("    watching \"%s\"\n", description);
    while (received < wanted && GetTickCount() < deadline) {
        /* The 100 ms timeout brings the loop back to check the deadline even when no message
           arrives. */
        if (MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0) continue;
        /* Empties the queue before waiting again, because the wait does not wake for messages that
           were already seen and left there. */
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == NOTIFY_MESSAGE) {
                const NotificationRecord *record = (const NotificationRecord *)msg.wParam;
                printf("    NOTIFY_MESSAGE: %s", EventName(record->eventCode));
                /* The general change event is printed without a description; the other events show
                   the record's. */
                if (record->eventCode != NOTIFY_DEVICES_CHANGED) printf(", \"%s\"", record->description);
                printf("\n");
                ++received;
            }
            DispatchMessageA(&msg);
        }
    }
    /* Stopped while the window still exists, so the registration does not outlive its target. */
    Check("MSG_STOP_NOTIFICATION", QvLensorEntryPoint(NULL, MSG_STOP_NOTIFICATION, NULL));
    DestroyWindow(window);
    return received == wanted ? 0 : 1;
}

int main(int argc, char **argv) {
    /* Unbuffered, so each line appears at once, even when the output is redirected. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "list") == 0) return List();
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "capture") == 0) return Capture(argc == 3 ? argv[2] : DEMO_DEVICE_NAME);
    /* A count that atoi cannot parse becomes 0, which ends the watch without waiting. */
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "watch") == 0) return Watch(argv[2], argc == 4 ? atoi(argv[3]) : 2);
    fprintf(stderr, "usage: demo_app list | capture [DEVICE] | watch DESCRIPTION [COUNT]\n");
    /* Sets a usage error apart from a failed operation, which returns 1. */
    return 2;
}
