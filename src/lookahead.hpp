// Fetches upcoming list entries into the system's cache while the copy works
// on the current one, so that a disk that is cold has several requests in
// flight. Nothing a user sees depends on it: it only stats, opens, reads
// ahead and closes regular files, never the MUS file or standard output's,
// and it stops when the copy stops or the cache turns out warm.
#pragma once

#include "platform.hpp"

#include <cstdint>

struct lookahead;

// Starts helpers that read the list named list_name again, by the same
// rules, and fetch the entries just ahead of the copy. The list must be a
// regular file. Null when nothing could be started: the copy goes on alone.
lookahead *start_lookahead(const char *list_name, const file_identity &mus,
                           const file_identity &standard_output);

// The copy has read line number line (from 1) of the list.
void lookahead_reached(lookahead *ahead, std::uint64_t line);

// Stops the helpers and waits for them: each finishes at most the file in
// its hands. Safe with null and more than once.
void stop_lookahead(lookahead *&ahead);
