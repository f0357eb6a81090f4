#include "lookahead.hpp"

#include "list_reader.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
// One scout looks at the first entries alone: where most are in the cache,
// it stops, and a warm run pays for one thread and a few calls. Where most
// are not, it starts the others: eight requests in flight keep a disk
// busy, as eight readers do, and each helper takes every eighth line. None
// goes more than a window of lines ahead of the copy.
constexpr unsigned helper_count = 8;
constexpr unsigned scout_files = 16;
constexpr std::uint64_t scout_lines = 256;
constexpr std::uint64_t window = 256;
// Once this many files were found in the cache, with hardly any that were
// not, the cache has turned warm and looking ahead only costs.
constexpr unsigned warm_files_that_stop = 256;
constexpr unsigned warm_per_cold_that_stops = 32;
} // namespace

struct lookahead {
    std::string list_name;
    file_identity mus;
    file_identity standard_output;
    std::atomic<std::uint64_t> reached{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> warm{0};
    std::atomic<unsigned> cold{0};
    std::uint64_t scouted = 0; // the lines the scout took alone
    std::mutex helpers_lock;
    std::vector<std::thread> helpers;
};

namespace {
void look_ahead(lookahead &ahead, unsigned helper);

// Waits until line is within the window of the copy; false when the helpers
// are to stop, or the copy is already past it.
bool wait_for_turn(lookahead &ahead, std::uint64_t line) {
    while (!ahead.stop.load(std::memory_order_relaxed) &&
           line > ahead.reached.load(std::memory_order_relaxed) + window)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !ahead.stop.load(std::memory_order_relaxed) &&
           line > ahead.reached.load(std::memory_order_relaxed);
}

// Starts helpers first to last; those that cannot start are done without.
void start_helpers(lookahead &ahead, unsigned first, unsigned last) {
    const std::lock_guard<std::mutex> lock(ahead.helpers_lock);
    for (unsigned helper = first; helper <= last && !ahead.stop.load(); ++helper) {
        try {
            ahead.helpers.emplace_back(look_ahead, std::ref(ahead), helper);
        } catch (const std::exception &) {
            return;
        }
    }
}

// Counts what a fetch found; true when the cache has turned warm.
bool count_and_check_warm(lookahead &ahead, prefetch_outcome outcome) {
    if (outcome == prefetch_cold)
        ahead.cold.fetch_add(1, std::memory_order_relaxed);
    if (outcome != prefetch_warm)
        return false;
    const unsigned warm = ahead.warm.fetch_add(1, std::memory_order_relaxed) + 1;
    return warm >= warm_files_that_stop &&
           ahead.cold.load(std::memory_order_relaxed) * warm_per_cold_that_stops < warm;
}

void look_ahead(lookahead &ahead, unsigned helper) {
    std::FILE *file = open_stream(ahead.list_name.c_str());
    if (file == nullptr)
        return;
    list_reader list;
    start_list(list, file);
    std::string name;
    bool scouting = helper == 0;
    unsigned looked_at = 0;
    for (std::uint64_t line = 1; !ahead.stop.load(std::memory_order_relaxed); ++line) {
        // A line too long for any path ends the copy there: nothing after it
        // is needed.
        if (read_list_line(list, name, max_name_length) != list_line)
            break;
        if (scouting) {
            if (!wait_for_turn(ahead, line))
                continue;
            const prefetch_outcome outcome = prefetch_input(name, ahead.mus, ahead.standard_output);
            count_and_check_warm(ahead, outcome);
            looked_at += outcome != prefetch_skipped;
            if (looked_at < scout_files && line < scout_lines)
                continue;
            // Mostly in the cache, or nothing to tell: the copy goes on alone.
            if (ahead.cold.load(std::memory_order_relaxed) * 2 <= looked_at)
                break;
            ahead.scouted = line;
            start_helpers(ahead, 1, helper_count - 1);
            scouting = false;
            continue;
        }
        if (line <= ahead.scouted || line % helper_count != helper || !wait_for_turn(ahead, line))
            continue;
        if (count_and_check_warm(ahead, prefetch_input(name, ahead.mus, ahead.standard_output)))
            ahead.stop.store(true, std::memory_order_relaxed);
    }
    std::fclose(file);
}
} // namespace

lookahead *start_lookahead(const char *list_name, const file_identity &mus,
                           const file_identity &standard_output) {
    lookahead *ahead = new (std::nothrow) lookahead;
    if (ahead == nullptr)
        return nullptr;
    try {
        ahead->list_name = list_name;
        ahead->mus = mus;
        ahead->standard_output = standard_output;
    } catch (const std::exception &) {
        delete ahead;
        return nullptr;
    }
    start_helpers(*ahead, 0, 0);
    return ahead;
}

void lookahead_reached(lookahead *ahead, std::uint64_t line) {
    if (ahead != nullptr)
        ahead->reached.store(line, std::memory_order_relaxed);
}

void stop_lookahead(lookahead *&ahead) {
    if (ahead == nullptr)
        return;
    ahead->stop.store(true);
    // Taken out under the lock, so that the scout, which may be starting
    // the others, starts no more; then joined without it.
    std::vector<std::thread> helpers;
    {
        const std::lock_guard<std::mutex> lock(ahead->helpers_lock);
        helpers.swap(ahead->helpers);
    }
    for (auto &helper : helpers)
        helper.join();
    delete ahead;
    ahead = nullptr;
}
