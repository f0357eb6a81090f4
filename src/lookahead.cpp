#include "lookahead.hpp"

#include "list_reader.hpp"
#include "lookahead_plan.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr std::uint64_t nobody_waits = std::numeric_limits<std::uint64_t>::max();
} // namespace

// A small entry read whole by a helper, by its line. The copy looks at a
// slot without the lock: a helper tells a line it reads before the line, and
// everything else before the outcome.
enum slot_state { slot_reading, slot_ready, slot_skipped };

struct warm_slot {
    std::atomic<std::uint64_t> line{0};
    std::atomic<int> state{slot_skipped};
    std::string name;
    std::size_t size = 0;
    file_identity identity;
    char bytes[ahead::warm_entry_bytes];
};

struct lookahead {
    lookahead_mode mode = look_ahead_cold;
    file_identity mus;
    file_identity standard_output;
    std::FILE *list = nullptr; // the helpers' own stream on the copy's list
    char list_buffer[1 << 16];
    // The copy's side: where it is, and from which line a helper waits for it.
    std::atomic<std::uint64_t> reached{0};
    std::atomic<std::uint64_t> wake_at{nobody_waits};
    std::atomic<bool> stop{false};
    // The helpers' side, under the lock: the list as they read it and what
    // they may do next.
    std::mutex lock;
    std::condition_variable copy_moved;
    list_reader reader;
    lookahead_plan plan;
    std::uint64_t room_given_back = 0; // counts the helpers' own changes of the plan
    unsigned running = 0;              // helpers not yet out of their loop
    std::condition_variable helper_ended;
    // Warm: the slots, by line % warm_slots, and the copy's wait for one.
    warm_slot *slots = nullptr;
    std::condition_variable slot_done;
    std::atomic<std::uint64_t> copy_waits_for{0}; // the line whose slot the copy waits for
    std::vector<std::thread> helpers;
};

