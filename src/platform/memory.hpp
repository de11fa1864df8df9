#pragma once
// How the allocator treats large blocks.

namespace stelvane::platform {

// Makes blocks of 256 KiB and more go back to the system as soon as they are
// freed. glibc raises its mapping threshold after the first free and then keeps
// such blocks (mallopt fixes it); macOS's allocator already maps and unmaps
// large blocks, so there it does nothing.
void return_large_blocks_on_free();

}  // namespace stelvane::platform
