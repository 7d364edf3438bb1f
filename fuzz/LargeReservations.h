#pragma once
// For targets that reach libarchive's 7z reader. Crafted headers make
// libarchive and liblzma ask malloc for large blocks they never fill
// (tables sized by declared counts, dictionaries of up to 4 GiB). Under
// AddressSanitizer such a block is not free: poisoning its shadow when it
// is freed takes seconds, enough for a time-out on a small input. Single
// allocations above 512 MiB therefore fail as they may on any host, and
// both libraries meet that with their own out-of-memory error, which the
// reader reports like any other failure. Only C allocations can fail this
// way; the reader's own buffers stay below its 256 MiB unpack cap.

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}
