// The decisions of the helpers that look ahead, driven step by step: the
// test plays the copy and the fetches, so nothing here depends on threads,
// timing or the state of the cache. Then the platform's part: what may be
// opened ahead, and the helpers' start and stop.
#include "lookahead.hpp"
#include "lookahead_plan.hpp"
#include "platform.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A helper's turn as the threads take it: what it may do, and the line it
// then reads, if any.
struct turn {
    next_step step;
    bool fetch = false;
    std::uint64_t line = 0;
};

turn take_turn(lookahead_plan &plan, list_status status = list_line) {
    turn t;
    t.step = plan_next(plan);
    if (t.step.action == next_take_line) {
        t.fetch = plan_took(plan, status);
        t.line = plan.taken;
    }
    return t;
}

// Takes and fetches lines of the given size until the plan says to wait or
// stop; the lines fetched.
std::uint64_t fill_window(lookahead_plan &plan, std::uint64_t size) {
    std::uint64_t fetched = 0;
    for (;;) {
        const turn t = take_turn(plan);
        if (t.step.action != next_take_line)
            return fetched;
        if (t.fetch) {
            EXPECT_EQ(plan_fetching(plan, t.line, size), std::min(size, ahead::bytes_per_entry));
            plan_fetched(plan, prefetch_cold);
            ++fetched;
        }
    }
}

TEST(LookaheadPlan, TakesLinesInOrderUpToTheWindowThenWaitsForRoom) {
    lookahead_plan plan;
    plan_copy_reached(plan, 1);
    EXPECT_EQ(fill_window(plan, 100), ahead::window_lines);
    EXPECT_EQ(plan.taken, 1 + ahead::window_lines) << "line 1 is the copy's, read and skipped";
    const next_step wait = plan_next(plan);
    ASSERT_EQ(wait.action, next_wait);
    // Woken only once a quarter of the window is free, not line by line.
    EXPECT_EQ(wait.wake_at, 1 + ahead::refill_lines);
    plan_copy_reached(plan, wait.wake_at - 1);
    EXPECT_EQ(plan_next(plan).action, next_take_line) << "lines in the window may be taken";
    EXPECT_EQ(fill_window(plan, 100), ahead::refill_lines - 1);
    EXPECT_LE(plan.taken, plan.copy_line + ahead::window_lines);
}

TEST(LookaheadPlan, BytesAskedAheadStayWithinTheBound) {
    // Entries of 3 MiB: the bytes fill up long before the lines.
    lookahead_plan plan;
    const std::uint64_t fetched = fill_window(plan, 3 * mib);
    EXPECT_EQ(fetched, ahead::window_bytes / (3 * mib));
    EXPECT_LE(plan.held, ahead::window_bytes);
    const next_step wait = plan_next(plan);
    ASSERT_EQ(wait.action, next_wait);
    EXPECT_EQ(wait.wake_at, 1u) << "the copy reaching line 1 frees 3 MiB, room for one more";
    plan_copy_reached(plan, 1);
    EXPECT_EQ(fill_window(plan, 3 * mib), 1u);
    // Large entries are asked for only up to bytes_per_entry each.
    lookahead_plan large;
    EXPECT_EQ(fill_window(large, 200 * mib), ahead::window_bytes / ahead::bytes_per_entry);
    EXPECT_EQ(large.held, ahead::window_bytes);
}

TEST(LookaheadPlan, RoomKeptWhileOpeningCountsAgainstTheBound) {
    // Helpers that have taken a line and not yet said its size hold a full
    // entry's room each, so many at once cannot pass the bound.
    lookahead_plan plan;
    std::uint64_t taken = 0;
    while (take_turn(plan).step.action == next_take_line)
        ++taken;
    EXPECT_EQ(taken, ahead::window_bytes / ahead::bytes_per_entry);
    EXPECT_EQ(plan.held, ahead::window_bytes);
    // Two find small files and give most of their room back: one more fits.
    EXPECT_EQ(plan_fetching(plan, 1, 10), 10u);
    EXPECT_EQ(plan_next(plan).action, next_wait);
    EXPECT_EQ(plan_fetching(plan, 2, 0), 0u) << "a name that was no file to fetch";
    EXPECT_EQ(plan_next(plan).action, next_take_line);
}

