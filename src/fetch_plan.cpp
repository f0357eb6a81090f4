#include "fetch_plan.hpp"

namespace {
std::uint64_t &held_for(fetch_plan &plan, std::uint64_t line) {
    return plan.held_by_line[line % cold::window_lines];
}

std::uint64_t held_for(const fetch_plan &plan, std::uint64_t line) {
    return plan.held_by_line[line % cold::window_lines];
}

// The copy's line from which one more entry's bytes fit in the window: the
// lines it passes on the way give back what was held for them.
std::uint64_t line_that_frees_room(const fetch_plan &plan) {
    std::uint64_t held = plan.held;
    std::uint64_t line = plan.copy_line;
    while (held + cold::bytes_kept_while_opening > cold::window_bytes && line < plan.taken)
        held -= held_for(plan, ++line);
    return line;
}
} // namespace

void plan_copy_reached(fetch_plan &plan, std::uint64_t line) {
    // Only lines the helpers have taken hold anything: a copy far ahead of
    // them, as when they start late in a long list, costs no walk.
    const std::uint64_t last_held = line < plan.taken ? line : plan.taken;
    for (std::uint64_t passed = plan.copy_line + 1; passed <= last_held; ++passed) {
        std::uint64_t &held = held_for(plan, passed);
        plan.held -= held;
        held = 0;
    }
    if (line > plan.copy_line)
        plan.copy_line = line;
}

next_step plan_next(const fetch_plan &plan) {
    if (plan.stopped || plan.list_over)
        return {next_stop, 0};
    const std::uint64_t line = plan.taken + 1;
    // Lines the copy has passed are read to be skipped: they cost nothing.
    if (line <= plan.copy_line)
        return {next_take_line, 0};
    if (line > plan.copy_line + cold::window_lines)
        return {next_wait, line - cold::window_lines + cold::refill_lines - 1};
    if (plan.held + cold::bytes_kept_while_opening > cold::window_bytes)
        return {next_wait, line_that_frees_room(plan)};
    return {next_take_line, 0};
}

bool plan_took(fetch_plan &plan, list_status status) {
    // A line too long for a name ends the copy there: nothing after it is
    // needed, and nothing after it is read.
    if (status != list_line) {
        plan.list_over = true;
        return false;
    }
    const std::uint64_t line = ++plan.taken;
    if (line <= plan.copy_line)
        return false;
    held_for(plan, line) = cold::bytes_kept_while_opening;
    plan.held += cold::bytes_kept_while_opening;
    return true;
}

std::uint64_t plan_fetching(fetch_plan &plan, std::uint64_t line, std::uint64_t size) {
    if (line <= plan.copy_line)
        return 0;
    std::uint64_t &held = held_for(plan, line);
    const std::uint64_t want = size < cold::bytes_per_entry ? size : cold::bytes_per_entry;
    // The room left in the window, counting what this line keeps already.
    const std::uint64_t room = cold::window_bytes - (plan.held - held);
    const std::uint64_t ask = want < room ? want : room;
    plan.held = plan.held - held + ask;
    held = ask;
    return ask;
}

void plan_fetched(fetch_plan &plan, prefetch_outcome found) {
    if (found == prefetch_cold)
        ++plan.found_cold;
    if (found == prefetch_warm)
        ++plan.found_warm;
    if (plan.found_warm >= cold::warm_entries_that_stop &&
        plan.found_cold * cold::warm_per_cold_that_stops < plan.found_warm)
        plan.stopped = true;
}
