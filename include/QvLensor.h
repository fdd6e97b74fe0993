/*
 * QvLensor.h - the public interface of QvLensor.dll, the camera device manager.
 *
 * For camera applications (QvLensorEntryPoint), setup programs
 * (QvLensorInstallEntryPoint), camera module authors (ModuleEntryPoint) and
 * status plug-in authors (PlugInEntryPoint). Plain C89, usable from C++.
 *
 * Every parameter block below has the exact layout the library reads and
 * writes: 32-bit little-endian fields and fixed-size ANSI text fields, with
 * no padding. The sizes are checked at compile time.
 */
#ifndef QVLENSOR_H
#define QVLENSOR_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version of this header and of QvLensor.dll ------------------------ */

/* The file version of the QvLensor.dll that this header describes (its
 * version resource holds MAJOR.MINOR.PATCH.0). MSG_GET_VERSION answers
 * something else: the version of the database, DATABASE_VERSION. */
#define QVLENSOR_VERSION_MAJOR  1
#define QVLENSOR_VERSION_MINOR  0
#define QVLENSOR_VERSION_PATCH  0
#define QVLENSOR_VERSION_STRING "1.0.0"
/* One number to compare against: 0x00MMmmpp, 0x00010000 for 1.0.0. */
#define QVLENSOR_VERSION \
    ((QVLENSOR_VERSION_MAJOR << 16) | (QVLENSOR_VERSION_MINOR << 8) | QVLENSOR_VERSION_PATCH)

/* ---- Result codes ------------------------------------------------------ */

#define RES_OK                  0x0000u
#define RES_NOT_SUPPORTED       0x5000u /* the code is not a message of this export */
#define RES_INVALID_HANDLE      0x5001u /* not a live interface handle, or a fault while forwarding */
#define RES_MODULE_ERROR        0x5002u /* the module cannot be found, loaded or bound */
/*                              0x5003u    never produced; reserved */
#define RES_NOT_OPEN            0x5004u /* the manager is not open */
#define RES_REGISTRY_ERROR      0x5005u /* a key or value of the database cannot be used */
#define RES_INTERFACES_OPEN     0x5006u /* the last closing found interface handles open */
#define RES_INSTALL_FAILED      0x5007u /* a registration cannot be completed */
#define RES_NOT_REMOVABLE       0x5008u /* the device is not registered as removable by name */
#define RES_DEVICE_NOT_FOUND    0x5009u /* neither a plug-in nor Plug and Play knows the device */
#define RES_BAD_VERSION         0x500Au /* the structure version of an install block is too new */
#define RES_MORE_DATA           0x500Bu /* the caller's block was too small; it holds what fit */
#define RES_ALREADY_ACTIVE      0x500Cu /* notification is already running */
#define RES_INVALID_PARAMETER   0x500Du /* the block is contradictory, malformed or not accessible */
#define RES_RESERVED_CODE       0x500Eu /* an open command lies in 0xCE..0x140 */
#define RES_MODULE_EXCEPTION    0x500Fu /* a fault or exception escaped a module */

/* ---- Runtime messages (QvLensorEntryPoint) ----------------------------- */

#define MSG_GET_VERSION         0x101u  /* DWORD*, out: the database version (0x101) */
#define MSG_GET_RESERVED        0x102u  /* DWORD*, out: always 0 */
#define MSG_OPEN                0x103u  /* no block */
#define MSG_CLOSE               0x104u  /* no block */
#define MSG_OPEN_INTERFACE      0x105u  /* OpenInterfaceBlock* */
#define MSG_CLOSE_INTERFACE     0x106u  /* the handle argument; no block */
#define MSG_ENUM_DEVICES        0x107u  /* DeviceListBlock* */
#define MSG_GET_DEVICE_COUNT    0x108u  /* DWORD*, out */
#define MSG_START_NOTIFICATION  0x109u  /* NotificationRequestBlock* */
#define MSG_STOP_NOTIFICATION   0x10Au  /* no block */
#define MSG_GET_DEVICE_STATUS   0x10Bu  /* DeviceStatusRecord* */
#define MSG_GET_STATUS_COUNT    0x10Cu  /* DWORD*, out */
#define MSG_ENUM_DEVICE_STATUS  0x10Du  /* DeviceStatusListBlock* */

