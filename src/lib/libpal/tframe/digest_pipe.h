// Digests of a byte stream on threads of their own: the writer hands the bytes over in
// order and goes on; one thread per digest hashes them in the same order.
//
// The bytes are copied into a small ring of slots, so the caller may reuse its buffer as
// soon as digest_pipe_feed returns, and nothing a lagging thread does can change what is
// hashed. Small pieces are gathered into a slot until it is full; a full slot is handed
// to every digest thread at once. The writer waits only when every slot is still being
// hashed (a digest slower than the writer sets the pace then, as it would on the
// writer's own thread). Threads stop by a flag, after hashing everything handed over.
// When the threads cannot be started (or the slots cannot be had), the digests are
// computed on the caller's thread inside digest_pipe_feed: the same digests, only slower.
//
// One thread feeds and finishes a pipe.
#pragma once

#include <cstddef>
#include <cstdint>

struct digest_pipe;

// A pipe for the plain modes in bits (hash_mode.h; P modes and unknown bits are
// ignored) with depth slots of slot_size bytes (0: 4 slots of 1 MiB). Null when bits
// holds no plain mode or memory runs out for the record and its digest states.
digest_pipe* digest_pipe_new(uint32_t bits, size_t slot_size, unsigned depth) noexcept;
// Hands over len bytes; they are hashed after every byte handed over before them.
void digest_pipe_feed(digest_pipe* p, const void* data, size_t len) noexcept;
// Waits until every byte handed over is hashed, stops the threads and writes the digest
// of the plain mode bit into digest (size bytes at least its length). 0, or -1 for a
// mode the pipe does not compute or a short buffer. Each digest is read once; the pipe
// takes no more bytes after the first call.
int digest_pipe_final(digest_pipe* p, uint32_t bit, uint8_t* digest, size_t size) noexcept;
// Stops the threads (after they hashed what was handed over) and frees the pipe; null
// is ignored.
void digest_pipe_free(digest_pipe* p) noexcept;
// True when the digests run on threads of their own (false: on the feeding thread).
bool digest_pipe_threaded(const digest_pipe* p) noexcept;
