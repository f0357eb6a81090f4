#include "windows_rules.hpp"

namespace {
// Appends one code point as UTF-8; a lone surrogate takes three bytes, as
// in WTF-8.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

char16_t upper_ascii(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool same_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i]) != upper_ascii(b[i]))
            return false;
    return true;
}

// A drive path: C:\...
bool is_drive_path(std::u16string_view path) {
    return path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

// The share of \\server\share\..., once the leading \\ is taken off.
std::u16string_view share_of(std::u16string_view server_and_share) {
    const std::size_t server_end = server_and_share.find(u'\\');
    if (server_end == std::u16string_view::npos)
        return {};
    const std::u16string_view rest = server_and_share.substr(server_end + 1);
    return rest.substr(0, rest.find(u'\\'));
}

bool is_device_share(std::u16string_view share) {
    return same_ignoring_case(share, u"pipe") || same_ignoring_case(share, u"mailslot");
}

// Past any number of Global\ components, in any case: in the object
// manager \GLOBAL??\Global links back to \GLOBAL?? itself, so they name
// nothing of their own.
std::u16string_view past_global_links(std::u16string_view rest) {
    constexpr std::u16string_view global = u"Global\\";
    while (same_ignoring_case(rest.substr(0, global.size()), global))
        rest.remove_prefix(global.size());
    return rest;
}

// What follows \\.\, \\?\ or \??\ (the device namespace, the verbatim
// form, and the system's own) and any Global\ after it, or the name itself
// where it has none.
std::u16string_view past_namespace_prefix(std::u16string_view full, bool &prefixed) {
    prefixed = starts_with(full, u"\\\\.\\") || starts_with(full, u"\\\\?\\") ||
               starts_with(full, u"\\??\\");
    return prefixed ? past_global_links(full.substr(4)) : full;
}
} // namespace

std::string wtf8_from_utf16(std::u16string_view wide) {
    std::string out;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        std::uint32_t code = wide[at];
        if (is_high_surrogate(code) && at + 1 < wide.size() && is_low_surrogate(wide[at + 1])) {
            ++at;
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[at] - 0xDC00u);
        }
        append_utf8(out, code);
    }
    return out;
}

