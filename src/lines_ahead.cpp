#include "lines_ahead.hpp"

#include "platform.hpp"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

bool make_lines_ahead(lines_ahead &lines, std::uint64_t slots, std::uint64_t batch,
                      std::uint64_t line) {
    lines.slots = new (std::nothrow) listed_slot[slots];
    if (lines.slots == nullptr)
        return false;
    lines.slot_count = slots;
    lines.batch = batch;
    lines.copy_line.store(line);
    lines.listed.store(line);
    return true;
}

namespace {
listed_slot &slot_of(lines_ahead &lines, std::uint64_t line) {
    return lines.slots[line % lines.slot_count];
}

void wake_one_sleeper(lines_ahead &lines) {
    if (lines.asleep.load() == 0)
        return;
    // Taken so that no helper is between its look and its sleep: the wake
    // cannot pass it by.
    { const std::lock_guard<std::mutex> lock(lines.lock); }
    lines.more_listed.notify_one();
}

void wake_all(lines_ahead &lines) {
    { const std::lock_guard<std::mutex> lock(lines.lock); }
    lines.more_listed.notify_all();
    lines.copy_moved.notify_all();
}

// Takes the slot back from the helpers, where none has it now, so that the
// copy may write a new line into it; false where one is taking its name.
bool free_for_listing(listed_slot &slot) {
    std::uint64_t tag = slot.tag.load();
    if ((tag & slot_state_mask) == slot_listed)
        slot.tag.compare_exchange_strong(tag, (tag & ~slot_state_mask) | slot_copys);
    return (tag & slot_state_mask) != slot_helpers;
}

// Marks where the listing stopped: the copy reads on from the list itself
// at that line, or is handed what was met there.
void list_no_more(lines_ahead &lines, list_status status) {
    // Set by the copy alone, before the helpers are told.
    lines.over_line = lines.listed.load() + 1;
    lines.over_status = status;
    lines.over.store(true);
}

// Reads the list on up to the last line whose slot is free, once enough
// are free that the helpers' wake pays. A line is listed only when it is
// whole: one the file ended in may still be written to, and is read at the
// copy's turn, as alone.
void list_ahead(lines_ahead &lines, list_reader &list, std::uint64_t line) {
    // The copy is at line: every earlier line's slot is free again, unless
    // a helper is still taking its name from it.
    const std::uint64_t last_free = line + lines.slot_count - 1;
    std::uint64_t listed = lines.listed.load();
    if (lines.over.load() || (listed >= line && listed + lines.batch > last_free))
        return;
    const std::uint64_t before = listed;
    // The copy's own line must be listed now; a helper that is taking the
    // name of that slot's earlier line is done in a moment.
    if (listed < line)
        while (!free_for_listing(slot_of(lines, listed + 1)))
            std::this_thread::yield();
    while (listed < last_free) {
        listed_slot &slot = slot_of(lines, listed + 1);
        if (!free_for_listing(slot))
            break;
        const list_status status = read_list_line(list, lines.next_name, max_name_length);
        if (status != list_line || list.line_open) {
            lines.over_name.swap(lines.next_name);
            list_no_more(lines, list.line_open ? list_end : status);
            break;
        }
        slot.name.swap(lines.next_name);
        slot.tag.store(slot_tag(++listed, slot_listed));
        lines.listed.store(listed);
    }
    if (listed > before)
        wake_one_sleeper(lines);
}

// At the line where the listing stopped: the copy reads on from the list,
// after the start of an open line where there was one, as it would have
// read the whole line alone now.
list_status read_on(lines_ahead &lines, list_reader &list, std::string &name) {
    const std::string start = std::move(lines.over_name);
    const list_status status = read_list_line(list, name, max_name_length - start.size());
    if (start.empty())
        return status;
    if (status == list_end || status == list_error) {
        name = start;
        return status == list_end ? list_line : list_error;
    }
    // A CR that the file ended in belongs to the line end when an LF
    // followed it at once.
    if (name.empty() && !list.line_open && start.back() == '\r') {
        name.assign(start, 0, start.size() - 1);
        return status;
    }
    name.insert(0, start);
    return status;
}
} // namespace

