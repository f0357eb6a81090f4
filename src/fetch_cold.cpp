#include "fetch_cold.hpp"

#include "fetch_plan.hpp"

#include <mutex>
#include <new>
#include <string>

struct cold_fetching;

// A helper's own: a name taken from its slot, with room kept for the
// longest, so that taking one allocates nothing.
struct cold_helper {
    helper_work work;
    cold_fetching *fetching = nullptr;
    std::string name;
};

struct cold_fetching {
    lines_ahead lines;
    file_identity mus;
    file_identity standard_output;
    fetch_plan plan; // under lines.lock
    cold_helper *helpers = nullptr;
};

namespace {
void free_fetching(void *owner) {
    cold_fetching *fetching = static_cast<cold_fetching *>(owner);
    delete[] fetching->lines.slots;
    delete[] fetching->helpers;
    delete fetching;
}

// Fetches the entry of line, unless the copy has reached it meanwhile.
// Called without the lock, which it takes to ask the plan.
prefetch_outcome fetch_entry(cold_fetching &fetching, std::unique_lock<std::mutex> &lock,
                             const std::string &name, std::uint64_t line) {
    std::uint64_t size = 0;
    const native_file file = open_ahead(name, fetching.mus, fetching.standard_output, size);
    // Room this gives back is taken by this helper at its next turn; the
    // others wait for the copy, which frees room line by line: no wake here.
    lock.lock();
    const std::uint64_t ask = plan_fetching(fetching.plan, line, file != no_file ? size : 0);
    lock.unlock();
    const prefetch_outcome found = ask > 0 ? fetch_ahead(file, ask) : prefetch_skipped;
    if (file != no_file)
        close_ahead(file);
    return found;
}

// Takes line's name from its slot, unless the copy has reached it; the
// slot is the copy's again as soon as the name is out.
bool take_name(lines_ahead &lines, std::uint64_t line, std::string &name) {
    if (line <= lines.copy_line.load() || !claim_line(lines, line))
        return false;
    listed_slot &slot = lines.slots[line % lines.slot_count];
    name.assign(slot.name);
    slot.tag.store(slot_tag(line, slot_left));
    return true;
}

// Helpers take lines in turn under the lock, as the plan allows, and fetch
// their entries without it.
void fetch_in_order(cold_fetching &fetching, std::string &name) {
    lines_ahead &lines = fetching.lines;
    fetch_plan &plan = fetching.plan;
    std::unique_lock<std::mutex> lock(lines.lock);
    while (!lines.stop.load()) {
        plan_copy_reached(plan, lines.copy_line.load());
        const next_step step = plan_next(plan);
        if (step.action == next_stop)
            break;
        if (step.action == next_wait) {
            wait_for_copy(lines, lock, step.wake_at);
            continue;
        }
        const std::uint64_t line = plan.taken + 1;
        if (line > lines.listed.load()) {
            if (lines.over.load())
                plan_took(plan, list_end);
            else
                wait_until_listed(lines, lock, line);
            continue;
        }
        const bool named = take_name(lines, line, name);
        if (!plan_took(plan, list_line))
            continue;
        if (!named) {
            plan_fetching(plan, line, 0);
            continue;
        }
        lock.unlock();
        const prefetch_outcome found = fetch_entry(fetching, lock, name, line);
        lock.lock();
        plan_fetched(plan, found);
    }
}

void fetch_in_turn(void *argument) {
    cold_helper &helper = *static_cast<cold_helper *>(argument);
    if (keep_descriptors_apart()) {
        try {
            fetch_in_order(*helper.fetching, helper.name);
        } catch (...) {
            // Whatever could not be had is the copy's to meet, as alone.
        }
    }
    let_go(&helper.fetching->lines);
}
} // namespace

cold_fetching *start_cold_fetching(std::uint64_t line, const file_identity &mus,
                                   const file_identity &standard_output, unsigned helpers,
                                   lines_ahead *&lines) {
    lines = nullptr;
    cold_fetching *fetching = new (std::nothrow) cold_fetching;
    if (fetching == nullptr)
        return nullptr;
    fetching->helpers = new (std::nothrow) cold_helper[helpers];
    if (fetching->helpers == nullptr ||
        !make_lines_ahead(fetching->lines, cold::slots, cold::list_batch, line)) {
        free_fetching(fetching);
        return nullptr;
    }
    fetching->lines.free_all = free_fetching;
    fetching->lines.owner = fetching;
    fetching->mus = mus;
    fetching->standard_output = standard_output;
    plan_copy_reached(fetching->plan, line);
    // Lines up to the copy's are not in the list ahead: the plan starts past them.
    fetching->plan.taken = line;
    unsigned started = 0;
    for (; started < helpers; ++started) {
        cold_helper &helper = fetching->helpers[started];
        helper.work = {fetch_in_turn, &helper};
        helper.fetching = fetching;
        try {
            helper.name.reserve(max_name_length + 1);
        } catch (...) {
            break;
        }
        fetching->lines.holders.fetch_add(1);
        if (!start_helper(helper.work)) {
            fetching->lines.holders.fetch_sub(1);
            break;
        }
    }
    if (started == 0) {
        free_fetching(fetching);
        return nullptr;
    }
    lines = &fetching->lines;
    return fetching;
}
