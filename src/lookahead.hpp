// Fetches upcoming list entries into the system's cache while the copy works
// on the current one, so that a disk that is cold has several requests in
// flight. Nothing a user sees depends on it: it only opens, reads ahead and
// closes regular files, never the MUS file or standard output's, never a
// name a second time, and it stops when the copy stops or the cache turns
// out warm. The copy starts it only once its own reads found the disk cold.
#pragma once

#include "list_reader.hpp"
#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct lookahead;

// Cold: the helpers ask the system to bring the next entries into its
// cache. Warm: they read the next small entries whole, each into a slot of
// its own, for the copy to take in list order.
enum lookahead_mode { look_ahead_cold, look_ahead_warm };

// Warm, what a helper made of an entry: left to the copy (nothing of it
// opened for reading), read to its end, or read until a read failed.
enum entry_read { entry_left, entry_read_whole, entry_read_failed };

// Warm, what reads a small entry for a helper: its bytes, at most capacity,
// into bytes, their count into size, and the identity of the file they were
// read from. Only regular files that are neither the MUS file nor standard
// output's are read.
using whole_entry_reader = entry_read (*)(const std::string &name, const file_identity &mus,
                                          const file_identity &standard_output, char *bytes,
                                          std::size_t capacity, std::size_t &size,
                                          file_identity &identity);

// Starts helpers, just ahead of the copy, which is at line (from 1). Cold,
// they read the open list again, on a stream of their own, by the same
// rules, and fetch the entries; the list must be a regular file. Warm, the
// copy lists the lines for them (next_list_line), and read_whole, where
// given, stands for the system's files. Null when nothing could be
// started: the copy goes on alone.
lookahead *start_lookahead(std::FILE *list, std::uint64_t line, const file_identity &mus,
                           const file_identity &standard_output, lookahead_mode mode,
                           whole_entry_reader read_whole = nullptr);

// A small entry that a helper read whole: its bytes, and the identity of the
// file they were read from, for the same-file checks at its turn.
struct prepared_entry {
    const char *bytes = nullptr;
    std::size_t size = 0;
    file_identity identity;
    bool read_failed = false; // a read failed after those bytes
};

// The copy's line number line (from 1) of the list, read from list, and
// what the helpers are told of it. Warm, the copy reads the list ahead of
// itself for the helpers, and this hands on the lines in turn; its end, an
// error or a line too long for a name comes at its own line, with list
// read up to there, as without helpers.
list_status next_list_line(lookahead *ahead, list_reader &list, std::uint64_t line,
                           std::string &name);

// Cold: the copy has read line number line (from 1) of the list. Wakes
// helpers that wait for it only where it makes room for them.
void lookahead_reached(lookahead *ahead, std::uint64_t line);

// The entry of line (the copy's current one), when a helper has read it,
// to its end or to a read that failed; waits for one that is reading it. False when the copy is to open
// and read it itself, as without helpers: no entry is opened by both. The
// bytes stay valid until the copy asks for its next line.
bool take_prepared(lookahead *ahead, std::uint64_t line, prepared_entry &entry);

// Stops the helpers and waits for them: each finishes at most the file in
// its hands, and none waits for anything but that. They are waited for only
// so long, since a file system that never answers (a server gone away) may
// hold one in a call: the copy then goes on, and the process's exit ends
// it. Safe with null and more than once.
void stop_lookahead(lookahead *&ahead);

// Stops the helpers in the middle of a run, as stop_lookahead does. Lines
// the copy has read ahead of itself are still handed on by next_list_line:
// ahead stays set then.
void stop_helpers(lookahead *&ahead);
