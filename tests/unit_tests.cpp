// Unit tests for what is hard to reach from outside: the list reader's rules,
// offsets past 2 GiB, and read and write failures.
#include "assembly.hpp"
#include "list_stream.hpp"
#include "platform.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
using namespace std::string_literals;

struct file_closer {
    void operator()(std::FILE *file) const {
        std::fclose(file);
    }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr open_file(const fs::path &path, const char *mode) {
    file_ptr file(std::fopen(path.string().c_str(), mode));
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    return file;
}

// A stream whose reads fail with an error, not at the end. glibc refuses to
// read a stream opened for writing; msvcrt needs a write-only descriptor under
// a stream opened for reading.
file_ptr unreadable_stream(const fs::path &path) {
#ifdef _WIN32
    const int fd = _open(path.string().c_str(), _O_WRONLY | _O_BINARY);
    file_ptr file(fd < 0 ? nullptr : _fdopen(fd, "rb"));
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    return file;
#else
    return open_file(path, "ab");
#endif
}

struct list_case {
    std::string bytes;
    std::vector<std::string> lines;
    bool broken = false; // the list ends in a read error after the lines
};

void PrintTo(const list_case &c, std::ostream *os) {
    *os << testing::PrintToString(c.bytes);
}

// Reads every line, with at most max_name bytes held at a time; the rest of a
// long line is copied to a file and put back together here.
std::vector<std::string> read_lines(const scratch_dir &dir, std::FILE *file, std::size_t max_name,
                                    list_status &ended) {
    list_reader list;
    start_list(list, file);
    std::vector<std::string> lines;
    std::string name;
    for (;;) {
        ended = read_list_line(list, name, max_name);
        if (ended == list_end || ended == list_error)
            break;
        EXPECT_LE(name.size(), max_name + 1) << "a name is never held whole";
        if (ended == list_long_line) {
            {
                auto rest = open_file(dir / "rest", "wb");
                ended = copy_rest_of_line(list, rest.get());
            }
            if (ended == list_error)
                break;
            name += read_file(dir / "rest");
        }
        lines.push_back(name);
    }
    // The end is sticky, after a Ctrl-Z or an error too.
    EXPECT_EQ(read_list_line(list, name, max_name), ended);
    return lines;
}

class ListReader : public testing::TestWithParam<list_case> {};

// The same lines come out whatever the limit, also when it falls next to a CR.
TEST_P(ListReader, YieldsTheNamesByTheRules) {
    scratch_dir dir;
    write_file(dir / "list", GetParam().bytes);
    for (const std::size_t max_name :
         {std::size_t{100000}, std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(max_name);
        auto list = open_file(dir / "list", "rb");
        list_status ended;
        EXPECT_EQ(read_lines(dir, list.get(), max_name, ended), GetParam().lines);
        EXPECT_EQ(ended, GetParam().broken ? list_error : list_end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ListReader,
    testing::Values(list_case{"", {}}, list_case{"a", {"a"}}, list_case{"a\n", {"a"}},
                    list_case{"a\nb", {"a", "b"}}, list_case{"a\r\nb\r\n", {"a", "b"}},
                    list_case{"a\r\r\n", {"a\r"}}, list_case{"a\rb\n", {"a\rb"}},
                    list_case{"a\r", {"a\r"}}, list_case{"\r\n", {""}}, list_case{"\n", {""}},
                    list_case{"a\n\n", {"a", ""}}, list_case{"a\n\nb\n", {"a", "", "b"}},
                    list_case{" a b \t\n", {" a b \t"}}, list_case{"#a\n", {"#a"}},
                    list_case{"a\0b\n"s, {"a\0b"s}}, list_case{"\0a\n"s, {"\0a"s}},
                    list_case{"\x1a", {}}, list_case{"a\x1a", {"a"}},
                    list_case{"a\n\x1a"
                              "b\n",
                              {"a"}},
                    list_case{"a\r\x1a", {"a\r"}}, list_case{"a\nb\x1a\nc\n", {"a", "b"}},
                    list_case{"ab\r\r\ncd\r\rx\nef\r", {"ab\r", "cd\r\rx", "ef\r"}},
                    list_case{"abcd\r\x1a", {"abcd\r"}},
                    list_case{std::string(100000, 'x') + "\n", {std::string(100000, 'x')}}));

std::vector<list_case> utf16_cases(bool le) {
    return {
        list_case{utf16(u"", le), {}},
        list_case{utf16(u"a\r\nb", le), {"a", "b"}},
        list_case{utf16(u"caf\u00e9\r\n\u65e5\u672c\n", le),
                  {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}},
        list_case{utf16(u"a\rb\r\n\r\n\nc\r", le), {"a\rb", "", "", "c\r"}},
        list_case{utf16(u"a\n\x1a"
                        u"b\n",
                        le),
                  {"a"}},
        list_case{utf16(u"\U0001F600\n", le), {"\xf0\x9f\x98\x80"}},
        // Each side of the boundaries between UTF-8's lengths.
        list_case{utf16(u"\u007f\n\u0080\n\u07ff\n\u0800\n\uffff\n\U00010000\n\U0010FFFF", le),
                  {"\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf",
                   "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}},
        // Broken: an unpaired surrogate, either half, or half a code unit.
        list_case{utf16(u"a\nb\xd800\n", le), {"a"}, true},
        list_case{utf16(u"a\n\xdc00", le), {"a"}, true},
        list_case{utf16(u"a\n", le) + "b", {"a"}, true},
        list_case{utf16(u"a\n\xd83d", le), {"a"}, true},
        // A Ctrl-Z before the break ends the list first.
        list_case{utf16(u"a\n\x1a\xd800", le), {"a"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Utf16le, ListReader, testing::ValuesIn(utf16_cases(true)));
INSTANTIATE_TEST_SUITE_P(Utf16be, ListReader, testing::ValuesIn(utf16_cases(false)));

INSTANTIATE_TEST_SUITE_P(ByteOrderMarks, ListReader,
                         testing::Values(list_case{"\xef\xbb\xbf"
                                                   "a\r\nb",
                                                   {"a", "b"}},
                                         list_case{"\xef\xbb\xbf", {}},
                                         // No mark: the bytes stand, however a mark begins.
                                         list_case{"\xef\xbb"
                                                   "a\n",
                                                   {"\xef\xbb"
                                                    "a"}},
                                         list_case{"\xef", {"\xef"}}, list_case{"\xff\n", {"\xff"}},
                                         list_case{"\xfe\n\xff\xfe", {"\xfe", "\xff\xfe"}},
                                         list_case{"caf\xe9\n", {"caf\xe9"}}));

TEST(ListReader, ReportsAReadError) {
    scratch_dir dir;
    write_file(dir / "list", "a\n");
    auto file = unreadable_stream(dir / "list");
    list_reader list;
    start_list(list, file.get());
    std::string name;
    EXPECT_EQ(read_list_line(list, name, 100), list_error);
}

struct alignment_case {
    std::uint64_t position;
    std::uint64_t aligned;
};

void PrintTo(const alignment_case &c, std::ostream *os) {
    *os << c.position << " -> " << c.aligned;
}

class AlignOutput : public testing::TestWithParam<alignment_case> {};

TEST_P(AlignOutput, MovesToTheNextMultipleOfFour) {
    mus_output mus;
    mus.written = mus.position = GetParam().position;
    align_output(mus);
    EXPECT_EQ(mus.position, GetParam().aligned);
    // Nothing is written until another entry follows.
    EXPECT_EQ(mus.written, GetParam().position);
}

constexpr std::uint64_t two_gib = std::uint64_t{1} << 31;

INSTANTIATE_TEST_SUITE_P(
    Offsets, AlignOutput,
    testing::Values(alignment_case{0, 0}, alignment_case{1, 4}, alignment_case{2, 4},
                    alignment_case{3, 4}, alignment_case{4, 4}, alignment_case{5, 8},
                    alignment_case{two_gib - 5, two_gib - 4},
                    alignment_case{two_gib - 4, two_gib - 4}, alignment_case{two_gib - 3, two_gib},
                    alignment_case{two_gib + 1, two_gib + 4},
                    alignment_case{2 * two_gib + 2, 2 * two_gib + 4},
                    alignment_case{(std::uint64_t{1} << 40) + 7, (std::uint64_t{1} << 40) + 8}));

char output_buffer[1 << 20];

// Sets the file's position for the next write; false when that fails.
bool set_file_position(native_file file, std::int64_t position) {
#ifdef _WIN32
    LARGE_INTEGER to;
    to.QuadPart = position;
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
#else
    return lseek(file, static_cast<off_t>(position), SEEK_SET) == position;
#endif
}

// The MUS file as the driver sets it up, optionally starting at an offset.
mus_output open_mus(const fs::path &path, std::uint64_t start = 0) {
    mus_output mus;
    bool created = false;
    mus.file = open_output(path.string().c_str(), created);
    if (mus.file == no_file || !empty_output(mus.file))
        throw std::runtime_error("cannot create " + path.string());
    if (start > 0 && !set_file_position(mus.file, static_cast<std::int64_t>(start)))
        throw std::runtime_error("cannot seek in " + path.string());
    mus.buffer = output_buffer;
    mus.capacity = sizeof output_buffer;
    mus.written = mus.position = start;
    return mus;
}

void close_output(mus_output &mus) {
    EXPECT_TRUE(flush_output(mus));
    EXPECT_TRUE(close_file(mus.file));
}

// Appends each input as an entry, the way the driver does.
void append_entries(mus_output &mus, const scratch_dir &dir,
                    const std::vector<std::string> &inputs) {
    const file_identity identity = identify_file(mus.file);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto name = dir / ("in" + std::to_string(i));
        write_file(name, inputs[i]);
        const native_file asf = open_input(name.string());
        ASSERT_NE(asf, no_file);
        std::int64_t size;
        ASSERT_EQ(inspect_input(asf, identity, file_identity{}, size), input_readable);
        EXPECT_EQ(append_input(asf, size, mus, name.string()), copy_done);
        align_output(mus);
        close_file(asf);
    }
}

TEST(AppendInput, EntriesPastTwoGibStartAligned) {
    scratch_dir dir;
    // A sparse start: only the bytes written near 2 GiB take room on disk.
    auto mus = open_mus(dir / "out.mus", two_gib);
    append_entries(mus, dir, {"X", "ABCD", "", "EF"});
    close_output(mus);
    ASSERT_EQ(fs::file_size(dir / "out.mus"), static_cast<std::uintmax_t>(two_gib + 10));
    auto check = open_file(dir / "out.mus", "rb");
    ASSERT_TRUE(set_stream_position(check.get(), static_cast<std::int64_t>(two_gib)));
    char tail[10];
    ASSERT_EQ(std::fread(tail, 1, sizeof tail, check.get()), sizeof tail);
    EXPECT_EQ(std::string(tail, sizeof tail), "X\0\0\0ABCDEF"s);
}

TEST(AppendInput, CopiesBlocksAndChunksUnchanged) {
    scratch_dir dir;
    // Sizes around the 4096-byte chunks, the larger read blocks and the
    // output buffer, with gaps before large entries too.
    const std::vector<std::string> inputs{
        made_up_bytes(4097, 1),          made_up_bytes(0, 2), made_up_bytes((1 << 20) + 3, 3),
        made_up_bytes(1 << 20, 4),       made_up_bytes(5, 5), made_up_bytes((1 << 20) - 1, 6),
        made_up_bytes(3 * (1 << 20), 7), made_up_bytes(2, 8)};
    auto mus = open_mus(dir / "out.mus");
    append_entries(mus, dir, inputs);
    close_output(mus);
    EXPECT_EQ(read_file(dir / "out.mus"), layout(inputs));
}

// A size that is out of date (the file grew or shrank after it was told)
// never loses a byte or stops the copy early.
TEST(AppendInput, SizeThatIsOffLosesNothing) {
    scratch_dir dir;
    write_file(dir / "in", "0123456789");
    for (const std::int64_t size : {-1, 0, 3, 9, 10, 11, 1 << 20}) {
        SCOPED_TRACE(size);
        auto mus = open_mus(dir / "out.mus");
        const native_file asf = open_input((dir / "in").string());
        EXPECT_EQ(append_input(asf, size, mus, "in"), copy_done);
        close_file(asf);
        close_output(mus);
        EXPECT_EQ(read_file(dir / "out.mus"), "0123456789");
    }
}

// A pipe's read end, and its write end for a thread to fill.
void make_pipe(native_file &read_end, native_file &write_end) {
#ifdef _WIN32
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
#else
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    read_end = ends[0];
    write_end = ends[1];
#endif
}

#ifdef _WIN32
// How a named pipe's data ends for its client: the server closed it, or
// disconnected it once every byte was read (as a flush before it makes
// sure), or disconnected it with bytes unread, which Windows then drops. The
// client is told the same in the last two cases, so the data ends there in
// all three; any other failed read is still a failure.
TEST(ReadFile, NamedPipeEndsWhenItsServerClosesOrDisconnects) {
    enum ending { closes, disconnects, disconnects_unread };
    const std::wstring name = L"\\\\.\\pipe\\mkmus-ends-" + std::to_wstring(GetCurrentProcessId());
    for (const ending end : {closes, disconnects, disconnects_unread}) {
        SCOPED_TRACE(end);
        HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client =
            CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(server, "abc", 3, &put, nullptr));
        char buffer[16];
        if (end != disconnects_unread) {
            EXPECT_EQ(read_file(client, buffer, sizeof buffer), 3);
        }
        if (end == closes) {
            CloseHandle(server);
        } else {
            EXPECT_TRUE(DisconnectNamedPipe(server));
        }
        EXPECT_EQ(read_file(client, buffer, sizeof buffer), 0);
        EXPECT_EQ(read_file(client, buffer, sizeof buffer), 0);
        CloseHandle(client);
        if (end != closes)
            CloseHandle(server);
    }
}
#endif

// Short reads before the end, with a size that is off: only a read that
// reaches the size exactly ends the input, so none of these is cut.
TEST(AppendInput, SizeThatIsOffLosesNothingFromAPipe) {
    scratch_dir dir;
    const std::string bytes = made_up_bytes(9000, 3);
    for (const std::int64_t size : {-1, 1, 2999, 3001, 8999, 9001}) {
        SCOPED_TRACE(size);
        native_file read_end = no_file, write_end = no_file;
        make_pipe(read_end, write_end);
        std::thread writer([&] {
            for (std::size_t piece = 0; piece < 3; ++piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                EXPECT_TRUE(write_file(write_end, bytes.data() + 3000 * piece, 3000));
            }
            close_file(write_end);
        });
        auto mus = open_mus(dir / "out.mus");
        EXPECT_EQ(append_input(read_end, size, mus, "in"), copy_done);
        writer.join();
        close_file(read_end);
        close_output(mus);
        EXPECT_EQ(read_file(dir / "out.mus"), bytes);
    }
}

TEST(AppendInput, ReportsAReadError) {
    scratch_dir dir;
    // Opened for writing only, so reading it fails.
    bool created = false;
    const native_file asf = open_output((dir / "in").string().c_str(), created);
    auto mus = open_mus(dir / "out.mus");
    EXPECT_EQ(append_input(asf, -1, mus, "in"), copy_read_failed);
    EXPECT_FALSE(mus.failed);
    EXPECT_EQ(mus.position, 0u);
    close_file(asf);
    close_output(mus);
}

TEST(AppendInput, ReportsAWriteErrorThenWritesNothing) {
    scratch_dir dir;
    write_file(dir / "in", made_up_bytes(3 << 20, 1));
    write_file(dir / "out.mus", "");
    mus_output mus;
    // Opened for reading only, so writing it fails.
    mus.file = open_input((dir / "out.mus").string());
    mus.buffer = output_buffer;
    mus.capacity = sizeof output_buffer;
    for (int entry = 0; entry < 2; ++entry) {
        const native_file asf = open_input((dir / "in").string());
        EXPECT_EQ(append_input(asf, -1, mus, "in"), copy_write_failed);
        EXPECT_TRUE(mus.failed);
        close_file(asf);
    }
    EXPECT_FALSE(flush_output(mus));
    close_file(mus.file);
}
} // namespace