TEST(LookaheadPlan, NeverALineTheCopyHasReached) {
    lookahead_plan plan;
    turn first = take_turn(plan);
    ASSERT_TRUE(first.fetch);
    // The copy reaches the line while a helper opens it: nothing is asked.
    plan_copy_reached(plan, 1);
    EXPECT_EQ(plan_fetching(plan, first.line, 5000), 0u);
    EXPECT_EQ(plan.held, 0u);
    // The copy far ahead: its lines are read to be skipped, never fetched.
    plan_copy_reached(plan, 40);
    for (std::uint64_t line = 2; line <= 40; ++line) {
        const turn t = take_turn(plan);
        EXPECT_EQ(t.step.action, next_take_line);
        EXPECT_FALSE(t.fetch) << line;
    }
    EXPECT_TRUE(take_turn(plan).fetch) << "line 41 is ahead";
    // What was held for lines the copy passes is free again.
    plan_copy_reached(plan, 41);
    EXPECT_EQ(plan.held, 0u);
    // Lines never go back.
    plan_copy_reached(plan, 3);
    EXPECT_EQ(plan.copy_line, 41u);
}

TEST(LookaheadPlan, StopsAtTheEndOfTheListAndAtALineTooLongForAName) {
    for (const list_status status : {list_end, list_error, list_long_line}) {
        SCOPED_TRACE(status);
        lookahead_plan plan;
        ASSERT_TRUE(take_turn(plan).fetch);
        const turn last = take_turn(plan, status);
        EXPECT_EQ(last.step.action, next_take_line);
        EXPECT_FALSE(last.fetch);
        // Nothing after it is read, by any helper, whatever the copy does.
        EXPECT_EQ(plan_next(plan).action, next_stop);
        plan_copy_reached(plan, 1);
        EXPECT_EQ(plan_next(plan).action, next_stop);
    }
}

TEST(LookaheadPlan, StopsWhenTheCacheHasTurnedWarm) {
    lookahead_plan plan;
    for (unsigned i = 0; i < 10; ++i)
        plan_fetched(plan, prefetch_cold);
    for (unsigned i = 1; i < ahead::warm_per_cold_that_stops * 10; ++i) {
        plan_fetched(plan, prefetch_warm);
        plan_fetched(plan, prefetch_skipped);
    }
    EXPECT_EQ(plan_next(plan).action, next_take_line) << "a cold entry in 32 keeps it going";
    plan_fetched(plan, prefetch_warm);
    plan_fetched(plan, prefetch_warm);
    EXPECT_EQ(plan_next(plan).action, next_stop);
}

class OpenAhead : public testing::Test {
  protected:
    std::uint64_t size = 0;
    native_file opened(const std::string &name, const file_identity &output = {},
                       const file_identity &standard_output = {}) {
        return open_ahead((dir / name).string(), output, standard_output, size);
    }
    scratch_dir dir;
};

// A regular file with bytes is opened, through its object, and its size told.
TEST_F(OpenAhead, OpensRegularFilesWithBytes) {
    write_file(dir / "in.asf", made_up_bytes(5000, 1));
    std::vector<std::string> names{"in.asf"};
#ifndef _WIN32
    fs::create_symlink("in.asf", dir / "link");
    names.push_back("link");
#endif
    for (const auto &name : names) {
        const native_file file = opened(name);
        ASSERT_NE(file, no_file) << name;
        EXPECT_EQ(size, 5000u);
        EXPECT_NE(fetch_ahead(file, size), prefetch_skipped);
        close_file(file);
    }
}

// Nothing else is opened for reading: not an empty file, a directory, a
// device, a missing name, nor the files the run writes, by any name.
TEST_F(OpenAhead, RefusesAllElse) {
    write_file(dir / "empty", "");
    write_file(dir / "out.mus", "MUS");
    write_file(dir / "shown.txt", "progress");
    fs::create_directory(dir / "sub");
    std::vector<std::string> names{"empty", "sub", "missing", "out.mus", "shown.txt"};
#ifdef _WIN32
    const std::vector<std::string> devices{"NUL", "CON", "COM1", "nul.txt", "\\\\.\\NUL"};
#else
    fs::create_symlink("out.mus", dir / "to-mus");
    names.push_back("to-mus");
    const std::vector<std::string> devices{"/dev/zero", "/dev/null"};
#endif
    const file_identity mus = identify_name((dir / "out.mus").string().c_str());
    const file_identity shown = identify_name((dir / "shown.txt").string().c_str());
    for (const auto &name : names) {
        EXPECT_EQ(opened(name, mus, shown), no_file) << name;
        EXPECT_EQ(size, 0u);
    }
    for (const auto &device : devices)
        EXPECT_EQ(open_ahead(device, mus, shown, size), no_file) << device;
    EXPECT_EQ(open_ahead(std::string("in\0x", 4), mus, shown, size), no_file);
}

