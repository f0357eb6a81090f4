#include "read_warm.hpp"

#include <atomic>
#include <mutex>
#include <new>

namespace {
struct warm_slot {
    std::size_t size = 0;
    file_identity identity;
    read_window window;
    bool read_failed = false;
    char bytes[warm::entry_bytes];
};
} // namespace

struct warm_reading {
    lines_ahead lines;
    warm_slot *slots = nullptr; // beside lines.slots, by the same line
    file_identity mus;
    file_identity standard_output;
    whole_entry_reader read_whole = nullptr;
    bool watching = false; // the files' own reader: each entry's way is watched
    change_watch changes;
    std::atomic<std::uint64_t> claimed{0}; // the last line a helper took a turn at
    // The copy's wait for a slot a helper reads.
    std::condition_variable slot_done;
    std::atomic<std::uint64_t> copy_waits_for{0};
    helper_work work; // the same for every helper
};

namespace {
void free_reading(void *owner) {
    warm_reading *reading = static_cast<warm_reading *>(owner);
    delete[] reading->lines.slots;
    delete[] reading->slots;
    delete reading;
}

warm_slot &slot_of(warm_reading &reading, std::uint64_t line) {
    return reading.slots[line % warm::slots];
}

// Tells the copy what became of line's slot. The copy is woken only where
// it waits, which it tells before it looks at the state: each wake costs it
// more than an entry.
void publish(warm_reading &reading, std::uint64_t line, slot_state state) {
    reading.lines.slots[line % warm::slots].tag.store(slot_tag(line, state));
    if (reading.copy_waits_for.load() != line)
        return;
    { const std::lock_guard<std::mutex> lock(reading.lines.lock); }
    reading.slot_done.notify_one();
}

void read_entry(warm_reading &reading, std::uint64_t line, way_watched &way) {
    warm_slot &slot = slot_of(reading, line);
    const std::string &name = reading.lines.slots[line % warm::slots].name;
    entry_read read = entry_left;
    try {
        if (!reading.watching ||
            watch_before_reading(reading.changes, name.data(), name.size(), way, slot.window))
            read = reading.read_whole(name, reading.mus, reading.standard_output, slot.bytes,
                                      sizeof slot.bytes, slot.size, slot.identity);
    } catch (...) {
        // Whatever could not be had is the copy's to meet, as alone.
        read = entry_left;
    }
    end_reading(reading.changes, slot.window);
    slot.read_failed = read == entry_read_failed;
    publish(reading, line, read != entry_left ? slot_ready : slot_left);
}

// Each helper takes the next line in turn, and its entry where the copy has
// not taken it already. No lock but for sleeping.
void read_in_turn(void *argument) {
    warm_reading &reading = *static_cast<warm_reading *>(argument);
    lines_ahead &lines = reading.lines;
    way_watched way;
    if (keep_descriptors_apart(reading.changes.notices.changes))
        while (!lines.stop.load()) {
            const std::uint64_t line = reading.claimed.fetch_add(1) + 1;
            if (!wait_until_listed(lines, line))
                break;
            if (claim_line(lines, line))
                read_entry(reading, line, way);
        }
    let_go(&lines);
}
} // namespace

entry_read read_open_entry(native_file file, std::uint64_t known_size, char *bytes,
                           std::size_t capacity, std::size_t &size) {
    size = 0;
    for (;;) {
        const std::int64_t got = read_ahead(file, bytes + size, capacity - size);
        if (got < 0)
            return entry_read_failed;
        size += static_cast<std::size_t>(got);
        if (size == capacity)
            return entry_left;
        if (got == 0 || size == known_size)
            return entry_read_whole;
    }
}

entry_read read_small_entry(const std::string &name, const file_identity &mus,
                            const file_identity &standard_output, char *bytes, std::size_t capacity,
                            std::size_t &size, file_identity &identity) {
    std::uint64_t known = 0;
    const native_file file =
        open_ahead(name, mus, standard_output, known, &identity, capacity - 1, true);
    if (file == no_file)
        return entry_left;
    const entry_read read = read_open_entry(file, known, bytes, capacity, size);
    close_ahead(file);
    return read;
}