/* ---- Install messages (QvLensorInstallEntryPoint) ---------------------- */

#define IMSG_BEGIN_INSTALL          0x202u  /* no block */
#define IMSG_END_INSTALL            0x203u  /* no block */
#define IMSG_REGISTER_INTERFACES    0x204u  /* InterfaceRegistrationBlock* */
#define IMSG_UNREGISTER_INTERFACES  0x205u  /* InterfaceRegistrationBlock* (names only) */
#define IMSG_REGISTER_DEVICE        0x206u  /* DeviceRegistrationBlock* */
#define IMSG_UNREGISTER_DEVICE      0x207u  /* DeviceUnregistrationBlock* */

/* ---- Messages the manager sends ---------------------------------------- */

#define PMSG_QUERY_CAPS         0x302u  /* to a status plug-in: PlugInCapsBlock* */
#define PMSG_QUERY_STATUS       0x303u  /* to a status plug-in: DeviceStatusRecord* */
#define NOTIFY_MESSAGE          0x800u  /* to the client window: wParam = NotificationRecord* */

/* ---- Constants ---------------------------------------------------------- */

#define DATABASE_VERSION        0x101u  /* database Version and current install layout */
#define INSTALL_FLAG_BY_NAME    0x1u
#define INSTALL_FLAG_PLUGIN     0x2u
#define MODULE_TYPE_DLL         0x100u
#define RESERVED_CODE_FIRST     0xCEu   /* open commands 0xCE..0x140 are the manager's */
#define RESERVED_CODE_LAST      0x140u

#define NOTIFY_DEVICES_CHANGED  1u
#define NOTIFY_DEVICE_ARRIVED   2u
#define NOTIFY_DEVICE_REMOVED   3u

#define PLUGIN_STATUS_SUPPORT_FIELD 2   /* index of the status support field of PlugInCapsBlock */

#define QV_INTERFACE_NAME_LEN   128     /* interface names, module paths, entry points */
#define QV_DEVICE_NAME_LEN      256     /* device names in runtime blocks */
#define QV_INSTALL_NAME_LEN     128     /* device names and plug-in paths in install blocks */
#define QV_GUID_TEXT_LEN        64      /* class GUID texts and hardware identifiers */
#define QV_DESCRIPTION_LEN      336     /* NotificationRecord description field */

/* ---- Entry points -------------------------------------------------------- */

DWORD WINAPI QvLensorEntryPoint(void *handle, DWORD message, void *parameter);
DWORD WINAPI QvLensorInstallEntryPoint(DWORD message, void *parameter);

typedef DWORD (WINAPI *QvLensorEntryPointFn)(void *handle, DWORD message, void *parameter);
typedef DWORD (WINAPI *QvLensorInstallEntryPointFn)(DWORD message, void *parameter);

/* Exported by every interface module under the name stored as its ModuleEP.
 * context: 0 until the first successful open command on the handle, then the
 * value the module left at the context offset of that command's block. */
typedef DWORD (WINAPI *ModuleEntryPoint)(DWORD context, DWORD message, void *block);

/* Exported by every status plug-in as "QvLensorPlugInEntryPoint". */
typedef DWORD (WINAPI *PlugInEntryPoint)(DWORD message, void *block);
#define QVLENSOR_PLUGIN_ENTRY_NAME "QvLensorPlugInEntryPoint"

/* Packed with the pragma itself, not <pshpack1.h>: clang in MSVC mode warns
 * about a packing changed inside an included file. */
#pragma pack(push, 1)

/* ---- Runtime blocks ------------------------------------------------------ */