// The copy's list, opened again for the helpers: the same list from its
// start, on a position of its own, whatever its name now leads to.
TEST(LookaheadList, ReopenedIsTheCopysListOnAPositionOfItsOwn) {
    scratch_dir dir;
    write_file(dir / "list.txt", "a\nb\n");
    std::FILE *list = std::fopen((dir / "list.txt").string().c_str(), "rb");
    ASSERT_NE(list, nullptr);
    char line[8] = {};
    ASSERT_NE(std::fgets(line, sizeof line, list), nullptr);
#ifndef _WIN32
    // Where an open file's name can be taken, another list takes it.
    write_file(dir / "other.txt", "other\n");
    fs::rename(dir / "other.txt", dir / "list.txt");
#endif
    std::FILE *again = reopen_stream(list);
    ASSERT_NE(again, nullptr);
    char all[16] = {};
    EXPECT_EQ(std::fread(all, 1, sizeof all, again), 4u);
    EXPECT_EQ(std::string(all), "a\nb\n");
    std::fclose(again);
    ASSERT_NE(std::fgets(line, sizeof line, list), nullptr);
    EXPECT_EQ(std::string(line), "b\n") << "the copy's place moved";
    std::fclose(list);
}

#ifdef _WIN32
// A named pipe with one instance is not opened ahead: the instance stays for
// the one client that opens it at its turn, and gets its bytes.
TEST_F(OpenAhead, NamedPipeKeepsItsOneInstance) {
    const std::string name = "\\\\.\\pipe\\mkmus-ahead-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide(name.begin(), name.end());
    HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_ahead(name, {}, {}, size), no_file);
    HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "the pipe's instance was used up";
    DWORD put = 0, got = 0;
    EXPECT_TRUE(WriteFile(server, "PIPE", 4, &put, nullptr));
    char bytes[8] = {};
    EXPECT_TRUE(ReadFile(client, bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(std::string(bytes, got), "PIPE");
    CloseHandle(client);
    CloseHandle(server);
}
#endif

#ifndef _WIN32
// Names that may lead to the process's own descriptors, which the helpers
// hold, and names that only look like them.
TEST(OpenAheadNames, ThatMayNameADescriptor) {
    for (const char *name :
         {"/dev/fd/5", "/proc/self/fd/3", "/proc/1234/fd/7", "fd/5", "fd", "/dev//fd/9", "a/fd"})
        EXPECT_TRUE(may_name_a_descriptor(name)) << name;
    for (const char *name : {"in.fd", "fdx/5", "/dev/fdx", "a/fd.asf", "xfd/1", "/dev/stdin", ""})
        EXPECT_FALSE(may_name_a_descriptor(name)) << name;
}

// A FIFO whose writer waits in its open, by its name or through a link, is
// not opened: the writer is not let go, and its bytes reach the reader who
// opens it later.
TEST_F(OpenAhead, FifoWithAWaitingWriterIsNotOpened) {
    const fs::path fifo = dir / "m.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("m.fifo", dir / "link");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int out = open(fifo.c_str(), O_WRONLY);
        _exit(out >= 0 && ::write(out, "FIFO", 4) == 4 ? 0 : 1);
    }
    EXPECT_EQ(opened("m.fifo"), no_file);
    EXPECT_EQ(opened("link"), no_file);
    const int in = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    char got[8] = {};
    EXPECT_EQ(read(in, got, sizeof got), 4);
    close(in);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer lost its bytes";
}
#endif

