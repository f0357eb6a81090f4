/*
 * Decides whether bytes a helper read ahead still stand when the copy reaches that entry. A helper
 * calls watch_before_reading, reads the entry, then calls end_reading, which leaves two look
 * numbers in its window. The copy passes the answer of shown_since_last_turn to
 * unchanged_since_read, which first looks at the notices if a look is due. Looks are numbered from
 * 1 and changes carry the number of the look that found them, so comparing numbers replaces
 * comparing times.
 */
#include "change_watch.hpp"

#include <cstring>

namespace {
// The name up to its last slash: the folders on its way ("" for a name in
// the working folder).
std::size_t folders_of(const char *name, std::size_t length) {
    // The slash is kept in the count: "a/b/c" gives 4, for "a/b/".
    while (length > 0 && name[length - 1] != '/')
        --length;
    return length;
}

// The lengths are compared first because folder holds no terminator.
bool same_way(const way_watched &way, const char *name, std::size_t folders) {
    return way.watched && way.length == folders && std::memcmp(way.folder, name, folders) == 0;
}

// True when one of the name's parts, folders and file, is this one.
bool has_part(const char *name, std::size_t length, const char *part, std::size_t part_length) {
    std::size_t start = 0;
    while (start <= length) {
        std::size_t end = start;
        while (end < length && name[end] != '/')
            ++end;
        if (end - start == part_length && std::memcmp(name + start, part, part_length) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The caller has already made sure that folders fits in way.folder.
void remember_way(way_watched &way, const char *name, std::size_t folders,
                  std::uint64_t folders_changed) {
    std::memcpy(way.folder, name, folders);
    way.length = folders;
    way.folders_changed_at = folders_changed;
    way.watched = true;
}

struct look_in_progress {
    change_watch &watch;
    std::uint64_t look;
};

// Keeps each name once, with the last look that found it; where every
// place is taken, the oldest is forgotten.
void keep_name(void *context, const char *name, std::size_t length, bool folder) {
    look_in_progress &look = *static_cast<look_in_progress *>(context);
    change_watch &watch = look.watch;
    // A folder's name is also kept below, so that entries with it on their way are refused by
    // name.
    if (folder)
        watch.folders_changed_at.store(look.look);
    // Too long to keep, so it counts as a change that no name tells.
    if (length > watch::longest_name) {
        watch.anything_changed_at.store(look.look);
        return;
    }
    changed_name *place = nullptr;
    for (std::size_t i = 0; i < watch.names_used && place == nullptr; ++i)
        if (watch.names[i].length == length && std::memcmp(watch.names[i].name, name, length) == 0)
            place = &watch.names[i];
    if (place == nullptr && watch.names_used < watch::names_kept)
        place = &watch.names[watch.names_used++];
    if (place == nullptr) {
        place = &watch.names[0];
        for (std::size_t i = 1; i < watch.names_used; ++i)
            if (watch.names[i].look < place->look)
                place = &watch.names[i];
        // Holds the highest look among the names dropped. After one from look 7 goes, windows that
        // opened with 6 or fewer looks done are refused.
        if (place->look > watch.forgotten_at)
            watch.forgotten_at = place->look;
    }
    place->look = look.look;
    place->length = length;
    std::memcpy(place->name, name, length);
}

void look_at_notices(change_watch &watch, notices_reader read) {
    // The number is published before the notices are read, so a helper that still sees a lower one
    // in end_reading had finished its read before this look began.
    look_in_progress look{watch, watch.looks_begun.load() + 1};
    watch.looks_begun.store(look.look);
    const notices_read outcome = read(watch.notices, keep_name, &look);
    if (outcome == notices_failed)
        watch.given_up = true;
    if (outcome != notices_named) {
        watch.anything_changed_at.store(look.look);
        watch.folders_changed_at.store(look.look);
    }
    watch.looks_done.store(look.look);
}
} // namespace

bool watch_before_reading(change_watch &watch, const char *name, std::size_t length,
                          way_watched &way, read_window &window) {
    // Read first: whatever the looks done so far found came before the
    // watches below, and before the open.
    window.looks_done_before = watch.looks_done.load();
    // Loaded before the watching starts: if a look raises it meanwhile, the older value is
    // remembered and the next entry watches its way again.
    const std::uint64_t folders_changed = watch.folders_changed_at.load();
    const std::size_t folders = folders_of(name, length);
    if (same_way(way, name, folders) && way.folders_changed_at == folders_changed)
        return true;
    // Cleared first, so that a failure below cannot leave the old way looking valid.
    way.watched = false;
    if (folders >= sizeof way.folder)
        return false;
    const std::lock_guard<std::mutex> lock(watch.watching);
    way_watched &last = watch.last_way;
    // Another helper may have watched this way while this one waited for the lock; its result is
    // then reused without a system call.
    if (!same_way(last, name, folders) || last.folders_changed_at != folders_changed) {
        last.watched = false;
        if (!watch_the_way_to(watch.notices, name, folders))
            return false;
        remember_way(last, name, folders, folders_changed);
    }
    remember_way(way, name, folders, folders_changed);
    return true;
}

void end_reading(change_watch &watch, read_window &window) {
    window.looks_begun_after = watch.looks_begun.load();
}

bool unchanged_since_read(change_watch &watch, const char *name, std::size_t length,
                          const read_window &window, bool seen_since, notices_reader read) {
    if (watch.given_up)
        return false;
    // A look is due where the run showed something since the last, or the
    // entry's read ended after it began.
    if (seen_since || watch.looks_done.load() <= window.looks_begun_after)
        look_at_notices(watch, read);
    // The look just made may have given up.
    if (watch.given_up)
        return false;
    // With 4 looks done before and 5 begun after, look 6 must have run; changes stamped 5 or 6
    // count, and those stamped 4 came before the open.
    const std::uint64_t before = window.looks_done_before;
    if (watch.anything_changed_at.load() > before || watch.forgotten_at > before)
        return false;
    // Only names are compared, not where they lie, so the same name changed in another folder also
    // causes a second read.
    for (std::size_t i = 0; i < watch.names_used; ++i) {
        const changed_name &changed = watch.names[i];
        if (changed.look > before && has_part(name, length, changed.name, changed.length))
            return false;
    }
    return true;
}

bool shown_since_last_turn(run_shown &shown, std::uint64_t mus_writes, std::size_t output_pending) {
    const bool seen = shown.copy_read_itself || mus_writes != shown.mus_writes ||
                      output_pending <= shown.output_pending;
    // Starts the next interval from these counts. As copy_read_itself begins true, the first turn
    // reports something seen.
    shown = {mus_writes, output_pending, false};
    return seen;
}
