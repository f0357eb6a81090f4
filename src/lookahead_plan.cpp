#include "lookahead_plan.hpp"

namespace {
std::uint64_t &held_for(lookahead_plan &plan, std::uint64_t line) {
    return plan.held_by_line[line % ahead::window_lines];
}

std::uint64_t held_for(const lookahead_plan &plan, std::uint64_t line) {
    return plan.held_by_line[line % ahead::window_lines];
}

// The copy's line from which one more entry's bytes fit in the window: the
// lines it passes on the way give back what was held for them.
std::uint64_t line_that_frees_room(const lookahead_plan &plan) {
    std::uint64_t held = plan.held;
    std::uint64_t line = plan.copy_line;
    while (held + ahead::bytes_per_entry > ahead::window_bytes && line < plan.taken)
        held -= held_for(plan, ++line);
    return line;
}
} // namespace

void plan_copy_reached(lookahead_plan &plan, std::uint64_t line) {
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

next_step plan_next(const lookahead_plan &plan) {
    if (plan.stopped || plan.list_over)
        return {next_stop, 0};
    const std::uint64_t line = plan.taken + 1;
    // Lines the copy has passed are read to be skipped: they cost nothing.
    if (line <= plan.copy_line)
        return {next_take_line, 0};
    if (line > plan.copy_line + ahead::window_lines)
        return {next_wait, line - ahead::window_lines + ahead::refill_lines - 1};
    if (plan.held + ahead::bytes_per_entry > ahead::window_bytes)
        return {next_wait, line_that_frees_room(plan)};
    return {next_take_line, 0};
}

bool plan_took(lookahead_plan &plan, list_status status) {
    // A line too long for a name ends the copy there: nothing after it is
    // needed, and nothing after it is read.
    if (status != list_line) {
        plan.list_over = true;
        return false;
    }
    const std::uint64_t line = ++plan.taken;
    if (line <= plan.copy_line)
        return false;
    held_for(plan, line) = ahead::bytes_per_entry;
    plan.held += ahead::bytes_per_entry;
    return true;
}

std::uint64_t plan_fetching(lookahead_plan &plan, std::uint64_t line, std::uint64_t size) {
    if (line <= plan.copy_line)
        return 0;
    std::uint64_t &held = held_for(plan, line);
    const std::uint64_t ask = size < held ? size : held;
    plan.held -= held - ask;
    held = ask;
    return ask;
}

void plan_fetched(lookahead_plan &plan, prefetch_outcome found) {
    if (found == prefetch_cold)
        ++plan.cold;
    if (found == prefetch_warm)
        ++plan.warm;
    if (plan.warm >= ahead::warm_entries_that_stop &&
        plan.cold * ahead::warm_per_cold_that_stops < plan.warm)
        plan.stopped = true;
}