// The helpers are started on an open list and, stopped, all gone: none is
// left running or waiting, whether it was fetching or waiting for the copy.
TEST(LookaheadHelpers, StopWaitsForEveryHelper) {
    scratch_dir dir;
    std::string listed;
    for (int i = 0; i < 600; ++i) {
        const std::string name = (dir / ("in" + std::to_string(i))).string();
        write_file(name, made_up_bytes(100, static_cast<unsigned>(i)));
        listed += name + "\n";
    }
    write_file(dir / "list.txt", listed);
#ifdef __linux__
    // A sanitizer's runtime may have threads of its own, started with the
    // first thread of the program's: one is started and ended first. That
    // one may still be listed for a moment, so what counts is that no
    // thread is listed that was not there before the helpers.
    const auto threads = [] {
        std::set<std::string> ids;
        for (const auto &task : fs::directory_iterator("/proc/self/task"))
            ids.insert(task.path().filename().string());
        return ids;
    };
    std::thread([] {}).join();
    const auto threads_before = threads();
    const auto only_those_before = [&] {
        const auto now = threads();
        return std::includes(threads_before.begin(), threads_before.end(), now.begin(), now.end());
    };
#endif
    for (const std::uint64_t copy_line : {1u, 599u, 700u}) {
        std::FILE *list = std::fopen((dir / "list.txt").string().c_str(), "rb");
        ASSERT_NE(list, nullptr);
        lookahead *ahead = start_lookahead(list, copy_line, {}, {}, look_ahead_cold);
        ASSERT_NE(ahead, nullptr);
        lookahead_reached(ahead, copy_line + 1);
        stop_lookahead(ahead);
        EXPECT_EQ(ahead, nullptr);
        stop_lookahead(ahead);
#ifdef __linux__
        // A joined thread may still be listed for a moment while the kernel
        // lets it go; one that was never stopped stays.
        for (int tries = 0; tries < 60000 && !only_those_before(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(only_those_before()) << "a helper still runs";
#endif
        // The copy's own position in the list did not move.
        EXPECT_EQ(std::ftell(list), 0);
        std::fclose(list);
    }
}

// Warm, a test's reader stands for the files: each name's bytes are the
// name itself, a name that ends in '!' is left to the copy, one that ends
// in '?' fails after its bytes, and the lines in gated are held until the
// test lets them go. It records every call.
struct test_reader {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> gated;   // held until let go
    std::vector<std::string> read; // every name a helper asked for, in turn
    std::size_t held = 0;          // helpers inside the reader now
};
test_reader reader_state;

entry_read test_read(const std::string &name, const file_identity &, const file_identity &,
                     char *bytes, std::size_t capacity, std::size_t &size,
                     file_identity &identity) {
    std::unique_lock<std::mutex> lock(reader_state.lock);
    reader_state.read.push_back(name);
    ++reader_state.held;
    reader_state.changed.notify_all();
    reader_state.changed.wait(lock, [&] { return reader_state.gated.count(name) == 0; });
    --reader_state.held;
    reader_state.changed.notify_all();
    if (name.back() == '!' || name.size() > capacity)
        return entry_left;
    name.copy(bytes, name.size());
    size = name.size();
    identity = {};
    return name.back() == '?' ? entry_read_failed : entry_read_whole;
}

void reset_reader(const std::set<std::string> &gated = {}) {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    reader_state.gated = gated;
    reader_state.read.clear();
    reader_state.held = 0;
}

void wait_until_held(std::size_t helpers) {
    std::unique_lock<std::mutex> lock(reader_state.lock);
    reader_state.changed.wait(lock, [&] { return reader_state.held == helpers; });
}

void let_go() {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    reader_state.gated.clear();
    reader_state.changed.notify_all();
}

std::size_t times_read(const std::string &name) {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    return static_cast<std::size_t>(
        std::count(reader_state.read.begin(), reader_state.read.end(), name));
}

// The highest line whose name a helper asked for (entryN is line N).
std::uint64_t highest_read() {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    std::uint64_t highest = 0;
    for (const auto &name : reader_state.read)
        if (name.rfind("entry", 0) == 0)
            highest = std::max<std::uint64_t>(highest, std::stoull(name.substr(5)));
    return highest;
}

#ifdef __linux__
// Waits until the thread sleeps (in a wait of its own, not on its way to
// one): what the test lets go then meets the thread's wait.
void wait_until_asleep(pid_t thread) {
    const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
    for (;;) {
        const std::string text = read_file(stat);
        const std::size_t after_name = text.rfind(')');
        if (after_name != std::string::npos && text.compare(after_name, 3, ") S") == 0)
            return;
        std::this_thread::yield();
    }
}
#endif

// Lets the held helpers go from another thread once the calling thread
// sleeps (where that can be seen; elsewhere at once), so that what the
// caller does next meets them still held.
std::thread let_go_once_asleep() {
#ifdef __linux__
    const pid_t caller = static_cast<pid_t>(syscall(SYS_gettid));
    return std::thread([caller] {
        wait_until_asleep(caller);
        let_go();
    });
#else
    return std::thread(let_go);
#endif
}

// The copy's side of a warm run over names, from the copy's line 1: every
// line in turn, and what it took of each.
struct warm_run {
    scratch_dir dir;
    std::vector<std::string> names;
    std::FILE *list = nullptr;
    list_reader reader;
    lookahead *ahead = nullptr;

    explicit warm_run(std::vector<std::string> listed, const std::string &tail = "")
        : names(std::move(listed)) {
        std::string text;
        for (const auto &name : names)
            text += name + "\n";
        write_file(dir / "list.txt", text + tail);
        list = std::fopen((dir / "list.txt").string().c_str(), "rb");
        start_list(reader, list);
        std::string first;
        read_list_line(reader, first, max_name_length);
        ahead = start_lookahead(list, 1, {}, {}, look_ahead_warm, test_read);
    }
    ~warm_run() {
        stop_lookahead(ahead);
        std::fclose(list);
    }
    // The copy's turn at line: the name it is handed, and the bytes a helper
    // read for it, or "" where it is left to the copy.
    std::string take(std::uint64_t line, std::string &bytes) {
        std::string name;
        EXPECT_EQ(next_list_line(ahead, reader, line, name), list_line) << line;
        prepared_entry entry;
        bytes = take_prepared(ahead, line, entry) ? std::string(entry.bytes, entry.size) : "";
        read_failed = entry.read_failed;
        return name;
    }
    bool read_failed = false; // at the last line taken
};

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i)
        names.push_back("entry" + std::to_string(i) + (i % 7 == 0 ? "!" : i % 11 == 0 ? "?" : ""));
    return names;
}