bool utf16_from_wtf8(std::string_view name, std::u16string &wide) {
    wide.clear();
    for (std::size_t at = 0; at < name.size();) {
        const auto lead = static_cast<unsigned char>(name[at]);
        const int more = lead < 0x80       ? 0
                         : lead >> 5 == 6  ? 1
                         : lead >> 4 == 14 ? 2
                         : lead >> 3 == 30 ? 3
                                           : -1;
        if (more < 0 || name.size() - at <= static_cast<std::size_t>(more))
            return false;
        std::uint32_t code = more == 0 ? lead : lead & (0x3F >> more);
        for (int i = 1; i <= more; ++i) {
            const auto next = static_cast<unsigned char>(name[at + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        at += static_cast<std::size_t>(more) + 1;
        if (code > 0x10FFFF)
            return false;
        if (code >= 0x10000) {
            wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(code);
        }
    }
    return true;
}

std::u16string long_path_form(std::u16string_view name, std::u16string_view full) {
    // Only a name given as \\?\ (or \??\) is opened at any length as it
    // stands.
    if (starts_with(name, u"\\\\?\\") || starts_with(name, u"\\??\\") || full.size() < short_path)
        return std::u16string(name);
    bool prefixed = false;
    const std::u16string_view rest = past_namespace_prefix(full, prefixed);
    // A \\.\ name is resolved and held to MAX_PATH just as a plain one is,
    // so the same bound holds: a drive's, a share's (UNC\) or a volume's
    // path takes the \\?\ form of what it resolved to; a device's or a
    // pipe's stands.
    if (prefixed)
        return names_a_disk_path(full) || same_ignoring_case(rest.substr(0, 7), u"Volume{")
                   ? u"\\\\?\\" + std::u16string(rest)
                   : std::u16string(name);
    if (starts_with(full, u"\\\\"))
        return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
    return u"\\\\?\\" + std::u16string(full);
}

std::size_t resolved_length_bound(std::u16string_view name, std::size_t working_directory) {
    const auto separator = [&](std::size_t at) {
        return at < name.size() && (name[at] == u'\\' || name[at] == u'/');
    };
    const bool drive = name.size() >= 2 && name[1] == u':';
    if ((separator(0) && separator(1)) || (drive && separator(2)))
        return name.size(); // resolving only takes away
    if (drive)
        return std::u16string_view::npos;
    // A rooted name (\a) takes the working directory's drive or share,
    // which is no longer than the working directory.
    return working_directory + 1 + name.size();
}

bool names_a_device(std::u16string_view full) {
    bool prefixed = false;
    const std::u16string_view rest = past_namespace_prefix(full, prefixed);
    if (prefixed) {
        if (same_ignoring_case(rest.substr(0, 4), u"UNC\\"))
            return is_device_share(share_of(rest.substr(4)));
        // \\.\pipe\x, \\.\mailslot\x, \\.\COM1, \\?\GLOBALROOT\...: a volume, or a
        // drive's path, in these forms is still a disk's.
        const std::u16string_view first = rest.substr(0, rest.find(u'\\'));
        return same_ignoring_case(first, u"pipe") || same_ignoring_case(first, u"mailslot") ||
               same_ignoring_case(first, u"GLOBALROOT") || has_a_device_base_name(first);
    }
    return starts_with(full, u"\\\\") && is_device_share(share_of(full.substr(2)));
}

bool names_a_disk_path(std::u16string_view full) {
    bool prefixed = false;
    const std::u16string_view rest = past_namespace_prefix(full, prefixed);
    if (is_drive_path(rest))
        return true;
    const std::u16string_view unc =
        prefixed ? (same_ignoring_case(rest.substr(0, 4), u"UNC\\") ? rest.substr(4) : u"")
                 : (starts_with(full, u"\\\\") ? full.substr(2) : u"");
    const std::u16string_view share = share_of(unc);
    return !share.empty() && !is_device_share(share);
}

char16_t drive_letter_of(std::u16string_view full) {
    bool prefixed = false;
    const std::u16string_view rest = past_namespace_prefix(full, prefixed);
    if (!is_drive_path(rest))
        return 0;
    const char16_t letter = rest[0] >= u'a' && rest[0] <= u'z' ? rest[0] - u'a' + u'A' : rest[0];
    return letter >= u'A' && letter <= u'Z' ? letter : 0;
}

bool has_a_device_base_name(std::u16string_view full) {
    const std::size_t last_separator = full.find_last_of(u"\\/");
    std::u16string_view base =
        full.substr(last_separator == std::u16string_view::npos ? 0 : last_separator + 1);
    base = base.substr(0, base.find_first_of(u".:"));
    while (!base.empty() && base.back() == u' ')
        base.remove_suffix(1);
    for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (same_ignoring_case(base, device))
            return true;
    if (base.size() != 4 || !(same_ignoring_case(base.substr(0, 3), u"COM") ||
                              same_ignoring_case(base.substr(0, 3), u"LPT")))
        return false;
    const char16_t digit = base[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
}

windows_identity identity_from_answers(const windows_file_answers &answers) {
    windows_identity identity;
    if (!answers.on_disk || (answers.described && answers.directory))
        return identity;
    if (answers.described) {
        identity.full = true;
        identity.volume = answers.volume_serial;
        identity.id_low = answers.file_index;
        if (answers.has_id_info) {
            identity.wide_id = true;
            identity.volume = answers.id_volume_serial;
            identity.id_low = answers.file_id_low;
            identity.id_high = answers.file_id_high;
        }
    }
    identity.has_index = answers.has_internal_index;
    identity.index = answers.internal_index;
    // A file on disk that nothing describes is still a file: it compares as
    // the same as any other such file, never as different.
    identity.known = true;
    return identity;
}

bool same_windows_file(const windows_identity &a, const windows_identity &b) {
    if (!a.known || !b.known)
        return false;
    if (a.full && b.full) {
        if (a.wide_id && b.wide_id)
            return a.volume == b.volume && a.id_low == b.id_low && a.id_high == b.id_high;
        // The older call gives the low 32 bits of the volume's serial number.
        return static_cast<std::uint32_t>(a.volume) == static_cast<std::uint32_t>(b.volume) &&
               a.id_low == b.id_low;
    }
    // What can be read is compared, never taken for a difference.
    return !a.has_index || !b.has_index || a.index == b.index;
}

bool may_be_written(const windows_identity &written, bool indexed, std::uint64_t index) {
    return written.known && (!indexed || !written.has_index || index == written.index);
}
