// What the Windows layer decides, on every platform: names as Windows
// resolves them, the long form, WTF-8, and when two files are one. Under
// Windows (and Wine) the resolved forms are also checked against the
// system's own resolution.
#include "windows_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {
std::string shown(std::u16string_view units) {
    std::string text;
    for (const char16_t unit : units)
        if (unit < 0x80)
            text += static_cast<char>(unit);
        else
            text += "\\u" + std::to_string(static_cast<unsigned>(unit));
    return text;
}

struct wtf8_case {
    std::u16string units;
    std::string bytes;
};

// Every length of UTF-8 at its boundaries, pairs, and lone surrogates,
// which keep three bytes of their own in either order and at the end.
TEST(WindowsNames, Wtf8BothWays) {
    const std::vector<wtf8_case> cases{
        {u"", ""},
        {u"a.asf", "a.asf"},
        {u"\u007F\u0080", "\x7F\xC2\x80"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\xD800\xDC00", "\xF0\x90\x80\x80"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {u"x\xD800", "x\xED\xA0\x80"},
        {u"\xDC00x", "\xED\xB0\x80x"},
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
        {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.units));
        EXPECT_EQ(wtf8_from_utf16(c.units), c.bytes);
        std::u16string back;
        ASSERT_TRUE(utf16_from_wtf8(c.bytes, back));
        EXPECT_EQ(back, c.units);
    }
    for (const std::string bytes :
         {"\x80", "a\xC3", "\xE0\xA0", "\xC3\x28", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"}) {
        std::u16string back;
        EXPECT_FALSE(utf16_from_wtf8(bytes, back)) << testing::PrintToString(bytes);
    }
}

// A full path of n units on drive C:, as the system resolves one: no part
// of it empty.
std::u16string drive_path(std::size_t n) {
    std::u16string path = u"C:\\";
    while (path.size() < n - 6)
        path += path.size() % 50 == 49 && path.size() < n - 7 ? u'\\' : u'd';
    return path + u"\\f.asf";
}

// A prefix and the rest (GCC 12 warns, wrongly, of overlap in a literal
// added to a temporary string).
std::u16string joined(std::u16string_view prefix, std::u16string_view rest) {
    std::u16string text(prefix);
    text += rest;
    return text;
}

struct long_form_case {
    const char *what;
    std::u16string name, full, form;
};

#ifdef _WIN32
// A name as given in the device namespace but not verbatim (\\.\, //./,
// //?/): the system resolves it as it opens it.
bool resolved_by_the_system(std::u16string_view name) {
    const auto separator = [&](std::size_t at) {
        return at < name.size() && (name[at] == u'\\' || name[at] == u'/');
    };
    return separator(0) && separator(1) && name.size() > 2 &&
           (name[2] == u'.' || name[2] == u'?') && separator(3) && name.substr(0, 4) != u"\\\\?\\";
}
#endif

// The same with each \ as /.
std::u16string forward(std::u16string path) {
    for (char16_t &unit : path)
        if (unit == u'\\')
            unit = u'/';
    return path;
}

// The long form is taken from the full path as the system resolved it:
// the working directory (or a drive's own) counts, and the name as given
// never decides alone.
TEST(WindowsNames, LongFormFromTheResolvedPath) {
    const std::u16string unc = joined(u"\\\\server\\share\\", drive_path(300).substr(3));
    const std::u16string verbatim = joined(u"\\\\?\\", drive_path(300));
    // \\.\C:\... of n units in all, and its \\?\ form.
    const auto device_form = [](std::size_t n) { return joined(u"\\\\.\\", drive_path(n - 4)); };
    const auto verbatim_form = [](std::size_t n) { return joined(u"\\\\?\\", drive_path(n - 4)); };
    const std::u16string long_pipe = joined(u"\\\\.\\pipe\\", drive_path(4000).substr(3));
    const std::u16string long_unc = joined(u"\\\\.\\UNC\\host\\share\\", drive_path(300).substr(3));
    const std::u16string long_volume = joined(u"\\\\.\\Volume{0}\\", drive_path(300).substr(3));
    const std::u16string long_unc_pipe =
        joined(u"\\\\.\\UNC\\host\\pipe\\", drive_path(300).substr(3));
    const std::u16string global = joined(u"\\\\.\\Global\\", drive_path(300));
    const std::u16string verbatim_global = joined(u"\\\\?\\GLOBAL\\", drive_path(300));
    const std::vector<long_form_case> cases{
        {"247 units", u"f.asf", drive_path(247), u"f.asf"},
        {"248 units", u"f.asf", drive_path(248), joined(u"\\\\?\\", drive_path(248))},
        {"260 units", drive_path(260), drive_path(260), joined(u"\\\\?\\", drive_path(260))},
        {"a short name in a long working directory", u"d\\f.asf", drive_path(300),
         joined(u"\\\\?\\", drive_path(300))},
        {"drive-relative, on another drive's directory", u"Z:G\\f.asf",
         joined(u"Z", drive_path(320).substr(1)), joined(u"\\\\?\\Z", drive_path(320).substr(1))},
        {"a network name", u"\\\\server\\share\\x", unc, joined(u"\\\\?\\UNC\\", unc.substr(2))},
        {"already \\\\?\\", verbatim, verbatim, verbatim},
        {"a device", u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
        {"the system's own form", joined(u"\\??\\", drive_path(300)),
         joined(u"\\??\\", drive_path(300)), joined(u"\\??\\", drive_path(300))},
        {"resolved into the device namespace", u"COM1:", u"\\\\.\\COM1", u"COM1:"},
        {"not resolved", u"f.asf", u"", u"f.asf"},
        // \\.\ is held to MAX_PATH as a plain name is; only \\?\ is not.
        {"\\\\.\\ of 247 units", device_form(247), device_form(247), device_form(247)},
        {"\\\\.\\ of 248 units", device_form(248), device_form(248), verbatim_form(248)},
        {"\\\\.\\ of 259 units", device_form(259), device_form(259), verbatim_form(259)},
        {"\\\\.\\ of 260 units", device_form(260), device_form(260), verbatim_form(260)},
        {"\\\\.\\ of 4000 units", device_form(4000), device_form(4000), verbatim_form(4000)},
        {"//./ with .. resolved", forward(joined(u"\\\\.\\C:\\e\\..\\", drive_path(296).substr(3))),
         device_form(300), verbatim_form(300)},
        {"//?/, resolved as \\\\.\\ is", forward(verbatim_form(300)), verbatim_form(300),
         verbatim_form(300)},
        {"\\\\.\\Global\\C:", global, global, joined(u"\\\\?\\", drive_path(300))},
        {"a long \\\\.\\ pipe", long_pipe, long_pipe, long_pipe},
        {"a long \\\\.\\UNC", long_unc, long_unc, joined(u"\\\\?\\", long_unc.substr(4))},
        {"a long \\\\.\\ volume", long_volume, long_volume,
         joined(u"\\\\?\\", long_volume.substr(4))},
        {"a long \\\\.\\UNC pipe", long_unc_pipe, long_unc_pipe, long_unc_pipe},
        {"a long \\\\?\\", verbatim_form(4000), verbatim_form(4000), verbatim_form(4000)},
        {"a long \\\\?\\GLOBAL\\C:", verbatim_global, verbatim_global, verbatim_global},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(long_path_form(c.name, c.full), c.form) << c.what;
#ifdef _WIN32
        // The full path of a name the system resolves is the one it gives.
        if (!resolved_by_the_system(c.name))
            continue;
        const std::wstring name(c.name.begin(), c.name.end());
        std::wstring full(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr), L'\0');
        full.resize(
            GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
        EXPECT_EQ(shown(std::u16string(full.begin(), full.end())), shown(c.full)) << c.what;
#endif
    }
}

// A name that is short whatever it resolves to is known without asking the
// system; the working directory counts for a relative name, and a
// drive-relative one is always asked about.
TEST(WindowsNames, LengthBoundWithoutAsking) {
    EXPECT_EQ(resolved_length_bound(u"d\\f.asf", 300), 308u);
    EXPECT_EQ(resolved_length_bound(u"f.asf", 10), 16u);
    EXPECT_EQ(resolved_length_bound(u"..\\..\\f.asf", 10), 22u);
    EXPECT_EQ(resolved_length_bound(u"\\d\\f.asf", 300), 309u);
    EXPECT_EQ(resolved_length_bound(u"/d/f.asf", 300), 309u);
    EXPECT_EQ(resolved_length_bound(u"C:\\d\\f.asf", 300), 10u);
    EXPECT_EQ(resolved_length_bound(u"\\\\server\\share\\f", 300), 16u);
    EXPECT_EQ(resolved_length_bound(u"//./pipe/x", 300), 10u);
    EXPECT_EQ(resolved_length_bound(u"Z:f.asf", 3), std::u16string_view::npos);
    EXPECT_EQ(resolved_length_bound(u"Z:", 3), std::u16string_view::npos);
    EXPECT_EQ(resolved_length_bound(u"", 3), 4u);
}

struct device_case {
    std::u16string spelling, resolved;
};

// Every spelling of a device or a pipe, as Windows resolves it; and names
// that only look like one.
const std::vector<device_case> devices{
    {u"COM1:", u"\\\\.\\COM1"},
    {u"NUL:", u"\\\\.\\NUL"},
    {u"CON:", u"\\\\.\\CON"},
    {u"AUX:", u"\\\\.\\AUX"},
    {u"LPT1:", u"\\\\.\\LPT1"},
    {u"PRN:", u"\\\\.\\PRN"},
    {u"nul:.txt", u"\\\\.\\nul"},
    {u"Z:COM1:", u"\\\\.\\COM1"},
    {u"nul .txt", u"\\\\.\\nul"},
    {u"C:\\dir\\CON", u"\\\\.\\CON"},
    {u"conin$", u"\\\\.\\conin$"},
    {u"COM\u00B9", u"\\\\.\\COM\u00B9"},
    {u"LPT\u00B9", u"\\\\.\\LPT\u00B9"},
    {u"//./pipe/x", u"\\\\.\\pipe\\x"},
    {u"/\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
    {u"\\\\./pipe/x", u"\\\\.\\pipe\\x"},
    {u"//?/pipe/x", u"\\\\?\\pipe\\x"},
    {u"\\\\host\\pipe\\x", u"\\\\host\\pipe\\x"},
    {u"//host/PIPE/x", u"\\\\host\\PIPE\\x"},
    {u"\\\\?\\unc\\host\\pipe\\x", u"\\\\?\\unc\\host\\pipe\\x"},
    {u"\\??\\pipe\\x", u"\\??\\pipe\\x"},
    {u"\\\\.\\mailslot\\x", u"\\\\.\\mailslot\\x"},
    {u"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x", u"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x"},
    {u"\\\\?\\UNC\\host\\pipe\\x", u"\\\\?\\UNC\\host\\pipe\\x"},
};

TEST(WindowsNames, DevicesAndPipesAsResolved) {
    for (const auto &d : devices)
        EXPECT_TRUE(names_a_device(d.resolved) || has_a_device_base_name(d.resolved))
            << shown(d.spelling);
    // Names kept for devices, where a system resolves them to a file.
    for (const std::u16string full :
         {u"C:\\d\\COM\u00B9", u"C:\\d\\lpt\u00B3.asf", u"C:\\d\\nul .txt", u"C:\\d\\COM0",
          u"C:\\d\\Aux", u"C:\\d\\conout$", u"\\\\?\\C:\\d\\CON"}) {
        EXPECT_TRUE(has_a_device_base_name(full)) << shown(full);
        EXPECT_FALSE(names_a_device(full)) << shown(full);
    }
    for (const std::u16string full :
         {u"C:\\d\\com10", u"C:\\d\\console.txt", u"C:\\d\\nul.d\\x", u"C:\\d\\COM", u"C:\\d\\LPT",
          u"C:\\d\\COMA", u"C:\\d\\xnul", u"C:\\pipe\\x", u"\\\\host\\share\\x",
          u"\\\\host\\pipes\\x", u"\\\\pipe\\share\\x", u"\\\\?\\C:\\d\\x",
          u"\\\\?\\UNC\\host\\share\\x", u"Z:\\tmp\\f.asf"}) {
        EXPECT_FALSE(names_a_device(full)) << shown(full);
        EXPECT_FALSE(has_a_device_base_name(full)) << shown(full);
    }
    // A drive's path, a volume's or a share's, in any form, is a disk's: it
    // has an identity to be compared. Only drives' and shares' paths are
    // opened before their turn.
    struct disk_case {
        std::u16string full;
        bool opened_ahead;
    };
    for (const disk_case &c : std::vector<disk_case>{
             {u"C:\\d\\f.asf", true},
             {u"\\\\.\\Z:\\tmp\\f.asf", true},
             {u"\\\\?\\Z:\\tmp\\f.asf", true},
             {u"\\??\\Z:\\tmp\\f.asf", true},
             {u"\\\\host\\share\\f.asf", true},
             {u"\\\\?\\unc\\host\\share\\f.asf", true},
             {u"\\\\.\\C:", false},
             {u"\\\\?\\Volume{0}\\f.asf", false},
             {u"\\\\?\\unix\\tmp\\f.asf", false},
         }) {
        EXPECT_FALSE(names_a_device(c.full)) << shown(c.full);
        EXPECT_EQ(names_a_disk_path(c.full), c.opened_ahead) << shown(c.full);
    }
    // No spelling of a device passes for a disk's path that may be opened
    // ahead.
    for (const auto &d : devices)
        EXPECT_FALSE(names_a_disk_path(d.resolved) && !has_a_device_base_name(d.resolved))
            << shown(d.spelling);
}

struct global_case {
    std::u16string spelling, resolved;
    bool device, opened_ahead;
    char16_t drive;
};

// \GLOBAL??\Global links back to \GLOBAL??: after \\.\, \\?\ or \??\, any
// number of Global\ (in any case) is passed over, whatever follows; a
// Global of a plain path, a share's, or in a longer word is a name as any.
TEST(WindowsNames, GlobalLeadsBackToTheDeviceNamespace) {
    const std::vector<global_case> cases{
        {u"\\\\.\\Global\\pipe\\x", u"\\\\.\\Global\\pipe\\x", true, false, 0},
        {u"\\\\?\\Global\\pipe\\x", u"\\\\?\\Global\\pipe\\x", true, false, 0},
        {u"\\??\\Global\\pipe\\x", u"\\??\\Global\\pipe\\x", true, false, 0},
        {u"\\\\.\\GLOBAL\\PIPE\\x", u"\\\\.\\GLOBAL\\PIPE\\x", true, false, 0},
        {u"\\\\.\\global\\Pipe\\x", u"\\\\.\\global\\Pipe\\x", true, false, 0},
        {u"\\\\.\\Global\\Global\\pipe\\x", u"\\\\.\\Global\\Global\\pipe\\x", true, false, 0},
        {u"\\\\?\\GLOBAL\\global\\Global\\pipe\\x", u"\\\\?\\GLOBAL\\global\\Global\\pipe\\x", true,
         false, 0},
        {u"\\\\.\\Global\\COM1", u"\\\\.\\Global\\COM1", true, false, 0},
        {u"\\\\.\\Global\\NUL", u"\\\\.\\Global\\NUL", true, false, 0},
        {u"\\\\.\\Global\\mailslot\\x", u"\\\\.\\Global\\mailslot\\x", true, false, 0},
        {u"//./Global/pipe/x", u"\\\\.\\Global\\pipe\\x", true, false, 0},
        {u"\\\\./GLOBAL/global/mailslot/x", u"\\\\.\\GLOBAL\\global\\mailslot\\x", true, false, 0},
        {u"//?/Global/pipe/x", u"\\\\?\\Global\\pipe\\x", true, false, 0},
        {u"\\\\?\\Global\\GLOBALROOT\\Device\\NamedPipe\\x",
         u"\\\\?\\Global\\GLOBALROOT\\Device\\NamedPipe\\x", true, false, 0},
        {u"\\\\?\\Global\\UNC\\host\\pipe\\x", u"\\\\?\\Global\\UNC\\host\\pipe\\x", true, false,
         0},
        // A drive's path, a share's or a volume's behind Global\ is a disk's.
        {u"\\\\.\\Global\\C:\\d\\x", u"\\\\.\\Global\\C:\\d\\x", false, true, u'C'},
        {u"\\\\?\\Global\\C:\\x", u"\\\\?\\Global\\C:\\x", false, true, u'C'},
        {u"\\??\\GLOBAL\\global\\z:\\x", u"\\??\\GLOBAL\\global\\z:\\x", false, true, u'Z'},
        {u"//./Global/c:/d/x", u"\\\\.\\Global\\c:\\d\\x", false, true, u'C'},
        {u"\\\\?\\Global\\UNC\\host\\share\\f", u"\\\\?\\Global\\UNC\\host\\share\\f", false, true,
         0},
        {u"\\\\?\\Global\\Volume{0}\\f", u"\\\\?\\Global\\Volume{0}\\f", false, false, 0},
        // Names that only look like those.
        {u"\\\\.\\Globals\\pipe\\x", u"\\\\.\\Globals\\pipe\\x", false, false, 0},
        {u"\\\\.\\Global", u"\\\\.\\Global", false, false, 0},
        {u"C:\\Global\\pipe\\x", u"C:\\Global\\pipe\\x", false, true, u'C'},
        {u"\\\\host\\Global\\pipe\\x", u"\\\\host\\Global\\pipe\\x", false, true, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::u16string> fulls{c.resolved};
#ifdef _WIN32
        // And as this system resolves the spelling, where it is resolved.
        const std::wstring spelling(c.spelling.begin(), c.spelling.end());
        if (spelling.rfind(L"\\\\?\\", 0) != 0 && spelling.rfind(L"\\??\\", 0) != 0) {
            wchar_t full[1024];
            const DWORD length = GetFullPathNameW(spelling.c_str(), 1024, full, nullptr);
            ASSERT_GT(length, 0u) << shown(c.spelling);
            fulls.emplace_back(full, full + length);
        }
#endif
        for (const std::u16string &full : fulls) {
            SCOPED_TRACE(shown(c.spelling) + " as " + shown(full));
            EXPECT_EQ(names_a_device(full), c.device);
            EXPECT_EQ(names_a_disk_path(full), c.opened_ahead);
            EXPECT_EQ(drive_letter_of(full), c.drive);
        }
    }
}

#ifdef _WIN32
// The system resolves each spelling into one that the rules call a device
// (Wine keeps the superscript digits for files: the base name rule holds).
// The verbatim and the system's own forms are taken as they stand, as the
// tool takes them: the system would resolve \??\ as a rooted name.
TEST(WindowsNames, DevicesAsThisSystemResolvesThem) {
    for (const auto &d : devices) {
        const std::wstring spelling(d.spelling.begin(), d.spelling.end());
        if (spelling.rfind(L"\\\\?\\", 0) == 0 || spelling.rfind(L"\\??\\", 0) == 0) {
            EXPECT_TRUE(names_a_device(d.spelling)) << shown(d.spelling);
            continue;
        }
        wchar_t full[1024];
        const DWORD length = GetFullPathNameW(spelling.c_str(), 1024, full, nullptr);
        ASSERT_GT(length, 0u) << shown(d.spelling);
        const std::u16string resolved(full, full + length);
        EXPECT_TRUE(names_a_device(resolved) || has_a_device_base_name(resolved))
            << shown(d.spelling) << " resolves to " << shown(resolved);
    }
}
#endif

// What the system may answer about a file, query by query.
windows_file_answers described(std::uint32_t volume, std::uint64_t index) {
    windows_file_answers answers;
    answers.on_disk = true;
    answers.described = true;
    answers.volume_serial = volume;
    answers.file_index = index;
    answers.has_internal_index = true;
    answers.internal_index = index;
    return answers;
}

windows_file_answers with_id(windows_file_answers answers, std::uint64_t volume, std::uint64_t low,
                             std::uint64_t high) {
    answers.has_id_info = true;
    answers.id_volume_serial = volume;
    answers.file_id_low = low;
    answers.file_id_high = high;
    return answers;
}

windows_file_answers index_only(std::uint64_t index) {
    windows_file_answers answers;
    answers.on_disk = true;
    answers.has_internal_index = true;
    answers.internal_index = index;
    return answers;
}

struct same_file_case {
    const char *what;
    windows_file_answers a, b;
    bool same;
};

TEST(WindowsFiles, SameFileRules) {
    windows_file_answers tells_nothing;
    tells_nothing.on_disk = true;
    windows_file_answers directory = described(5, 7);
    directory.directory = true;
    windows_file_answers pipe = described(5, 7);
    pipe.on_disk = false;
    const std::vector<same_file_case> cases{
        {"one file", described(5, 7), described(5, 7), true},
        {"another index", described(5, 7), described(5, 8), false},
        {"another volume", described(5, 7), described(6, 7), false},
        {"128-bit IDs alike", with_id(described(5, 7), 5, 7, 1), with_id(described(5, 7), 5, 7, 1),
         true},
        {"128-bit IDs that differ in their high half", with_id(described(5, 7), 5, 7, 1),
         with_id(described(5, 7), 5, 7, 2), false},
        {"128-bit IDs on volumes that differ above 32 bits",
         with_id(described(5, 7), 0x100000005, 7, 0), with_id(described(5, 7), 5, 7, 0), false},
        {"the older call's 32-bit volume against the full one", described(5, 7),
         with_id(described(5, 7), 0x100000005, 7, 0), true},
        {"the older call's index kept where FileIdInfo is missing", described(5, 7),
         with_id(described(5, 99), 5, 7, 0), true},
        {"the same, another file", described(5, 8), with_id(described(5, 99), 5, 7, 0), false},
        {"index alone, alike", index_only(7), index_only(7), true},
        {"index alone, different", index_only(7), index_only(8), false},
        {"index alone against a described file", index_only(7), described(5, 7), true},
        {"index alone against another described file", index_only(7), described(5, 8), false},
        {"a file on disk that tells nothing", tells_nothing, described(5, 7), true},
        {"an index unknown on one side", tells_nothing, index_only(8), true},
        {"a directory", directory, directory, false},
        {"a pipe or device", pipe, pipe, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(same_windows_file(identity_from_answers(c.a), identity_from_answers(c.b)), c.same)
            << c.what;
}

// An input is known by its index alone until it may be the written file:
// one with no index may be, and so may any input when the written file has
// none; nothing may be a written file that has no identity.
TEST(WindowsFiles, InputThatMayBeTheWrittenFile) {
    const windows_identity written = identity_from_answers(described(5, 7));
    EXPECT_TRUE(may_be_written(written, true, 7));
    EXPECT_FALSE(may_be_written(written, true, 8));
    EXPECT_TRUE(may_be_written(written, false, 0));
    windows_file_answers tells_nothing;
    tells_nothing.on_disk = true;
    EXPECT_TRUE(may_be_written(identity_from_answers(tells_nothing), true, 8));
    EXPECT_FALSE(may_be_written(windows_identity{}, true, 7));
}
} // namespace
