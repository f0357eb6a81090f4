// The real executable past 2 GiB: an entry that starts beyond 2^31 bytes
// still starts at the next multiple of 4. Needs about 2 GiB of free disk,
// and skips itself with a note where the temporary directory has less than
// 6 GiB free.
#include "platform.hpp"
#include "process.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {
using namespace std::string_literals;

constexpr std::uint64_t two_gib = std::uint64_t{1} << 31;

// A sparse file of size bytes: zeros, then last at the very end.
void write_sparse(const fs::path &path, std::uint64_t size, char last) {
    std::FILE *file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(set_stream_position(file, static_cast<std::int64_t>(size - 1)));
    ASSERT_EQ(std::fputc(last, file), last);
    ASSERT_EQ(std::fclose(file), 0);
}

std::string bytes_at(const fs::path &path, std::uint64_t offset, std::size_t count) {
    std::FILE *file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr)
        return "cannot open " + path.string();
    std::string bytes(count, '?');
    if (!set_stream_position(file, static_cast<std::int64_t>(offset)))
        bytes = "cannot seek";
    else
        bytes.resize(std::fread(bytes.data(), 1, count, file));
    std::fclose(file);
    return bytes;
}

// The sparse input, the 2 GiB MUS file and room for the file system's own.
constexpr std::uint64_t room_needed = std::uint64_t{6} << 30;

TEST(PastTwoGib, SecondEntryStartsAtTheNextMultipleOfFour) {
    std::error_code unknown;
    const auto room = fs::space(fs::temp_directory_path(), unknown);
    if (!unknown && room.available < room_needed)
        GTEST_SKIP() << (room.available >> 20) << " MiB free in " << fs::temp_directory_path()
                     << ", the test needs " << (room_needed >> 20) << " MiB";
    // The one MUS file past the default bound: this run's is 2 GiB more, so
    // that one that writes without end still stops within seconds.
    bound_writes(two_gib + default_write_bound);
    scratch_dir dir;
    write_sparse(dir / "big.asf", two_gib + 1, 'X');
    write_file(dir / "small.asf", "ABCD");
    write_file(dir / "list.txt", "big.asf\nsmall.asf\n");

    const auto result = run_process(mkmus_path(), {"list.txt", "out.mus"}, dir.path());

    std::string out = "Processing big.asf ...\n";
    const std::string full = "really read 4096bytes from file big.asf\n";
    out.reserve(out.size() + full.size() * (two_gib / 4096) + 200);
    for (std::uint64_t i = 0; i < two_gib / 4096; ++i)
        out += full;
    out += "really read 1bytes from file big.asf\n"
           "Processing small.asf ...\n"
           "really read 4bytes from file small.asf\n"
           "Done, i hope?\n";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == native(out)) << "standard output differs";
    EXPECT_EQ(fs::file_size(dir / "out.mus"), two_gib + 8);
    EXPECT_EQ(bytes_at(dir / "out.mus", 0, 8), std::string(8, '\0'));
    EXPECT_EQ(bytes_at(dir / "out.mus", two_gib - 4, 12), "\0\0\0\0X\0\0\0ABCD"s);
}
} // namespace
