// What the helpers that fetch cold entries may do next, decided apart from
// the threads and the file system: which line a helper takes, how far ahead
// of the copy it may be, in lines and in bytes, and when fetching stops.
// The helpers call these under one lock; a test drives them step by step,
// supplying the copy's progress and what each fetch found.
#pragma once

#include "list_reader.hpp"
#include "platform.hpp"

#include <cstdint>

namespace cold {
// No helper is more than this many lines ahead of the copy: with more
// requests in flight, over a longer window, a fast disk gives more.
inline constexpr std::uint64_t window_lines = 1024;
// ...nor asks for more than this many bytes past the copy's line, so that a
// run that stops early has not read far beyond it.
inline constexpr std::uint64_t window_bytes = std::uint64_t{64} << 20;
// The start of an entry asked for ahead: all of a small one, while the
// kernel's own readahead serves the rest of a large one.
inline constexpr std::uint64_t bytes_per_entry = std::uint64_t{4} << 20;
// Kept for a line from when a helper takes it until its size is known: a
// whole entry's room, so that what is opened ahead is what is asked for, and
// no file past the bound is opened.
inline constexpr std::uint64_t bytes_kept_while_opening = bytes_per_entry;
// A helper that waits for the copy is woken once this many lines are free,
// not at every line.
inline constexpr std::uint64_t refill_lines = window_lines / 4;
// Once this many entries were found in the cache, with hardly any that were
// not, the cache has turned warm and fetching only costs.
inline constexpr unsigned warm_entries_that_stop = 256;
inline constexpr unsigned warm_per_cold_that_stops = 32;
// The copy lists this many lines at a time, and holds the window and one
// batch more.
inline constexpr std::uint64_t list_batch = 64;
inline constexpr std::uint64_t slots = window_lines + list_batch;
} // namespace cold

struct fetch_plan {
    std::uint64_t copy_line = 0; // the line the copy is at: nothing up to it is ahead
    std::uint64_t taken = 0;     // the lines the helpers have read from the list
    bool list_over = false;      // its end, an error, or a line too long for a name
    bool stopped = false;        // the cache turned warm
    unsigned found_warm = 0;
    unsigned found_cold = 0;
    std::uint64_t held = 0; // bytes asked for, or kept for, lines ahead of the copy
    std::uint64_t held_by_line[cold::window_lines] = {}; // by line % window_lines
};

enum next_action { next_take_line, next_wait, next_stop };

struct next_step {
    next_action action = next_stop;
    std::uint64_t wake_at = 0; // with next_wait: the copy's line that makes room
};

// The copy is at line (from 1): what the helpers held for it and before it
// is free again. Lines never go back.
void plan_copy_reached(fetch_plan &plan, std::uint64_t line);

// Whether a helper may read the next line of the list now, must wait for the
// copy to reach a line, or is done.
next_step plan_next(const fetch_plan &plan);

// A helper read the next line, with this outcome. True when its entry is to
// be fetched: a name the copy has not reached. bytes_kept_while_opening is
// kept for it until plan_fetching says how much it asks for.
bool plan_took(fetch_plan &plan, list_status status);

// The entry of line, of size bytes, is about to be fetched: the bytes to ask
// for, at most bytes_per_entry and never past the window's bytes; 0 when the
// copy has reached it meanwhile.
std::uint64_t plan_fetching(fetch_plan &plan, std::uint64_t line, std::uint64_t size);

// What a fetch found: a cache that has turned warm stops looking ahead.
void plan_fetched(fetch_plan &plan, prefetch_outcome found);