// Every line is handed on in list order, with the bytes of its own entry
// where a helper read it; an entry is read at most once, and one that is
// left to the copy (unread, or read in vain) never reaches it as bytes.
TEST(LookaheadWarm, EntriesInListOrderEachReadAtMostOnce) {
    reset_reader();
    warm_run run(numbered(2000));
    ASSERT_NE(run.ahead, nullptr);
    std::vector<bool> prepared;
    for (std::uint64_t line = 2; line <= run.names.size(); ++line) {
        std::string bytes;
        EXPECT_EQ(run.take(line, bytes), run.names[line - 1]);
        if (!bytes.empty()) {
            EXPECT_EQ(bytes, run.names[line - 1]);
            // A read that failed comes with the bytes read before it.
            EXPECT_EQ(run.read_failed, bytes.back() == '?') << bytes;
        }
        prepared.push_back(!bytes.empty());
    }
    std::string name;
    EXPECT_EQ(next_list_line(run.ahead, run.reader, run.names.size() + 1, name), list_end);
    stop_lookahead(run.ahead);
    for (std::uint64_t line = 2; line <= run.names.size(); ++line) {
        const std::string &entry = run.names[line - 1];
        EXPECT_LE(times_read(entry), 1u) << entry;
        // One the copy was left with, though it could be read, was never
        // read: the copy took it before any helper did.
        if (prepared[line - 2] || entry.back() != '!') {
            EXPECT_EQ(times_read(entry), prepared[line - 2] ? 1u : 0u) << entry;
        }
        if (entry.back() == '!') {
            EXPECT_FALSE(prepared[line - 2]) << entry;
        }
    }
    EXPECT_EQ(times_read(run.names[0]), 0u) << "the copy's own line";
}

// The copy waits for an entry in a helper's hands, then takes its bytes:
// it neither opens it itself nor goes on without it.
TEST(LookaheadWarm, CopyWaitsForTheEntryInAHelpersHands) {
    reset_reader({"entry2"});
    warm_run run(numbered(40));
    ASSERT_NE(run.ahead, nullptr);
    std::string name;
    ASSERT_EQ(next_list_line(run.ahead, run.reader, 2, name), list_line);
    {
        std::unique_lock<std::mutex> lock(reader_state.lock);
        reader_state.changed.wait(lock, [] { return reader_state.held == 1; });
    }
    std::thread letting_go = let_go_once_asleep();
    prepared_entry entry;
    EXPECT_TRUE(take_prepared(run.ahead, 2, entry));
    EXPECT_EQ(std::string(entry.bytes, entry.size), "entry2");
    letting_go.join();
    EXPECT_EQ(times_read("entry2"), 1u);
}

