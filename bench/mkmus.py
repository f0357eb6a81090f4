#!/usr/bin/env python3
"""The same job as mkmus, written the way a user would script it: the peer
that the benchmark measures mkmus against."""
import sys


def main():
    if len(sys.argv) != 3:
        print(f"Usage: {sys.argv[0]} [listfile] [output MUS file]")
        return 1
    with open(sys.argv[1], "rb") as listfile, open(sys.argv[2], "wb") as mus:
        for line in listfile.read().split(b"\x1a")[0].splitlines():
            name = line.decode("utf-8", "surrogateescape")
            print(f"Processing {name} ...")
            with open(line, "rb") as asf:
                while True:
                    chunk = asf.read(4096)
                    print(f"really read {len(chunk)}bytes from file {name}")
                    mus.write(chunk)
                    if len(chunk) < 4096:
                        break
            mus.seek((mus.tell() + 3) & ~3)
    print("Done, i hope?")
    return 0


if __name__ == "__main__":
    sys.exit(main())