/* MSG_OPEN_INTERFACE */
typedef struct OpenInterfaceBlock {
    char  interfaceName[QV_INTERFACE_NAME_LEN];   /* in */
    char  deviceName[QV_DEVICE_NAME_LEN];         /* in */
    void *handle;                                 /* out: the handle, or 0 */
} OpenInterfaceBlock;

/* MSG_ENUM_DEVICES: count slots follow the count field. */
typedef struct DeviceListBlock {
    DWORD count;                                  /* in: capacity; out: names written */
    char  names[1][QV_DEVICE_NAME_LEN];
} DeviceListBlock;
#define DEVICE_LIST_BLOCK_SIZE(capacity) (4u + (DWORD)(capacity) * QV_DEVICE_NAME_LEN)

/* MSG_GET_DEVICE_STATUS, PMSG_QUERY_STATUS, and each record of the status list. */
typedef struct DeviceStatusRecord {
    char  deviceName[QV_DEVICE_NAME_LEN];
    DWORD status;                                 /* 1 present, 0 absent, or a plug-in's value */
} DeviceStatusRecord;

/* MSG_ENUM_DEVICE_STATUS */
typedef struct DeviceStatusListBlock {
    DWORD              count;                     /* in: capacity; out: records filled */
    DeviceStatusRecord records[1];
} DeviceStatusListBlock;
#define DEVICE_STATUS_LIST_BLOCK_SIZE(capacity) (4u + (DWORD)(capacity) * sizeof(DeviceStatusRecord))

/* MSG_START_NOTIFICATION. The description is read up to its NUL; it holds at
 * most 335 characters. A caller may pass a block that ends after that NUL. */
typedef struct NotificationRequestBlock {
    HWND  clientWindow;                           /* receives NOTIFY_MESSAGE; must not be 0 */
    LONG  deviceNamed;                            /* non-zero: watch the device described below */
    char  description[QV_DESCRIPTION_LEN];
} NotificationRequestBlock;

/* Posted by address with NOTIFY_MESSAGE; read it while handling the message. */
typedef struct NotificationRecord {
    DWORD eventCode;                              /* NOTIFY_DEVICES_CHANGED, _ARRIVED, _REMOVED */
    char  description[QV_DESCRIPTION_LEN];        /* codes 2 and 3 with a watched device */
} NotificationRecord;

/* ---- Status plug-in blocks ----------------------------------------------- */

/* PMSG_QUERY_CAPS: zeroed by the manager; a non-zero field 2 declares that the
 * plug-in answers PMSG_QUERY_STATUS. The other fields are the plug-in's own. */
typedef struct PlugInCapsBlock {
    DWORD fields[52];
} PlugInCapsBlock;

/* ---- Install blocks ------------------------------------------------------ */

/* One entry of IMSG_REGISTER_INTERFACES, current layout (version 0x101). */
typedef struct InterfaceEntry {
    char  name[QV_INTERFACE_NAME_LEN];
    DWORD deviceNameOffset;                       /* R1OValue */
    DWORD contextOffset;                          /* R2OValue */
    DWORD openCommand;                            /* MOCValue; outside 0xCE..0x140 */
    DWORD created;                                /* out: 1 when this call created it */
} InterfaceEntry;

/* The same, older layout (any version below 0x101): R1OValue is stored as 4. */
typedef struct InterfaceEntryLegacy {
    char  name[QV_INTERFACE_NAME_LEN];
    DWORD contextOffset;
    DWORD openCommand;
    DWORD created;
} InterfaceEntryLegacy;

/* IMSG_REGISTER_INTERFACES and IMSG_UNREGISTER_INTERFACES: count entries follow,
 * InterfaceEntry for version 0x101, InterfaceEntryLegacy otherwise. */
typedef struct InterfaceRegistrationBlock {
    DWORD version;
    LONG  count;
    /* entries follow */
} InterfaceRegistrationBlock;