// Helpers stopped in the middle of a run finish the entries in their hands
// and take no other: the lines already listed are still handed on, those
// read with their bytes, the rest left to the copy, and the list goes on.
TEST(LookaheadWarm, StoppedHelpersLeaveTheRestToTheCopy) {
    const std::vector<std::string> names = numbered(600);
    reset_reader({names.begin() + 1, names.end()});
    warm_run run(names);
    ASSERT_NE(run.ahead, nullptr);
    std::string name;
    ASSERT_EQ(next_list_line(run.ahead, run.reader, 2, name), list_line);
    wait_until_held(ahead::warm_helper_count);
    std::thread letting_go = let_go_once_asleep();
    stop_helpers(run.ahead);
    letting_go.join();
    ASSERT_NE(run.ahead, nullptr) << "the listed lines are gone";
    std::size_t read_before = 0;
    {
        const std::lock_guard<std::mutex> lock(reader_state.lock);
        read_before = reader_state.read.size();
    }
#ifdef __linux__
    // Let go only once the copy slept in its stop: no helper took another.
    EXPECT_EQ(read_before, ahead::warm_helper_count);
#endif
    prepared_entry entry;
    EXPECT_TRUE(take_prepared(run.ahead, 2, entry) || names[1].back() == '!');
    for (std::uint64_t line = 3; line <= names.size(); ++line) {
        std::string bytes;
        EXPECT_EQ(run.take(line, bytes), names[line - 1]);
        if (!bytes.empty()) {
            EXPECT_EQ(times_read(names[line - 1]), 1u);
        }
    }
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    EXPECT_EQ(reader_state.read.size(), read_before) << "read after the stop";
}

// The copy lists no further ahead than there are slots, and never past a
// line too long for a name: that line comes at its turn, with its start and
// the list read up to there, and no name after it is ever read.
TEST(LookaheadWarm, ListsWithinTheSlotsAndNeverPastALongLine) {
    reset_reader();
    const std::vector<std::string> names = numbered(700);
    const std::string long_line(max_name_length + 10, 'n');
    warm_run run(names, long_line + "\nafter1\nafter2\n");
    ASSERT_NE(run.ahead, nullptr);
    for (std::uint64_t line = 2; line <= names.size(); ++line) {
        std::string bytes;
        run.take(line, bytes);
        // Whatever a helper has read so far was listed.
        EXPECT_LE(highest_read(), line + ahead::warm_slots - 1) << line;
    }
    std::string name;
    EXPECT_EQ(next_list_line(run.ahead, run.reader, names.size() + 1, name), list_long_line);
    EXPECT_EQ(name, long_line.substr(0, name.size()));
    stop_lookahead(run.ahead);
    EXPECT_EQ(times_read("after1"), 0u);
    EXPECT_EQ(times_read("after2"), 0u);
}
// The list read to its end ahead of the copy is read on at the copy's turn
// there: lines written to it meanwhile are taken, as the copy alone would
// take them.
TEST(LookaheadWarm, LinesWrittenToTheListMeanwhileAreRead) {
    reset_reader();
    warm_run run(numbered(20));
    ASSERT_NE(run.ahead, nullptr);
    std::string bytes;
    EXPECT_EQ(run.take(2, bytes), run.names[1]);
    {
        std::FILE *more = std::fopen((run.dir / "list.txt").string().c_str(), "ab");
        ASSERT_NE(more, nullptr);
        std::fputs("late1\nlate2\n", more);
        std::fclose(more);
    }
    for (std::uint64_t line = 3; line <= run.names.size(); ++line)
        EXPECT_EQ(run.take(line, bytes), run.names[line - 1]);
    std::string name;
    EXPECT_EQ(next_list_line(run.ahead, run.reader, 21, name), list_line);
    EXPECT_EQ(name, "late1");
    EXPECT_EQ(next_list_line(run.ahead, run.reader, 22, name), list_line);
    EXPECT_EQ(name, "late2");
    EXPECT_EQ(next_list_line(run.ahead, run.reader, 23, name), list_end);
}
} // namespace
