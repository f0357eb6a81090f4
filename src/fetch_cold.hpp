// Fetches the next entries into the system's cache while the copy works on
// the current one, so that a cold disk has many requests in flight. Nothing
// a user sees depends on it: it asks the disk for the bytes the copy will
// read, of regular files on local mounts that are neither the MUS file nor
// standard output's, never past the window of the copy's line, and it stops
// when the copy stops or the cache turns out warm.
#pragma once

#include "lines_ahead.hpp"
#include "platform.hpp"

#include <cstdint>

struct cold_fetching;

// Starts helpers helpers for the copy at line (from 1); null when none could
// start. lines is then where the copy takes its lines from.
cold_fetching *start_cold_fetching(std::uint64_t line, const file_identity &mus,
                                   const file_identity &standard_output, unsigned helpers,
                                   lines_ahead *&lines);
