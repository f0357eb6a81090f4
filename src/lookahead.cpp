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

// One turn of a wait in place: tells the processor, where it can be told.
void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

// A small entry read whole by a helper, by its line. Its tag holds the line
// and the state together, so that a helper or the copy takes it by one
// exchange, and one that was meant for an earlier line of the slot fails.
enum slot_state : std::uint64_t {
    slot_listed = 1,  // its name is read from the list; nobody has it
    slot_reading = 2, // a helper opens and reads it
    slot_ready = 3,   // read whole: the copy takes its bytes
    slot_skipped = 4, // left to the copy
    slot_copys = 5    // the copy took it before any helper did
};
constexpr unsigned state_bits = 3;

constexpr std::uint64_t slot_tag(std::uint64_t line, slot_state state) {
    return line << state_bits | state;
}

struct warm_slot {
    std::atomic<std::uint64_t> tag{0};
    std::string name;
    std::size_t size = 0;
    file_identity identity;
    bool read_failed = false;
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
    // Warm: the copy reads the list ahead of itself into the slots, by line
    // % warm_slots, and the helpers take the listed lines in turn.
    warm_slot *slots = nullptr;
    std::atomic<std::uint64_t> listed{0};  // the last line in a slot
    std::atomic<std::uint64_t> claimed{0}; // the last line a helper took a turn at
    std::atomic<bool> listing_over{false}; // no line after listed comes
    std::atomic<unsigned> helpers_asleep{0};
    // Where the list ended for the copy, or stopped at a line too long for
    // a name: that line and its start, handed on at the copy's turn.
    std::uint64_t over_line = 0;
    list_status over_status = list_end;
    std::string over_name;
    std::string next_name; // reused: the list's lines are read into it
    whole_entry_reader read_whole = nullptr;
    // The copy's wait for a slot a helper reads.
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
// more than an entry.
void publish(lookahead &ahead, warm_slot &slot, std::uint64_t line, slot_state state) {
    slot.tag.store(slot_tag(line, state));
    if (ahead.copy_waits_for.load() != line)
        return;
    { const std::lock_guard<std::mutex> lock(ahead.lock); }
    ahead.slot_done.notify_one();
}

// Reads the open file as the copy would: to a read that returns nothing, or
// to its size after a short read. A file that fills the buffer before
// either has grown since its size was asked, and is left to the copy.
entry_read read_to_end(native_file file, std::uint64_t known_size, char *bytes,
                       std::size_t capacity, std::size_t &size) {
    size = 0;
    for (;;) {
        const std::int64_t got = read_file(file, bytes + size, capacity - size);
        if (got < 0)
            return entry_read_failed;
        if (got == 0)
            return entry_read_whole;
        size += static_cast<std::size_t>(got);
        if (size == known_size)
            return entry_read_whole;
        if (size == capacity)
            return entry_left;
    }
}

// Leaves a name that may lead to a descriptor of the process's own to the
// copy, which meets it with the helpers stopped; a file too large for a
// slot is never opened for reading, so the copy reads it as it would alone.
entry_read read_small_entry(const std::string &name, const file_identity &mus,
                            const file_identity &standard_output, char *bytes, std::size_t capacity,
                            std::size_t &size, file_identity &identity) {
    if (may_name_a_descriptor(name))
        return entry_left;
    std::uint64_t found = 0;
    const native_file file = open_ahead(name, mus, standard_output, found, &identity, capacity);
    if (file == no_file)
        return entry_left;
    const entry_read read = read_to_end(file, found, bytes, capacity, size);
    close_file(file);
    return read;
}

// Reads the entry of line into its slot, and tells the copy.
void read_entry(lookahead &ahead, warm_slot &slot, std::uint64_t line) {
    const entry_read read =
        ahead.read_whole(slot.name, ahead.mus, ahead.standard_output, slot.bytes, sizeof slot.bytes,
                         slot.size, slot.identity);
    slot.read_failed = read == entry_read_failed;
    publish(ahead, slot, line, read != entry_left ? slot_ready : slot_skipped);
}

// Sleeps until the copy has listed line; false when it never will, or the
// helpers are stopped.
bool wait_until_listed(lookahead &ahead, std::uint64_t line) {
    // The copy lists a batch as soon as it has room for one, most often
    // within a few microseconds: a short wait in place spares it the wake,
    // which costs it more than an entry.
    for (int spins = 0; spins < ahead::warm_spins; ++spins) {
        if (ahead.stop.load() || ahead.listed.load() >= line || ahead.listing_over.load())
            return !ahead.stop.load() && ahead.listed.load() >= line;
        pause_briefly();
    }
    std::unique_lock<std::mutex> lock(ahead.lock);
    // Counted before the listed line is looked at, as the copy stores it
    // before it looks at the count: one of the two always sees the other.
    ahead.helpers_asleep.fetch_add(1);
    while (!ahead.stop.load() && ahead.listed.load() < line && !ahead.listing_over.load())
        ahead.copy_moved.wait(lock);
    ahead.helpers_asleep.fetch_sub(1);
    return !ahead.stop.load() && ahead.listed.load() >= line;
}

// Warm: each helper takes the next line in turn, and its entry where the
// copy has not taken it already. No lock but for sleeping.
void read_ahead(lookahead &ahead) {
    keep_descriptors_apart();
    while (!ahead.stop.load()) {
        const std::uint64_t line = ahead.claimed.fetch_add(1) + 1;
        if (ahead.listed.load() < line && !wait_until_listed(ahead, line))
            break;
        warm_slot &slot = ahead.slots[line % ahead::warm_slots];
        std::uint64_t listed = slot_tag(line, slot_listed);
        if (slot.tag.compare_exchange_strong(listed, slot_tag(line, slot_reading)))
            read_entry(ahead, slot, line);
    }
}

// Cold: helpers take lines of their own stream under the lock, and fetch
// their entries without it. Returns with the lock held.
void fetch_ahead_in_turn(lookahead &ahead, std::unique_lock<std::mutex> &lock) {
    std::string name;
    lock.lock();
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
}

void look_ahead(lookahead &ahead) {
    std::unique_lock<std::mutex> lock(ahead.lock, std::defer_lock);
    if (ahead.mode == look_ahead_warm) {
        read_ahead(ahead);
        lock.lock();
    } else {
        fetch_ahead_in_turn(ahead, lock);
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
                           const file_identity &standard_output, lookahead_mode mode,
                           whole_entry_reader read_whole) {
    lookahead *ahead = new (std::nothrow) lookahead;
    if (ahead == nullptr)
        return nullptr;
    ahead->mode = mode;
    ahead->mus = mus;
    ahead->standard_output = standard_output;
    if (mode == look_ahead_warm) {
        // The slots bound what is held: a line keeps its slot's bytes, and
        // the copy lists no more lines than there are slots.
        ahead->slots = new (std::nothrow) warm_slot[ahead::warm_slots];
        if (ahead->slots == nullptr) {
            end_lookahead(ahead);
            return nullptr;
        }
        ahead->listed.store(line);
        ahead->claimed.store(line);
        ahead->read_whole = read_whole != nullptr ? read_whole : read_small_entry;
    } else {
        ahead->list = reopen_stream(list);
        if (ahead->list == nullptr) {
            end_lookahead(ahead);
            return nullptr;
        }
        std::setvbuf(ahead->list, ahead->list_buffer, _IOFBF, sizeof ahead->list_buffer);
        start_list(ahead->reader, ahead->list);
        ahead->reached.store(line);
    }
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
// Wakes the helpers that sleep for lines to be listed.
void wake_helpers(lookahead &ahead) {
    if (ahead.helpers_asleep.load() == 0)
        return;
    // Taken so that no helper is between its look at the line and its
    // sleep: the wake cannot pass it by.
    { const std::lock_guard<std::mutex> lock(ahead.lock); }
    ahead.copy_moved.notify_all();
}

// Reads the list on up to the last line that has a free slot, once enough
// are free that the helpers' wake pays. Stops for good at its end, an error
// or a line too long for a name: the copy meets that at its turn, with the
// list read up to there, exactly as without helpers.
void list_ahead(lookahead &ahead, list_reader &list, std::uint64_t line) {
    // The copy is at line: every earlier line's slot is free again.
    const std::uint64_t last_free = line + ahead::warm_slots - 1;
    std::uint64_t listed = ahead.listed.load();
    if (ahead.listing_over.load() ||
        (listed >= line && listed + ahead::warm_list_batch > last_free))
        return;
    while (listed < last_free) {
        const list_status status = read_list_line(list, ahead.next_name, max_name_length);
        if (status != list_line) {
            ahead.over_line = listed + 1;
            ahead.over_status = status;
            ahead.over_name.swap(ahead.next_name);
            ahead.listing_over.store(true);
            break;
        }
        warm_slot &slot = ahead.slots[++listed % ahead::warm_slots];
        slot.name.swap(ahead.next_name);
        slot.tag.store(slot_tag(listed, slot_listed));
        ahead.listed.store(listed);
    }
    wake_helpers(ahead);
}
} // namespace

list_status next_list_line(lookahead *ahead, list_reader &list, std::uint64_t line,
                           std::string &name) {
    if (ahead == nullptr || ahead->mode != look_ahead_warm) {
        const list_status status = read_list_line(list, name, max_name_length);
        lookahead_reached(ahead, line);
        return status;
    }
    list_ahead(*ahead, list, line);
    if (line > ahead->listed.load()) {
        // Past the last line listed. Where that was the list's end, the list
        // is read on, as the copy would read it now: lines written to it
        // since then are not lost to a stream that saw its end before. A
        // seek to where it is forgets that end, in the C library and, on
        // Windows, in the descriptor too.
        if (ahead->over_status == list_end) {
            std::fseek(list.file, 0, SEEK_CUR);
            return read_list_line(list, name, max_name_length);
        }
        name.swap(ahead->over_name);
        return ahead->over_status;
    }
    name = ahead->slots[line % ahead::warm_slots].name;
    return list_line;
}

namespace {
void tell_helpers_to_stop(lookahead &ahead) {
    ahead.stop.store(true);
    { const std::lock_guard<std::mutex> lock(ahead.lock); }
    ahead.copy_moved.notify_all();
}

// Waits, only so long, until every helper has left its loop; false when one
// is still held in a call.
bool wait_for_helpers(lookahead &ahead) {
    std::unique_lock<std::mutex> lock(ahead.lock);
    return ahead.helper_ended.wait_for(lock,
                                       std::chrono::milliseconds(ahead::stop_wait_milliseconds),
                                       [&] { return ahead.running == 0; });
}

// Stops the helpers and waits for them; true when they are all joined.
// Those still held are left to themselves, with what they use: nothing is
// freed under them, and the process's exit ends them.
bool stop_and_join(lookahead &ahead) {
    tell_helpers_to_stop(ahead);
    // Those left to themselves at an earlier stop are not waited for again.
    if (ahead.helpers.empty()) {
        const std::lock_guard<std::mutex> lock(ahead.lock);
        return ahead.running == 0;
    }
    if (!wait_for_helpers(ahead)) {
        for (auto &helper : ahead.helpers)
            helper.detach();
        ahead.helpers.clear();
        return false;
    }
    for (auto &helper : ahead.helpers)
        helper.join();
    ahead.helpers.clear();
    return true;
}
} // namespace

void stop_lookahead(lookahead *&ahead) {
    if (ahead == nullptr)
        return;
    if (stop_and_join(*ahead))
        end_lookahead(ahead);
    ahead = nullptr;
}

void stop_helpers(lookahead *&ahead) {
    if (ahead == nullptr)
        return;
    // Lines listed ahead of the copy are still to be handed on: the copy has
    // read the list past them.
    if (ahead->mode == look_ahead_warm) {
        stop_and_join(*ahead);
        return;
    }
    stop_lookahead(ahead);
}

bool take_prepared(lookahead *ahead, std::uint64_t line, prepared_entry &entry) {
    if (ahead == nullptr || ahead->mode != look_ahead_warm)
        return false;
    warm_slot &slot = ahead->slots[line % ahead::warm_slots];
    std::uint64_t tag = slot_tag(line, slot_listed);
    // Taken from the helpers where none has it yet: the copy opens it itself.
    if (slot.tag.compare_exchange_strong(tag, slot_tag(line, slot_copys)))
        return false;
    // A helper that is reading the entry is most often about to finish it:
    // a short wait in place costs less than a sleep and a wake.
    for (int spins = 0; tag == slot_tag(line, slot_reading) && spins < ahead::warm_spins; ++spins) {
        pause_briefly();
        tag = slot.tag.load();
    }
    if (tag == slot_tag(line, slot_reading)) {
        // A helper that is stopped finishes the entry in its hands.
        std::unique_lock<std::mutex> lock(ahead->lock);
        ahead->copy_waits_for.store(line);
        ahead->slot_done.wait(lock, [&] {
            tag = slot.tag.load();
            return tag != slot_tag(line, slot_reading);
        });
        ahead->copy_waits_for.store(0);
    }
    if (tag != slot_tag(line, slot_ready))
        return false;
    entry.bytes = slot.bytes;
    entry.size = slot.size;
    entry.identity = slot.identity;
    entry.read_failed = slot.read_failed;
    return true;
}
