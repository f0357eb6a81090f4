// Fetches upcoming list entries into the system's cache while the copy works
// on the current one, so that a disk that is cold has several requests in
// flight. Nothing a user sees depends on it: it only opens, reads ahead and
// closes regular files, never the MUS file or standard output's, never a
// name a second time, and it stops when the copy stops or the cache turns
// out warm. The copy starts it only once its own reads found the disk cold.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <cstdio>

struct lookahead;

// Starts helpers that read the open list again, on a stream of their own,
// by the same rules, and fetch the entries just ahead of the copy, which is
// at line (from 1). The list must be a regular file. Null when nothing could
// be started: the copy goes on alone.
lookahead *start_lookahead(std::FILE *list, std::uint64_t line, const file_identity &mus,
                           const file_identity &standard_output);

// The copy has read line number line (from 1) of the list. Wakes helpers
// that wait for it only where it makes room for them.
void lookahead_reached(lookahead *ahead, std::uint64_t line);

// Stops the helpers and waits for them: each finishes at most the file in
// its hands, and none waits for anything but that. They are waited for only
// so long, since a file system that never answers (a server gone away) may
// hold one in a call: the copy then goes on, and the process's exit ends
// it. Safe with null and more than once.
void stop_lookahead(lookahead *&ahead);
