/*
 * The demo capture protocol: the interface that the sample camera module
 * implements and the sample application speaks. An interface's protocol is
 * agreed between its modules and its applications; the manager knows only its
 * open command and the two offsets registered with it.
 */
#ifndef DEMO_PROTOCOL_H
#define DEMO_PROTOCOL_H

#include <QvLensor.h>

#define DEMO_INTERFACE_NAME     "LensorDemoCapture"
#define DEMO_MODULE_FILE        "DemoCamera.dll"
#define DEMO_MODULE_ENTRY       "DemoCameraEntryPoint"
#define DEMO_PLUGIN_FILE        "DemoStatus.dll"
#define DEMO_DEVICE_NAME        "Demo Camera"
/* A Plug and Play camera of the demo: registered by a search of its setup
 * class (Imaging devices) for its hardware identifier, under the DriverDesc
 * of its driver. */
#define DEMO_PNP_CLASS_GUID     "{6bdd1fc6-810f-11d0-bec7-08002be2092f}"
#define DEMO_PNP_HARDWARE_ID    "QVDEMO\\USBCAM"
#define DEMO_PNP_DEVICE_NAME    "Demo USB Camera"

/* The messages. DEMO_MSG_OPEN is the interface's open command. */
#define DEMO_MSG_OPEN           0x400u  /* DemoOpenBlock */
#define DEMO_MSG_GET_INFO       0x401u  /* DemoInfoBlock */
#define DEMO_MSG_CAPTURE        0x402u  /* DemoFrameBlock */
#define DEMO_MSG_CLOSE          0x403u  /* no block */

/* Module results of its own. */
#define DEMO_ERR_NOT_OPEN       0x7001u /* a message before DEMO_MSG_OPEN */
#define DEMO_ERR_BAD_BLOCK      0x7002u

#define DEMO_FRAME_WIDTH        32
#define DEMO_FRAME_HEIGHT       12

#include <pshpack1.h>

/* DEMO_MSG_OPEN: the manager writes the device name at offset 4 (the
 * interface's device-name offset) and takes the module's context from offset
 * 260 (its context offset) when the module answers RES_OK. */
typedef struct DemoOpenBlock {
    DWORD size;                             /* sizeof(DemoOpenBlock) */
    char  deviceName[QV_DEVICE_NAME_LEN];   /* written by the manager */
    DWORD context;                          /* written by the module */
} DemoOpenBlock;

typedef struct DemoInfoBlock {
    DWORD size;
    DWORD width;
    DWORD height;
    char  model[64];
} DemoInfoBlock;

typedef struct DemoFrameBlock {
    DWORD size;
    DWORD frameNumber;                      /* 1 for the first frame of an opening */
    DWORD width;
    DWORD height;
    BYTE  pixels[DEMO_FRAME_WIDTH * DEMO_FRAME_HEIGHT]; /* 8-bit grey */
} DemoFrameBlock;

#include <poppack.h>

#define DEMO_DEVICE_NAME_OFFSET 4u
#define DEMO_CONTEXT_OFFSET     260u

#endif /* DEMO_PROTOCOL_H */