warm_reading *start_warm_reading(std::uint64_t line, const file_identity &mus,
                                 const file_identity &standard_output, unsigned helpers,
                                 lines_ahead *&lines, whole_entry_reader read_whole) {
    lines = nullptr;
    warm_reading *reading = new (std::nothrow) warm_reading;
    if (reading == nullptr)
        return nullptr;
    reading->slots = new (std::nothrow) warm_slot[warm::slots];
    if (reading->slots == nullptr ||
        !make_lines_ahead(reading->lines, warm::slots, warm::list_batch, line)) {
        free_reading(reading);
        return nullptr;
    }
    reading->lines.free_all = free_reading;
    reading->lines.owner = reading;
    reading->mus = mus;
    reading->standard_output = standard_output;
    reading->read_whole = read_whole != nullptr ? read_whole : read_small_entry;
    // Without notices of changes, nothing a helper read could be taken.
    reading->watching = read_whole == nullptr;
    if (reading->watching && !open_change_notices(reading->changes.notices)) {
        free_reading(reading);
        return nullptr;
    }
    reading->claimed.store(line);
    reading->work = {read_in_turn, reading};
    unsigned started = 0;
    for (; started < helpers; ++started) {
        reading->lines.holders.fetch_add(1);
        if (!start_helper(reading->work)) {
            reading->lines.holders.fetch_sub(1);
            break;
        }
    }
    if (started == 0) {
        close_change_notices(reading->changes.notices);
        free_reading(reading);
        return nullptr;
    }
    lines = &reading->lines;
    return reading;
}

bool take_prepared(warm_reading *reading, std::uint64_t line, prepared_entry &entry) {
    if (reading == nullptr)
        return false;
    listed_slot &listed = reading->lines.slots[line % warm::slots];
    std::uint64_t tag = slot_tag(line, slot_listed);
    // Taken from the helpers where none has it yet: the copy opens it itself.
    // A line the listing never reached is the copy's too.
    if (line > reading->lines.listed.load() ||
        listed.tag.compare_exchange_strong(tag, slot_tag(line, slot_copys)))
        return false;
    // A helper finishes the entry in its hands, stopped or not, most often
    // within microseconds: the copy waits in place that long, then sleeps.
    tag = wait_in_place_while(listed.tag, slot_tag(line, slot_helpers));
    if (tag == slot_tag(line, slot_helpers)) {
        std::unique_lock<std::mutex> lock(reading->lines.lock);
        reading->copy_waits_for.store(line);
        reading->slot_done.wait(lock, [&] {
            tag = listed.tag.load();
            return tag != slot_tag(line, slot_helpers);
        });
        reading->copy_waits_for.store(0);
    }
    entry.left = tag == slot_tag(line, slot_left);
    if (tag != slot_tag(line, slot_ready))
        return false;
    const warm_slot &slot = slot_of(*reading, line);
    entry.bytes = slot.bytes;
    entry.size = slot.size;
    entry.identity = slot.identity;
    entry.read_failed = slot.read_failed;
    entry.window = slot.window;
    return true;
}

bool still_as_read(warm_reading *reading, const std::string &name, const prepared_entry &entry,
                   bool seen_since) {
    return reading != nullptr && reading->watching &&
           unchanged_since_read(reading->changes, name.data(), name.size(), entry.window,
                                seen_since);
}

void stop_watching(warm_reading *reading) {
    // The process's own notices; each helper has its own in its table. The
    // numbers stay as they are for the helpers, which read them still.
    if (reading != nullptr && reading->watching) {
        change_notices notices = reading->changes.notices;
        close_change_notices(notices);
    }
}

bool watching_given_up(const warm_reading *reading) {
    return reading != nullptr && reading->changes.given_up;
}
