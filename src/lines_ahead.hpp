// The lines of the list that the copy reads ahead of itself, for helpers of
// either kind to take in turn. The copy is the list's only reader: it lists
// a line into its slot only once the line is whole, and it hands every line
// on at its own turn, exactly as read, so that with or without helpers it
// meets the same names, the same end and the same line too long for a name.
// It also owns the helpers' lifetime: nobody waits for them, and the last
// one out, copy or helper, frees what they share.
#pragma once

#include "list_reader.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

// A slot's state, kept in its tag with the slot's line (tag = line << 3 |
// state), so that one exchange takes a slot for a line and one meant for an
// earlier line of the slot fails.
//
// The handshakes: the copy writes the name, then stores (line, listed); a
// helper takes it by exchanging (line, listed) for (line, helpers); warm,
// the copy takes it first by exchanging (line, listed) for (line, copys),
// else waits for the helper's (line, ready) or (line, left). Every atomic
// here is sequentially consistent, and that is what the waits rely on: a
// sleeper counts itself (asleep, copy_waits_for, wake_at) before it looks
// at the state it waits for, and the one that changes that state stores it
// before it looks at the count, so one of the two always sees the other.
// Whatever a slot holds besides its tag is written only by the side that
// holds the slot, and read by the other only after the tag says so.
enum slot_state : std::uint64_t {
    slot_listed = 1,  // the copy has listed its name; nobody has it
    slot_helpers = 2, // a helper has it
    slot_ready = 3,   // warm: read whole, for the copy to take
    slot_left = 4,    // the helper is done with it; warm: left to the copy
    slot_copys = 5    // warm: the copy took it before any helper did
};
inline constexpr unsigned slot_state_bits = 3;
inline constexpr std::uint64_t slot_state_mask = (1u << slot_state_bits) - 1;

constexpr std::uint64_t slot_tag(std::uint64_t line, slot_state state) {
    return line << slot_state_bits | state;
}

inline constexpr std::uint64_t nobody_waits = std::numeric_limits<std::uint64_t>::max();

struct listed_slot {
    std::atomic<std::uint64_t> tag{0};
    std::string name;
};

struct lines_ahead {
    listed_slot *slots = nullptr;
    std::uint64_t slot_count = 0;
    std::uint64_t batch = 1; // the copy lists once this many slots are free
    // The copy's side, read by the helpers.
    std::atomic<std::uint64_t> copy_line{0}; // the line the copy is at
    std::atomic<std::uint64_t> listed{0};    // the last line in a slot
    std::atomic<bool> over{false};           // no line after listed is listed
    std::atomic<bool> stop{false};           // the helpers are to stop
    // Sleeping helpers: for lines to be listed (asleep), or for the copy to
    // reach a line (wake_at, the earliest any of them waits for).
    std::mutex lock;
    std::condition_variable more_listed;
    std::condition_variable copy_moved;
    std::atomic<unsigned> asleep{0};
    std::atomic<std::uint64_t> wake_at{nobody_waits};
    // The copy's alone: where the listing stopped, and how. At over_line the
    // copy reads on from the list itself: past the end it saw, or the rest
    // of a line that was still open there (its start in over_name); or it
    // is handed the error or the line too long for a name met there.
    std::uint64_t over_line = 0;
    list_status over_status = list_end;
    std::string over_name;
    std::string next_name;
    // Who still uses all this; the last to let go calls free_all(owner).
    std::atomic<unsigned> holders{1};
    void (*free_all)(void *owner) = nullptr;
    void *owner = nullptr;
};

// Readies the lines for the copy at line (from 1), with slots slots and
// listing batch lines at a time; false where the memory cannot be had.
bool make_lines_ahead(lines_ahead &lines, std::uint64_t slots, std::uint64_t batch,
                      std::uint64_t line);

// The copy's line number line of the list, read from list or handed on
// from the lines listed ahead (lines may be null: then read as alone). Lists
// further ahead where there is room, and wakes the helpers that wait.
list_status next_line(lines_ahead *lines, list_reader &list, std::uint64_t line, std::string &name);

// Waits in place, for a few microseconds at most (by the clock, not by a
// count of turns), while the value stays as it is; the value last seen.
// Where lines are listed and entries read within that time, as on an idle
// machine, nobody pays for a sleep and a wake.
std::uint64_t wait_in_place_while(const std::atomic<std::uint64_t> &value, std::uint64_t as_it_is);

// A helper's: sleeps until line is listed; false when it never will be, or
// the helpers are to stop. Wakes the next sleeper while lines are left for
// it, so that helpers are woken one at a time, in a chain.
bool wait_until_listed(lines_ahead &lines, std::uint64_t line);

// The same, for a helper that already holds the lock.
bool wait_until_listed(lines_ahead &lines, std::unique_lock<std::mutex> &lock, std::uint64_t line);

// A helper's: sleeps until the copy reaches line or the helpers are to
// stop, or until woken for another reason (the caller looks again).
void wait_for_copy(lines_ahead &lines, std::unique_lock<std::mutex> &lock, std::uint64_t line);

// A helper's: takes line's slot; false where the copy has taken it or
// passed it.
bool claim_line(lines_ahead &lines, std::uint64_t line);

// Tells the helpers to stop for the rest of the run, and lists nothing more:
// the lines listed are still handed on, and the list is read on after them.
void stop_helpers(lines_ahead &lines);

// The copy, or a helper, is done with the lines: nobody waits for anybody,
// and the last one out frees the lot. Safe with null.
void let_go(lines_ahead *lines);
