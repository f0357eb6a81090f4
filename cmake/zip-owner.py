#!/usr/bin/env python3
"""Sets the owner and group in a zip's Info-ZIP Unix extra fields (0x7875)
to 0, in every local header and in the central directory, so that the zip's
bytes do not depend on who built it. Usage: zip-owner.py ZIP"""
import struct
import sys

UNIX_OWNER = 0x7875


def zero_owners(data, start, length):
    """Zeroes the uid and gid of each 0x7875 field in data[start:start+length]."""
    at, end = start, start + length
    while at + 4 <= end:
        kind, size = struct.unpack_from("<HH", data, at)
        body = at + 4
        if body + size > end:
            raise ValueError("an extra field runs past its header")
        if kind == UNIX_OWNER and size >= 1 and data[body] == 1:
            cursor = body + 1
            for _ in ("uid", "gid"):
                width = data[cursor]
                data[cursor + 1:cursor + 1 + width] = bytes(width)
                cursor += 1 + width
            if cursor > body + size:
                raise ValueError("a Unix extra field runs past its size")
        at = body + size


def main(path):
    with open(path, "rb") as stream:
        data = bytearray(stream.read())
    end = data.rfind(b"PK\x05\x06")
    if end < 0:
        raise ValueError("no end of central directory")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    at = directory
    for _ in range(count):
        if data[at:at + 4] != b"PK\x01\x02":
            raise ValueError("a central directory entry is not where it should be")
        name_size, extra_size, comment_size = struct.unpack_from("<HHH", data, at + 28)
        (local,) = struct.unpack_from("<I", data, at + 42)
        zero_owners(data, at + 46 + name_size, extra_size)
        if data[local:local + 4] != b"PK\x03\x04":
            raise ValueError("a local header is not where it should be")
        local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
        zero_owners(data, local + 30 + local_name, local_extra)
        at += 46 + name_size + extra_size + comment_size
    with open(path, "wb") as stream:
        stream.write(data)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (OSError, ValueError, struct.error, IndexError) as error:
        sys.exit(f"zip-owner.py: {sys.argv[1]}: {error}")