namespace {
// Sleeps until the copy reaches line, another helper gives back room it
// kept, or the helpers are stopped; the copy wakes the earliest line any
// helper waits for.
void wait_for_copy(lookahead &ahead, std::unique_lock<std::mutex> &lock, std::uint64_t line) {
    const std::uint64_t given_back = ahead.room_given_back;
    while (!ahead.stop.load() && ahead.room_given_back == given_back) {
        // Told before the copy's line is looked at, as the copy stores its
        // line before it looks at this: one of the two always sees the
        // other. Told again after every wake, since the copy clears it when
        // it wakes the helpers, and one woken for another's line still waits
        // for its own.
        if (line < ahead.wake_at.load())
            ahead.wake_at.store(line);
        if (ahead.reached.load() >= line)
            return;
        ahead.copy_moved.wait(lock);
    }
}

// Fetches the entry of line, unless the copy has reached it meanwhile.
// Called without the lock, which it takes to ask the plan.
prefetch_outcome fetch_entry(lookahead &ahead, std::unique_lock<std::mutex> &lock,
                             const std::string &name, std::uint64_t line) {
    std::uint64_t size = 0;
    const native_file file = open_ahead(name, ahead.mus, ahead.standard_output, size);
    lock.lock();
    const std::uint64_t held = ahead.plan.held;
    const std::uint64_t ask = plan_fetching(ahead.plan, line, file != no_file ? size : 0);
    if (ahead.plan.held < held) {
        ++ahead.room_given_back;
        ahead.copy_moved.notify_all();
    }
    lock.unlock();
    const prefetch_outcome found = ask > 0 ? fetch_ahead(file, ask) : prefetch_skipped;
    if (file != no_file)
        close_file(file);
    return found;
}

// Tells the copy what became of line's slot. The copy is woken only where
// it waits, which it tells before it looks at the state: each wake costs it
// more than an entry. held, where given, is the lock not held by the caller.
void publish(lookahead &ahead, warm_slot &slot, std::uint64_t line, slot_state state,
             std::unique_lock<std::mutex> *held = nullptr) {
    slot.state.store(state);
    if (ahead.copy_waits_for.load() != line)
        return;
    if (held != nullptr) {
        held->lock();
        held->unlock();
    }
    ahead.slot_done.notify_one();
}

// Reads the entry of line whole into its slot, where it is a small regular
// file that is neither the MUS file nor standard output's. A name that may
// lead to a descriptor of the process's own is left to the copy, which meets
// it with the helpers stopped. Called without the lock.
void read_entry(lookahead &ahead, std::uint64_t line) {
    warm_slot &slot = ahead.slots[line % ahead::warm_slots];
    bool ready = false;
    std::uint64_t size = 0;
    if (!may_name_a_descriptor(slot.name)) {
        const native_file file =
            open_ahead(slot.name, ahead.mus, ahead.standard_output, size, &slot.identity);
        if (file != no_file) {
            // All of it, in the one read that the copy would make: another
            // count (a file that grew or shrank meanwhile) leaves it to the
            // copy.
            if (size <= ahead::warm_entry_bytes)
                ready = read_file(file, slot.bytes, sizeof slot.bytes) ==
                        static_cast<std::int64_t>(size);
            close_file(file);
        }
    }
    slot.size = static_cast<std::size_t>(size);
    {
        std::unique_lock<std::mutex> unused(ahead.lock, std::defer_lock);
        publish(ahead, slot, line, ready ? slot_ready : slot_skipped, &unused);
    }
}

// Warm: a helper takes the next line under the lock, then reads its entry
// without it.
void read_ahead(lookahead &ahead) {
    std::string name;
    std::unique_lock<std::mutex> lock(ahead.lock);
    while (!ahead.stop.load()) {
        plan_copy_reached(ahead.plan, ahead.reached.load());
        const next_step step = plan_next(ahead.plan);
        if (step.action == next_stop)
            break;
        if (step.action == next_wait) {
            wait_for_copy(ahead, lock, step.wake_at);
            continue;
        }
        if (!plan_took(ahead.plan, read_list_line(ahead.reader, name, max_name_length)))
            continue;
        const std::uint64_t line = ahead.plan.taken;
        // The copy is done with the slot's last line: it is past the window.
        warm_slot &slot = ahead.slots[line % ahead::warm_slots];
        slot.state.store(slot_reading);
        slot.name.swap(name);
        // Told before the copy's line is looked at again, as the copy stores
        // its line before it looks at the slot: either the copy waits for
        // this helper, or this helper sees the copy has the line and leaves
        // it, so that no entry is opened twice.
        slot.line.store(line);
        if (ahead.reached.load() >= line) {
            publish(ahead, slot, line, slot_skipped);
            continue;
        }
        lock.unlock();
        read_entry(ahead, line);
        lock.lock();
    }
}

void look_ahead(lookahead &ahead) {
    if (ahead.mode == look_ahead_warm) {
        read_ahead(ahead);
        const std::lock_guard<std::mutex> lock(ahead.lock);
        --ahead.running;
        ahead.helper_ended.notify_all();
        return;
    }
    std::string name;
    std::unique_lock<std::mutex> lock(ahead.lock);
    while (!ahead.stop.load()) {
        plan_copy_reached(ahead.plan, ahead.reached.load());
        const next_step step = plan_next(ahead.plan);
        if (step.action == next_stop)
            break;
        if (step.action == next_wait) {
            wait_for_copy(ahead, lock, step.wake_at);
            continue;
        }
        if (!plan_took(ahead.plan, read_list_line(ahead.reader, name, max_name_length)))
            continue;
        const std::uint64_t line = ahead.plan.taken;
        lock.unlock();
        const prefetch_outcome found = fetch_entry(ahead, lock, name, line);
        lock.lock();
        plan_fetched(ahead.plan, found);
    }
    --ahead.running;
    ahead.helper_ended.notify_all();
}

void end_lookahead(lookahead *ahead) {
    if (ahead->list != nullptr)
        std::fclose(ahead->list);
    delete[] ahead->slots;
    delete ahead;
}
} // namespace

