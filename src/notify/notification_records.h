// The records that NOTIFY_MESSAGE carries by address. A client reads a record
// when it handles the message, which may come after notification was stopped
// and the library unloaded; so the records lie in a ring of the process's
// own that outlives every load of the library, and a record is not written
// again before kRecordRingSize later notifications have been posted. Those
// come at least DEBOUNCE_DELAY_MS apart, so a record stays as it was posted
// for at least kRecordRingSize * 350 ms (11.2 s) after its post.
#pragma once

#include <windows.h>

#include "QvLensor.h"

constexpr DWORD kRecordRingSize = 32;

struct NotificationRing {
    DWORD signature;
    DWORD next;  // the slot that the next notification takes
    NotificationRecord records[kRecordRingSize];
};

// The process's ring: the one an earlier load of the library left, or a new
// one. Null when no memory can be had. Callers serialise (the start).
NotificationRing* ProcessRecordRing();

// The next record of the ring, holding the description of the one before it
// (a notification that writes none leaves the last description as it was).
// On the notification thread only.
NotificationRecord& TakeNextRecord(NotificationRing& ring);