/* One module entry of IMSG_REGISTER_DEVICE, both layouts. */
typedef struct ModuleEntry {
    char  interfaceName[QV_INTERFACE_NAME_LEN];
    DWORD moduleType;                             /* MODULE_TYPE_DLL */
    char  moduleName[QV_INTERFACE_NAME_LEN];      /* stored whole, 128 bytes */
    char  entryPointName[QV_INTERFACE_NAME_LEN];  /* stored whole, 128 bytes */
} ModuleEntry;

/* IMSG_REGISTER_DEVICE, current layout: count ModuleEntry records follow. */
typedef struct DeviceRegistrationBlock {
    DWORD version;                                /* DATABASE_VERSION */
    DWORD flags;                                  /* INSTALL_FLAG_BY_NAME, INSTALL_FLAG_PLUGIN */
    char  classGuid[QV_GUID_TEXT_LEN];            /* "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" */
    char  hardwareId[QV_GUID_TEXT_LEN];
    char  deviceName[QV_INSTALL_NAME_LEN];
    char  plugInPath[QV_INSTALL_NAME_LEN];
    LONG  count;
    /* entries follow */
} DeviceRegistrationBlock;

/* IMSG_REGISTER_DEVICE, older layout (version below 0x101): always by search. */
typedef struct DeviceRegistrationBlockLegacy {
    DWORD version;
    char  classGuid[QV_GUID_TEXT_LEN];
    char  hardwareId[QV_GUID_TEXT_LEN];
    LONG  count;
    /* entries follow */
} DeviceRegistrationBlockLegacy;

/* IMSG_UNREGISTER_DEVICE, current layout: the head of DeviceRegistrationBlock. */
typedef struct DeviceUnregistrationBlock {
    DWORD version;                                /* DATABASE_VERSION */
    DWORD flags;                                  /* not read */
    char  classGuid[QV_GUID_TEXT_LEN];
    char  hardwareId[QV_GUID_TEXT_LEN];           /* empty for a removal by name */
    char  deviceName[QV_INSTALL_NAME_LEN];        /* empty for a removal by class */
} DeviceUnregistrationBlock;

/* IMSG_UNREGISTER_DEVICE, older layout (any other version): by class. */
typedef struct DeviceUnregistrationBlockLegacy {
    DWORD version;
    char  classGuid[QV_GUID_TEXT_LEN];
    char  hardwareId[QV_GUID_TEXT_LEN];
} DeviceUnregistrationBlockLegacy;

#pragma pack(pop)

/* ---- Layout checks --------------------------------------------------------- */

#define QV_LAYOUT_CHECK(name, cond) typedef char qv_layout_check_##name[(cond) ? 1 : -1]
#define QV_OFFSET(type, field) offsetof(type, field)

QV_LAYOUT_CHECK(open_interface, sizeof(OpenInterfaceBlock) == 388 && QV_OFFSET(OpenInterfaceBlock, handle) == 384);
QV_LAYOUT_CHECK(device_list, QV_OFFSET(DeviceListBlock, names) == 4);
QV_LAYOUT_CHECK(status_record, sizeof(DeviceStatusRecord) == 260 && QV_OFFSET(DeviceStatusRecord, status) == 256);
QV_LAYOUT_CHECK(status_list, QV_OFFSET(DeviceStatusListBlock, records) == 4);
QV_LAYOUT_CHECK(notify_request, QV_OFFSET(NotificationRequestBlock, description) == 8);
QV_LAYOUT_CHECK(notify_record, sizeof(NotificationRecord) == 340);
QV_LAYOUT_CHECK(caps, sizeof(PlugInCapsBlock) == 208);
QV_LAYOUT_CHECK(interface_entry, sizeof(InterfaceEntry) == 144 && QV_OFFSET(InterfaceEntry, created) == 140);
QV_LAYOUT_CHECK(interface_entry_legacy, sizeof(InterfaceEntryLegacy) == 140);
QV_LAYOUT_CHECK(interface_block, sizeof(InterfaceRegistrationBlock) == 8);
QV_LAYOUT_CHECK(module_entry, sizeof(ModuleEntry) == 388 && QV_OFFSET(ModuleEntry, entryPointName) == 260);
QV_LAYOUT_CHECK(device_block, sizeof(DeviceRegistrationBlock) == 396 && QV_OFFSET(DeviceRegistrationBlock, count) == 392);
QV_LAYOUT_CHECK(device_block_legacy, sizeof(DeviceRegistrationBlockLegacy) == 136);
QV_LAYOUT_CHECK(unregister_block, sizeof(DeviceUnregistrationBlock) == 264);
QV_LAYOUT_CHECK(unregister_block_legacy, sizeof(DeviceUnregistrationBlockLegacy) == 132);