list_status next_line(lines_ahead *lines, list_reader &list, std::uint64_t line,
                      std::string &name) {
    if (lines == nullptr)
        return read_list_line(list, name, max_name_length);
    lines->copy_line.store(line);
    if (line >= lines->wake_at.load()) {
        {
            const std::lock_guard<std::mutex> lock(lines->lock);
            lines->wake_at.store(nobody_waits);
        }
        lines->copy_moved.notify_all();
    }
    list_ahead(*lines, list, line);
    if (line <= lines->listed.load()) {
        name = slot_of(*lines, line).name;
        return list_line;
    }
    if (line == lines->over_line) {
        if (lines->over_status == list_end)
            return read_on(*lines, list, name);
        name.swap(lines->over_name);
        return lines->over_status;
    }
    return read_list_line(list, name, max_name_length);
}

bool wait_until_listed(lines_ahead &lines, std::unique_lock<std::mutex> &lock, std::uint64_t line) {
    // Counted before the listed line is looked at, as the copy stores it
    // before it looks at the count.
    lines.asleep.fetch_add(1);
    while (!lines.stop.load() && lines.listed.load() < line && !lines.over.load())
        lines.more_listed.wait(lock);
    lines.asleep.fetch_sub(1);
    return !lines.stop.load() && lines.listed.load() >= line;
}

namespace {
// 20 µs: an entry of the copy's, measured at 2 to 10 µs on a warm cache; a
// sleep and a wake cost about as much as one.
constexpr auto in_place_at_most = std::chrono::microseconds(20);

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
} // namespace

std::uint64_t wait_in_place_while(const std::atomic<std::uint64_t> &value, std::uint64_t as_it_is) {
    const auto until = std::chrono::steady_clock::now() + in_place_at_most;
    std::uint64_t now = value.load();
    for (int turn = 0; now == as_it_is; ++turn) {
        pause_briefly();
        now = value.load();
        // The clock is asked every 64 turns only: it costs more than a turn.
        if (turn % 64 == 63 && std::chrono::steady_clock::now() >= until)
            break;
    }
    return now;
}

bool wait_until_listed(lines_ahead &lines, std::uint64_t line) {
    // Lines are most often listed within microseconds of the last one taken.
    for (std::uint64_t listed = lines.listed.load();
         listed < line && !lines.over.load() && !lines.stop.load();) {
        const std::uint64_t seen = wait_in_place_while(lines.listed, listed);
        if (seen == listed)
            break;
        listed = seen;
    }
    if (lines.listed.load() < line) {
        std::unique_lock<std::mutex> lock(lines.lock);
        if (!wait_until_listed(lines, lock, line))
            return false;
    }
    // Lines are left past this one: a sleeper takes the next.
    if (line < lines.listed.load())
        wake_one_sleeper(lines);
    return !lines.stop.load();
}

void wait_for_copy(lines_ahead &lines, std::unique_lock<std::mutex> &lock, std::uint64_t line) {
    if (lines.stop.load())
        return;
    // Told before the copy's line is looked at, as the copy stores its line
    // before it looks at this.
    if (line < lines.wake_at.load())
        lines.wake_at.store(line);
    if (lines.copy_line.load() >= line)
        return;
    lines.copy_moved.wait(lock);
}

bool claim_line(lines_ahead &lines, std::uint64_t line) {
    std::uint64_t listed = slot_tag(line, slot_listed);
    return slot_of(lines, line).tag.compare_exchange_strong(listed, slot_tag(line, slot_helpers));
}

void stop_helpers(lines_ahead &lines) {
    lines.stop.store(true);
    if (!lines.over.load()) {
        lines.over_name.clear();
        list_no_more(lines, list_end);
    }
    wake_all(lines);
}

void let_go(lines_ahead *lines) {
    if (lines != nullptr && lines->holders.fetch_sub(1) == 1)
        lines->free_all(lines->owner);
}
