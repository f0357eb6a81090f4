#include "lookahead_policy.hpp"

namespace {
unsigned processors_now(lookahead_policy &policy) {
    if (policy.processors == 0)
        policy.processors =
            policy.processors_of_process != nullptr ? policy.processors_of_process() : 1;
    return policy.processors;
}

bool small_with_bytes(const input_taken &input) {
    return input.size > 0 && static_cast<std::uint64_t>(input.size) <= policy::warm_largest_input;
}

// Counts the inputs that had to wait for the disk; enough start the cold
// helpers.
policy_answer count_cold(lookahead_policy &policy, const input_taken &input) {
    if (input.size == 0)
        return policy_nothing;
    ++policy.read_inputs;
    policy.cold_inputs += input.cold;
    if (policy.cold_inputs < policy::cold_inputs_that_start ||
        policy.cold_inputs * 2 < policy.read_inputs)
        return policy_nothing;
    return policy_start_cold;
}

// Counts the row of small warm inputs; a long enough one starts the warm
// helpers, where they may pay, once per run.
policy_answer count_warm(lookahead_policy &policy, const input_taken &input) {
    if (policy.warm_asked || input.size == 0)
        return policy_nothing;
    if (input.cold || !small_with_bytes(input)) {
        policy.warm_row = 0;
        return policy_nothing;
    }
    if (policy.warm_row++ == 0)
        policy.row_began = input.ended;
    if (policy.warm_row < policy::warm_inputs_that_start)
        return policy_nothing;
    policy.warm_asked = true;
    if (!policy.reads_side_by_side || processors_now(policy) < policy::warm_needs_processors)
        return policy_nothing;
    // The time from the end of the row's first input to that of its last.
    policy.copy_alone = (input.ended - policy.row_began) / (policy.warm_row - 1);
    return policy_start_warm;
}

// With warm helpers: rows of small inputs taken no faster than the copy
// took them alone, one after another, stop them.
policy_answer check_warm(lookahead_policy &policy, const input_taken &input) {
    if (input.read_ahead)
        policy.left_row = 0;
    else if (input.left)
        ++policy.left_row;
    if (policy.left_row >= policy::warm_inputs_left_that_stop)
        return policy_stop;
    if (input.size == 0)
        return policy_nothing;
    if (!small_with_bytes(input)) {
        policy.checked_row = 0;
        return policy_nothing;
    }
    if (policy.checked_row++ == 0) {
        policy.check_began = input.ended;
        return policy_nothing;
    }
    if (policy.checked_row <= policy::warm_inputs_per_check)
        return policy_nothing;
    const double per_input = (input.ended - policy.check_began) / (policy.checked_row - 1);
    policy.checked_row = 0;
    if (policy.rows_checked++ == 0)
        return policy_nothing;
    if (per_input <= policy.copy_alone * policy::warm_time_that_pays) {
        policy.slow_rows = 0;
        return policy_nothing;
    }
    return ++policy.slow_rows >= policy::warm_slow_rows_that_stop ? policy_stop : policy_nothing;
}
} // namespace

policy_answer policy_saw(lookahead_policy &policy, const input_taken &input) {
    if (!policy.may_look_ahead || policy.stopped)
        return policy_nothing;
    if (policy.running == warm_lookahead) {
        const policy_answer answer = check_warm(policy, input);
        if (answer == policy_stop) {
            policy.stopped = true;
            policy.running = no_lookahead;
        }
        return answer;
    }
    if (policy.running == cold_lookahead)
        return policy_nothing;
    const policy_answer warm = count_warm(policy, input);
    if (warm != policy_nothing)
        return warm;
    return count_cold(policy, input);
}

void policy_started(lookahead_policy &policy, lookahead_kind kind, bool started) {
    if (started) {
        policy.running = kind;
        return;
    }
    // Cold helpers that cannot start now will not later either.
    if (kind == cold_lookahead)
        policy.stopped = true;
}

unsigned helpers_of(lookahead_policy &policy, lookahead_kind kind) {
    const unsigned processors = processors_now(policy);
    if (kind == warm_lookahead) {
        const unsigned beside_the_copy = processors - 1;
        return beside_the_copy < policy::warm_most_helpers ? beside_the_copy
                                                           : policy::warm_most_helpers;
    }
    const unsigned count = processors * policy::cold_helpers_per_processor;
    return count < policy::cold_most_helpers ? count : policy::cold_most_helpers;
}

bool policy_needs_time(const lookahead_policy &policy) {
    if (!policy.may_look_ahead || policy.stopped)
        return false;
    // Only the ends of a row are timed: the clock is read for an input that
    // may begin one or end it, not for the rest (it costs the copy 3%).
    if (policy.running == warm_lookahead)
        return policy.checked_row == 0 || policy.checked_row == policy::warm_inputs_per_check;
    return policy.running == no_lookahead && !policy.warm_asked &&
           (policy.warm_row == 0 || policy.warm_row == policy::warm_inputs_that_start - 1);
}
