// The memory of interface handles. A handle's address is its identity for the
// application, so a closed handle's address must not come back as another
// handle soon: a stray message or a second MSG_CLOSE_INTERFACE on the closed
// one would reach the new one. The heap hands a freed block to the next
// allocation of its size at once; this memory does not.
//
// Handles are slots of a handle's size rounded up to 8 bytes (13 to a page),
// carved in address order from pages of address space reserved a region at
// a time. A page whose slots have all been handed out and closed is
// decommitted at once and rests in a queue: its address space stays
// reserved, so no other allocation of the process takes it, and a stale
// handle into it faults when it is read (the probes answer
// RES_INVALID_HANDLE). A new page is carved, in this order of preference:
// from the reserved space not yet used; from the page that has rested
// longest, once at least kReuseDistance handles have been opened since its
// last slot was closed (the live-handle registry counts the openings that
// succeeded); from a newly reserved region.
//
// So a closed handle's address is taken again only after at least
// kReuseDistance further openings, and the committed memory of closed
// handles is the closed slots of pages that still hold an open handle, and
// of the one page being carved: a page whose handles are all closed costs
// only address space. A handle that is destroyed without ever being given to
// the application (its opening failed) has no identity to keep: its slot is
// handed out again first.
#pragma once

namespace handle_memory {

// How many openings at least pass before a closed handle's address is taken again.
constexpr unsigned kReuseDistance = 4096;

// A slot for a new InterfaceHandle, or null when no memory can be had. Takes the
// handle memory's lock (it guards every page, region and queue of this
// memory); may reserve and commit memory under it, and waits for nothing else.
void* Take();

// Gives back the slot of a handle that was closed: its address rests. Takes
// the handle memory's lock; decommits the page under it when this was the
// page's last slot in use.
void Release(void* slot);

// Gives back the slot of a handle that the application never received: the
// next Take hands it out again. Takes the handle memory's lock.
void GiveBack(void* slot);

// Releases every region, the slots of handles still open included; at process
// detach, when nothing takes or releases any more.
void Shutdown();

}  // namespace handle_memory
