// Reads the next small entries whole while the copy works on the current
// one, each into a slot of its line, for the copy to take in list order:
// on a warm cache an entry costs mostly its system calls, and those of
// several helpers run side by side. What the copy does with the bytes is
// what it does with a file it reads itself: the same lines, the same bytes,
// the same checks, at its own turn.
#pragma once

#include "change_watch.hpp"
#include "lines_ahead.hpp"
#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace warm {
// 256 slots of 16 KiB: 4 MiB, and 256 came out ahead of 128.
inline constexpr std::uint64_t slots = 256;
inline constexpr std::size_t entry_bytes = 16 << 10;
// The copy lists 32 lines at a time, so that a helper is woken once a batch.
inline constexpr std::uint64_t list_batch = 32;
} // namespace warm

// What a helper made of an entry: left to the copy, read to its end, or
// read until a read failed.
enum entry_read { entry_left, entry_read_whole, entry_read_failed };

// What reads a small entry for a helper: its bytes, at most capacity, into
// bytes, their count into size, and the identity of the file they were read
// from. A test stands in for the files with one of its own.
using whole_entry_reader = entry_read (*)(const std::string &name, const file_identity &mus,
                                          const file_identity &standard_output, char *bytes,
                                          std::size_t capacity, std::size_t &size,
                                          file_identity &identity);

struct warm_reading;

// Starts helpers helpers for the copy at line (from 1); null when none could
// start: the copy goes on alone. lines is then where the copy takes its
// lines from, for as long as it holds reading. With the files' own reader
// (read_whole null), helpers watch each entry's way before they open it.
warm_reading *start_warm_reading(std::uint64_t line, const file_identity &mus,
                                 const file_identity &standard_output, unsigned helpers,
                                 lines_ahead *&lines, whole_entry_reader read_whole = nullptr);

// A small entry a helper read whole: its bytes, and the identity of the
// file they were read from, for the same-file checks at its turn.
struct prepared_entry {
    const char *bytes = nullptr;
    std::size_t size = 0;
    file_identity identity;
    bool read_failed = false; // a read failed after those bytes
    bool left = false;        // not read: a helper looked at it and left it to the copy
    read_window window;       // when the helper read it
};

// The entry of line (the copy's current one), when a helper has read it, to
// its end or to a read that failed; waits for one that is reading it. False
// when the copy is to open and read it itself, as without helpers: no entry
// is opened by both; entry.left then tells whether a helper looked at it
// and left it (rather than the copy getting there first). The bytes stay
// valid until the copy asks for its next line.
bool take_prepared(warm_reading *reading, std::uint64_t line, prepared_entry &entry);

// The copy's, at entry's turn: true when its bytes are still the file's, as
// the copy would read it now (see change_watch.hpp); seen_since as there.
// Always false where the helpers do not watch (a test's reader).
bool still_as_read(warm_reading *reading, const std::string &name, const prepared_entry &entry,
                   bool seen_since);

// The copy's, at the end of the run, before it lets go of the lines.
void stop_watching(warm_reading *reading);

// True once the notices can no longer be trusted (the mounts changed):
// nothing the helpers read is taken again, and they may as well stop.
bool watching_given_up(const warm_reading *reading);

// Reads the open file as the copy would read it: to a read that returns
// nothing, or to known_size (its size when it was found) after a short read.
// One that fills capacity has grown since its size was asked, and is left
// to the copy, which reads it at its turn as it would alone.
entry_read read_open_entry(native_file file, std::uint64_t known_size, char *bytes,
                           std::size_t capacity, std::size_t &size);

// Reads a regular small file for a helper, as the copy would read it: one
// whose size reaches capacity is never opened, nor one reached through a
// symbolic link or with more than one name.
entry_read read_small_entry(const std::string &name, const file_identity &mus,
                            const file_identity &standard_output, char *bytes, std::size_t capacity,
                            std::size_t &size, file_identity &identity);