lookahead *start_lookahead(std::FILE *list, std::uint64_t line, const file_identity &mus,
                           const file_identity &standard_output, lookahead_mode mode) {
    lookahead *ahead = new (std::nothrow) lookahead;
    if (ahead == nullptr)
        return nullptr;
    ahead->mode = mode;
    if (mode == look_ahead_warm) {
        ahead->slots = new (std::nothrow) warm_slot[ahead::warm_slots];
        if (ahead->slots == nullptr) {
            end_lookahead(ahead);
            return nullptr;
        }
        // The slots bound what is held: a line keeps its slot's bytes.
        ahead->plan.window = ahead::warm_window_lines;
        ahead->plan.per_entry = ahead::warm_entry_bytes;
    }
    ahead->mus = mus;
    ahead->standard_output = standard_output;
    ahead->list = reopen_stream(list);
    if (ahead->list == nullptr) {
        end_lookahead(ahead);
        return nullptr;
    }
    std::setvbuf(ahead->list, ahead->list_buffer, _IOFBF, sizeof ahead->list_buffer);
    start_list(ahead->reader, ahead->list);
    ahead->reached.store(line);
    // Those that cannot start are done without.
    const unsigned count = mode == look_ahead_warm ? ahead::warm_helper_count : ahead::helper_count;
    try {
        ahead->helpers.reserve(count);
        for (unsigned helper = 0; helper < count; ++helper) {
            {
                const std::lock_guard<std::mutex> lock(ahead->lock);
                ++ahead->running;
            }
            try {
                ahead->helpers.emplace_back(look_ahead, std::ref(*ahead));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(ahead->lock);
                --ahead->running;
                throw;
            }
        }
    } catch (const std::exception &) {
    }
    if (ahead->helpers.empty()) {
        end_lookahead(ahead);
        return nullptr;
    }
    return ahead;
}

void lookahead_reached(lookahead *ahead, std::uint64_t line) {
    if (ahead == nullptr)
        return;
    ahead->reached.store(line);
    if (line < ahead->wake_at.load())
        return;
    {
        // Taken so that no helper is between its look at the line and its
        // sleep: the wake cannot pass it by.
        const std::lock_guard<std::mutex> lock(ahead->lock);
        ahead->wake_at.store(nobody_waits);
    }
    ahead->copy_moved.notify_all();
}

namespace {
void tell_helpers_to_stop(lookahead &ahead) {
    ahead.stop.store(true);
    { const std::lock_guard<std::mutex> lock(ahead.lock); }
    ahead.copy_moved.notify_all();
}

void join_and_end(lookahead *&ahead) {
    for (auto &helper : ahead->helpers)
        helper.join();
    end_lookahead(ahead);
    ahead = nullptr;
}
} // namespace

void stop_lookahead(lookahead *&ahead) {
    if (ahead == nullptr)
        return;
    tell_helpers_to_stop(*ahead);
    bool all_ended;
    {
        std::unique_lock<std::mutex> lock(ahead->lock);
        all_ended = ahead->helper_ended.wait_for(
            lock, std::chrono::milliseconds(ahead::stop_wait_milliseconds),
            [&] { return ahead->running == 0; });
    }
    if (!all_ended) {
        // Left to themselves, with what they use: nothing is freed under
        // them, and the process's exit ends them.
        for (auto &helper : ahead->helpers)
            helper.detach();
        ahead = nullptr;
        return;
    }
    join_and_end(ahead);
}

bool take_prepared(lookahead *ahead, std::uint64_t line, const std::string &name,
                   prepared_entry &entry) {
    if (ahead == nullptr || ahead->mode != look_ahead_warm)
        return false;
    warm_slot &slot = ahead->slots[line % ahead::warm_slots];
    if (slot.line.load() != line)
        return false;
    int state = slot.state.load();
    // A helper that is reading the entry is most often about to finish it:
    // a short wait in place costs less than a sleep and a wake.
    for (int spins = 0; state == slot_reading && spins < ahead::warm_spins; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        state = slot.state.load();
    }
    if (state == slot_reading) {
        // The helpers stop only when the copy stops them, so the one that is
        // reading the entry finishes it.
        std::unique_lock<std::mutex> lock(ahead->lock);
        ahead->copy_waits_for.store(line);
        ahead->slot_done.wait(lock, [&] { return slot.state.load() != slot_reading; });
        ahead->copy_waits_for.store(0);
        state = slot.state.load();
    }
    if (state != slot_ready || slot.name != name)
        return false;
    entry.bytes = slot.bytes;
    entry.size = slot.size;
    entry.identity = slot.identity;
    return true;
}
