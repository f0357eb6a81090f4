// What the helpers that look ahead may do next, decided apart from the
// threads and the file system: which line of the list a helper takes, how
// far ahead of the copy it may be, in lines and in bytes, and when looking
// ahead stops. The helpers call these under one lock; a test drives them
// step by step, supplying the copy's progress and what each fetch found.
#pragma once

#include "list_reader.hpp"
#include "platform.hpp"

#include <cstdint>

namespace ahead {
// Eight requests in flight keep a disk busy, as eight readers do.
inline constexpr unsigned helper_count = 8;
// No helper is more than this many lines ahead of the copy...
inline constexpr std::uint64_t window_lines = 256;
// ...nor asks for more than this many bytes past the copy's line, so that a
// run that stops early has not read far beyond it.
inline constexpr std::uint64_t window_bytes = std::uint64_t{64} << 20;
// The start of an entry asked for ahead: all of a small one, while the
// kernel's own readahead serves the rest of a large one.
inline constexpr std::uint64_t bytes_per_entry = std::uint64_t{4} << 20;
// A helper that waits for the copy is woken once this many lines are free,
// not at every line.
inline constexpr std::uint64_t refill_lines = window_lines / 4;
// Once this many entries were found in the cache, with hardly any that were
// not, the cache has turned warm and looking ahead only costs.
inline constexpr unsigned warm_entries_that_stop = 256;
inline constexpr unsigned warm_per_cold_that_stops = 32;
// The copy starts the helpers when this many of its inputs had to wait for
// the disk, and at least half of those it read so far: a warm run opens
// nothing ahead, even where a read that may not wait is now and then told
// to (a page being written back is locked).
inline constexpr unsigned cold_inputs_that_start = 4;
// A helper that is stopped has this long to finish the file in its hands.
inline constexpr unsigned stop_wait_milliseconds = 2000;

// Warm, small entries are read whole by helpers, each into a slot of its
// line, and handed to the copy in list order. The copy reads the list ahead
// into the slots, a batch of lines at a time, so that the helpers are woken
// once a batch. Four, six and eight helpers came out within the machine's
// noise of each other on 15 cores; eight kept ahead of the copy best.
inline constexpr unsigned warm_helper_count = 8;
inline constexpr std::uint64_t warm_slots = 256;
inline constexpr std::uint64_t warm_list_batch = 32;
inline constexpr std::size_t warm_entry_bytes = 16 << 10;
// The copy starts them once this many small inputs in a row were in the
// cache: a shorter list, or one of large files, is done as well alone.
inline constexpr unsigned warm_inputs_that_start = 64;
// How long the copy, or a helper with no line listed, waits in place before
// it sleeps.
inline constexpr int warm_spins = 4000;
} // namespace ahead

struct lookahead_plan {
    std::uint64_t copy_line = 0; // the line the copy is at: nothing up to it is ahead
    std::uint64_t taken = 0;     // the lines the helpers have read from the list
    bool list_over = false;      // its end, an error, or a line too long for a name
    bool stopped = false;        // the cache turned warm
    unsigned warm = 0;
    unsigned cold = 0;
    std::uint64_t held = 0; // bytes asked for, or kept for, lines ahead of the copy
    std::uint64_t held_by_line[ahead::window_lines] = {}; // by line % window_lines
};

enum next_action { next_take_line, next_wait, next_stop };

struct next_step {
    next_action action = next_stop;
    std::uint64_t wake_at = 0; // with next_wait: the copy's line that makes room
};

// The copy is at line (from 1): what the helpers held for it and before it
// is free again. Lines never go back.
void plan_copy_reached(lookahead_plan &plan, std::uint64_t line);

// Whether a helper may read the next line of the list now, must wait for the
// copy to reach a line, or is done.
next_step plan_next(const lookahead_plan &plan);

// A helper read the next line, with this outcome. True when its entry is to
// be fetched: a name the copy has not reached. Room for it is kept until
// plan_fetching says how much it asks for.
bool plan_took(lookahead_plan &plan, list_status status);

// The entry of line, of size bytes, is about to be fetched: the bytes to ask
// for, at most bytes_per_entry; 0 when the copy has reached it meanwhile.
std::uint64_t plan_fetching(lookahead_plan &plan, std::uint64_t line, std::uint64_t size);

// What a fetch found: a cache that has turned warm stops looking ahead.
void plan_fetched(lookahead_plan &plan, prefetch_outcome found);
