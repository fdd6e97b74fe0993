// The live-handle table's hash, one definition for the C++ (live_handles.h),
// the hand-written path (interface_path.S, through the C preprocessor) and
// the forwarding benchmark's thunk (its inline assembly, by stringizing).
//
// A handle's home slot is the top bits of (address >> LIVE_HASH_ALIGN_SHIFT)
// * LIVE_HASH_MULTIPLIER: the low bits of a handle's address are always 0,
// and the multiplier (2^32 divided by the golden ratio, odd) spreads the rest
// over the top bits. A table of 2^n slots takes the top n bits: its shift is
// 32 - n. Plain literals, so that they read the same to the assembler.
#pragma once

#define LIVE_HASH_ALIGN_SHIFT 3
#define LIVE_HASH_MULTIPLIER 0x9E3779B1
// The first table that is allocated has 2^LIVE_HASH_FIRST_BITS slots.
#define LIVE_HASH_FIRST_BITS 6

#ifndef __ASSEMBLER__

namespace live_hash {

// The home slot of the handle at `address` in a table whose shift is `shift`.
inline unsigned HomeSlot(unsigned address, unsigned shift) {
    return ((address >> LIVE_HASH_ALIGN_SHIFT) * LIVE_HASH_MULTIPLIER) >> shift;
}

// The shift of a table of 2^bits slots.
constexpr unsigned ShiftFor(unsigned bits) { return 32 - bits; }

}  // namespace live_hash

#endif  // __ASSEMBLER__