/* ---- Result names -------------------------------------------------------- */

/* Header-only (the library exports nothing but its two entry points).
 * QvLensorResultName gives a result code's name ("RES_MORE_DATA"), or a null
 * pointer for a value that is not one of the manager's codes: an interface
 * message returns the module's own results unchanged. QvLensorResultMeaning
 * gives one line on what the code means, for every value. This is the one
 * table of result names: the library's trace and its tools name results by
 * it too. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define QV_INLINE inline
#elif defined(__GNUC__)
#define QV_INLINE __inline__
#elif defined(_MSC_VER)
#define QV_INLINE __inline
#else
#define QV_INLINE
#endif

static QV_INLINE const char *QvLensorResultText(DWORD result, int meaning) {
#define QV_RESULT(code, text) case code: return meaning ? text : #code;
    switch (result) {
    QV_RESULT(RES_OK, "success")
    QV_RESULT(RES_NOT_SUPPORTED, "the code is not a message of this export (or no handle came with it)")
    QV_RESULT(RES_INVALID_HANDLE, "not an open interface handle, a fault while forwarding, or an open command block that is not writable")
    QV_RESULT(RES_MODULE_ERROR, "the device has no module for the interface, or it cannot be loaded or bound to its entry point")
    QV_RESULT(RES_NOT_OPEN, "the operation needs the manager to be open (MSG_OPEN or IMSG_BEGIN_INSTALL first)")
    QV_RESULT(RES_REGISTRY_ERROR, "the database, or a key or value of it, cannot be opened, created, read or written")
    QV_RESULT(RES_INTERFACES_OPEN, "the last closing found interface handles open; the manager is closed all the same")
    QV_RESULT(RES_INSTALL_FAILED, "a registration cannot be completed (an unknown interface, a name that does not fit, a key that cannot be written)")
    QV_RESULT(RES_NOT_REMOVABLE, "the device is not registered, or not registered by name, so it cannot be removed by name")
    QV_RESULT(RES_DEVICE_NOT_FOUND, "neither the device's status plug-in nor Plug and Play knows the device")
    QV_RESULT(RES_BAD_VERSION, "the structure version of the install block is above DATABASE_VERSION")
    QV_RESULT(RES_MORE_DATA, "more devices than the block has room for; it holds the first ones")
    QV_RESULT(RES_ALREADY_ACTIVE, "notification is already running in this process")
    QV_RESULT(RES_INVALID_PARAMETER, "the block is null or cannot be read or written, contradicts itself or does not fit its fields")
    QV_RESULT(RES_RESERVED_CODE, "an open command lies in 0xCE..0x140, which the manager keeps for itself")
    QV_RESULT(RES_MODULE_EXCEPTION, "a fault or exception escaped the module's entry point; the handle stays usable")
    }
#undef QV_RESULT
    return meaning ? "not a code of the manager: the module's own result" : 0;
}

static QV_INLINE const char *QvLensorResultName(DWORD result) { return QvLensorResultText(result, 0); }
static QV_INLINE const char *QvLensorResultMeaning(DWORD result) { return QvLensorResultText(result, 1); }

#ifdef __cplusplus
}
#endif

#endif /* QVLENSOR_H */
