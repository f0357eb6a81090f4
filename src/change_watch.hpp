// Tells the copy whether an entry a warm helper read is still what it would
// read itself at its turn, without a look at the file: the helpers watch
// every folder on an entry's way before they open it, and the copy reads
// the system's notices of what changed there since (a call that takes no
// path) only when something of the run could have been seen outside it
// since it last did, or the entry was read after that. An entry whose name,
// or the name of any folder on its way, changed after the helper began is
// read again by the copy. So the bytes taken are those the file held at
// one moment after the copy's last output and its last own read, which is
// what a copy alone, only faster, would have read.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace watch {
// The names changed lately that the copy keeps, each once with the last
// look that found it. Past that, the oldest are forgotten, and every entry
// read before the look that found them is read again.
inline constexpr std::size_t names_kept = 256;
inline constexpr std::size_t longest_name = 255; // a folder's entry, as the system has them
} // namespace watch

struct changed_name {
    std::uint64_t look = 0; // the look that found it
    std::size_t length = 0;
    char name[watch::longest_name + 1];
};

// What a helper knows (or all of them) of the watches on its last entry's way, so that
// entries in the same folder cost no call.
struct way_watched {
    char folder[4096];
    std::size_t length = 0;
    bool watched = false;
    std::uint64_t folders_changed_at = 0;
};

// Shared by the copy, which alone looks at the notices, and the helpers.
struct change_watch {
    change_notices notices;
    // Looks at the notices: begun, and done. A helper's entry is covered by
    // a look begun after its read ended.
    std::atomic<std::uint64_t> looks_begun{0};
    std::atomic<std::uint64_t> looks_done{0};
    // The last look that found a change no name tells (the notices lost, a
    // watched folder gone): everything read before it is read again.
    std::atomic<std::uint64_t> anything_changed_at{0};
    // The last look that found a folder changed: helpers watch their way
    // again, since a folder replaced is a folder nobody watches yet. Stored
    // before looks_done, so a helper that sees a look done sees it too.
    std::atomic<std::uint64_t> folders_changed_at{0};
    // The way last watched, for all helpers: the first watch of a folder
    // with many entries takes milliseconds, and the others would spin on
    // the system's lock meanwhile. One watches, the rest sleep here.
    std::mutex watching;
    way_watched last_way;
    // The copy's alone.
    bool given_up = false; // the mounts changed, or the notices failed
    changed_name names[watch::names_kept];
    std::size_t names_used = 0;
    std::uint64_t forgotten_at = 0; // the last look of a name forgotten
};

// What a helper records of an entry it reads: the looks done before it
// began (what they found came before its open), and begun when it ended.
struct read_window {
    std::uint64_t looks_done_before = 0;
    std::uint64_t looks_begun_after = 0;
};

// A helper's, before it opens name: the start of its window, and every
// folder on the name's way watched (false where one cannot be: the entry
// is then left to the copy).
bool watch_before_reading(change_watch &watch, const char *name, std::size_t length,
                          way_watched &way, read_window &window);

// A helper's, after its read ended.
void end_reading(change_watch &watch, read_window &window);

// A look the copy does not make, for a test: the notices come from it.
using notices_reader = notices_read (*)(const change_notices &notices, notice_seen seen,
                                        void *context);

// What others could see of the run at the copy's last turn at an entry a
// helper read, and whether the copy has read an entry itself since.
struct run_shown {
    std::uint64_t mus_writes = 0;
    std::size_t output_pending = 0;
    bool copy_read_itself = true;
};

// The copy's, at its turn at an entry a helper read: whether anything of
// the run could have been seen outside it since its last such turn: a
// write to the MUS file (the count of writes made), standard output's
// buffer written out (the bytes it still holds), or an entry the copy read
// itself. Between two such turns less than standard output's buffer is
// printed (a line, and those of an entry under 16 KiB), and at least a
// line: so a buffer that has not grown was written out.
bool shown_since_last_turn(run_shown &shown, std::uint64_t mus_writes, std::size_t output_pending);

// The copy's, at an entry's turn: true when the bytes read in window are
// the file's as the copy would read it now. seen_since tells that the copy
// wrote, or read an entry itself, since its last turn at a helper's entry
// (shown_since_last_turn).
bool unchanged_since_read(change_watch &watch, const char *name, std::size_t length,
                          const read_window &window, bool seen_since,
                          notices_reader read = read_notices);
