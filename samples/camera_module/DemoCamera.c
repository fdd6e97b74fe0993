/*
 * A sample camera module: implements the demo capture protocol for a camera
 * that paints a moving test pattern. Each opening of the interface gets its
 * own session; its address is the context the manager hands back with every
 * later message of that opening.
 */
#include <string.h>

#include "demo_protocol.h"

typedef struct Session {
    char  deviceName[QV_DEVICE_NAME_LEN];
    DWORD frames;
} Session;

static DWORD Open(DemoOpenBlock *block) {
    Session *session;
    if (block->size < sizeof(DemoOpenBlock)) return DEMO_ERR_BAD_BLOCK;
    session = (Session *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Session));
    if (!session) return DEMO_ERR_BAD_BLOCK;
    /* The manager wrote the name of the device that the application opened. */
    lstrcpynA(session->deviceName, block->deviceName, sizeof(session->deviceName));
    block->context = (DWORD)(ULONG_PTR)session;
    return RES_OK;
}

static DWORD GetInfo(const Session *session, DemoInfoBlock *block) {
    if (!block || block->size < sizeof(DemoInfoBlock)) return DEMO_ERR_BAD_BLOCK;
    block->width = DEMO_FRAME_WIDTH;
    block->height = DEMO_FRAME_HEIGHT;
    lstrcpynA(block->model, "Test pattern camera on ", sizeof(block->model));
    lstrcpynA(block->model + lstrlenA(block->model), session->deviceName,
              (int)sizeof(block->model) - lstrlenA(block->model));
    return RES_OK;
}

static DWORD Capture(Session *session, DemoFrameBlock *block) {
    DWORD x, y;
    if (!block || block->size < sizeof(DemoFrameBlock)) return DEMO_ERR_BAD_BLOCK;
    block->frameNumber = ++session->frames;
    block->width = DEMO_FRAME_WIDTH;
    block->height = DEMO_FRAME_HEIGHT;
    /* A diagonal ramp that moves one pixel per frame. */
    for (y = 0; y < DEMO_FRAME_HEIGHT; ++y)
        for (x = 0; x < DEMO_FRAME_WIDTH; ++x)
            block->pixels[y * DEMO_FRAME_WIDTH + x] = (BYTE)(((x + y + session->frames) * 255) / (DEMO_FRAME_WIDTH + DEMO_FRAME_HEIGHT));
    return RES_OK;
}

DWORD WINAPI DemoCameraEntryPoint(DWORD context, DWORD message, void *block) {
    Session *session = (Session *)(ULONG_PTR)context;
    if (message == DEMO_MSG_OPEN) return Open((DemoOpenBlock *)block);
    if (!session) return DEMO_ERR_NOT_OPEN;
    switch (message) {
    case DEMO_MSG_GET_INFO: return GetInfo(session, (DemoInfoBlock *)block);
    case DEMO_MSG_CAPTURE:  return Capture(session, (DemoFrameBlock *)block);
    case DEMO_MSG_CLOSE:    HeapFree(GetProcessHeap(), 0, session); return RES_OK;
    default:                return RES_NOT_SUPPORTED;
    }
}
