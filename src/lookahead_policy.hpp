// When the helpers that look ahead start, which kind, how many, and when
// they stop: decided apart from the threads, the clock and the file system.
// The copy tells the policy of every input it takes, with its size, whether
// its first read had to wait for the disk, and when its copy ended; the
// policy answers start which, stop, or nothing. A test drives it step by
// step.
#pragma once

#include <cstdint>

namespace policy {
// Cold: started once this many of the copy's inputs with bytes had to wait
// for the disk, and at least half of those read so far, so that a warm run
// fetches nothing even where a read that may not wait is now and then told
// to (a page being written back is locked).
inline constexpr unsigned cold_inputs_that_start = 4;
// Warm: started once this many small inputs with bytes in a row were in the
// cache; empty ones neither count nor break the row, a large or cold one
// breaks it. Asked once per run.
inline constexpr unsigned warm_inputs_that_start = 64;
inline constexpr std::uint64_t warm_largest_input = (16 << 10) - 1;
// Warm helpers take processors from the copy: they start only where the
// process may use at least this many (3 lost to the copy alone, 4 gained).
inline constexpr unsigned warm_needs_processors = 4;
inline constexpr unsigned warm_most_helpers = 8;
// Cold helpers mostly wait for the disk: a few per processor.
inline constexpr unsigned cold_helpers_per_processor = 8;
inline constexpr unsigned cold_most_helpers = 32;
// With warm helpers, the time per small input is measured over this many
// in a row, and compared with the copy's own before they started: two rows
// in a row not at least a twentieth faster, and they stop for the rest of
// the run. One such row is not enough: it lasts about a millisecond, and
// one stall of the copy (a file out of the cache, the processor taken
// away for a moment) makes it slow. The first row, while they get ahead of
// the copy, is not judged.
inline constexpr unsigned warm_inputs_per_check = 256;
inline constexpr double warm_time_that_pays = 0.95;
inline constexpr unsigned warm_slow_rows_that_stop = 2;
// Nor do they pay where they have nothing to read: this many inputs in a
// row that helpers looked at and left to the copy (empty, large, or not
// regular files) stop them. Those the copy got to first do not count.
inline constexpr unsigned warm_inputs_left_that_stop = 256;
} // namespace policy

enum lookahead_kind { no_lookahead, cold_lookahead, warm_lookahead };

// What the policy says after an input.
enum policy_answer { policy_nothing, policy_start_cold, policy_start_warm, policy_stop };

struct lookahead_policy {
    // Set once, before the first input. The processors the process may
    // really use are asked of processors_of_process when first needed (a
    // start is due), so that short runs never ask.
    unsigned (*processors_of_process)() = nullptr;
    unsigned processors = 0;        // 0: not asked yet
    bool reads_side_by_side = true; // system calls of several threads run side by side
    bool may_look_ahead = false;    // a list that is a regular file, and helpers can be kept apart
    // What runs, and what was decided.
    lookahead_kind running = no_lookahead;
    bool warm_asked = false; // whether warm helpers pay was asked
    bool stopped = false;    // nothing starts again
    // Cold: the inputs with bytes, and those that had to wait.
    unsigned read_inputs = 0;
    unsigned cold_inputs = 0;
    // Warm: the row of small inputs in the cache, and when it began.
    unsigned warm_row = 0;
    double row_began = 0;
    double copy_alone = 0; // seconds per small input, before the helpers
    // Warm, running: the row measured for the check.
    unsigned checked_row = 0;
    double check_began = 0;
    unsigned rows_checked = 0; // the first, while the helpers get ahead, is not judged
    unsigned slow_rows = 0;    // judged rows in a row that did not pay
    unsigned left_row = 0;     // inputs in a row that helpers left to the copy
};

// What the copy tells of an input: its size (-1 where unknown), whether its
// first read had to wait for the disk, when its copy ended, in seconds from
// any fixed point, and whether a helper read it or looked at it and left it.
struct input_taken {
    std::int64_t size = -1;
    bool cold = false;
    double ended = 0;
    bool read_ahead = false; // its bytes came from a helper
    bool left = false;       // a helper looked at it and left it to the copy
};

// Tells the policy of the copy's input; what to do now.
policy_answer policy_saw(lookahead_policy &policy, const input_taken &input);

// The start the policy asked for happened (started) or not: where it did
// not, that kind is not asked for again.
void policy_started(lookahead_policy &policy, lookahead_kind kind, bool started);

// How many helpers of the kind to start.
unsigned helpers_of(lookahead_policy &policy, lookahead_kind kind);

// True when the policy needs to know when the next input ends (one that may
// begin or end a timed row): a clock is read only then.
bool policy_needs_time(const lookahead_policy &policy);
