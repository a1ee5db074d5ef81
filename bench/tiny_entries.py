#!/usr/bin/env python3
"""Writes registries made of tiny entries, for measuring the memory the
converter takes per input byte.

    bench/tiny_entries.py OUTDIR [MEGABYTES]

Each file is about MEGABYTES (default 10) of one kind of entry, the
smallest each encoding allows:

    pb-twters.pb     empty twters entries ("12 00" over and over)
    pb-twts.pb       empty twts
    pb-preamble.pb   empty preamble comments
    avro-twts.avro   twts whose fields are all empty or zero, in one block
    fbs-twts.fbs     Twt tables without fields, sharing one vtable
    txt-mentions.txt one registry line whose message is "@a" repeated
                     (twice MEGABYTES)

Measure each conversion with, for example,

    prlimit --as=4000000000 /usr/bin/time -v build/default/tessel-registry pb txt \\
        < OUTDIR/pb-twts.pb > /dev/null

and read "Maximum resident set size".
"""
import os
import struct
import sys


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def pb_repeated(field, size):
    # An empty length-delimited entry of `field` is two bytes.
    return bytes([field << 3 | 2, 0]) * (size // 2)


def avro_twts(size):
    # A twt record with every field empty or zero is six zero bytes: nick,
    # uri, created, createdZone, createdOffset and an empty msg array.
    n = size // 6
    zigzag = n << 1
    return varint(zigzag) + b"\0" * (6 * n) + b"\0" + b"\0" + b"\0"  # twts end, twters, preamble


def fbs_twts(size):
    # root offset | registry vtable | registry table | twts vector | empty
    # vtable | Twt tables, each only its offset to the shared empty vtable.
    n = size // 8
    buf = bytearray()
    buf += struct.pack("<I", 0)  # root offset, patched below
    buf += struct.pack("<I", 0)  # padding to keep the tables 4-aligned
    reg_vtable = len(buf)
    # Registry vtable: 3 fields (preamble, twters, twts); only twts set.
    buf += struct.pack("<HHHHH", 4 + 2 * 3, 8, 0, 0, 4)
    buf += b"\0\0"  # align
    reg_table = len(buf)
    buf += struct.pack("<i", reg_table - reg_vtable)
    twts_field = len(buf)
    buf += struct.pack("<I", 0)  # offset to the vector, patched below
    vector = len(buf)
    buf += struct.pack("<I", n)
    entries = len(buf)
    buf += b"\0" * (4 * n)
    empty_vtable = len(buf)
    buf += struct.pack("<HH", 4, 4)
    first = len(buf)
    for i in range(n):
        struct.pack_into("<I", buf, entries + 4 * i, first + 4 * i - (entries + 4 * i))
    buf += b"".join(struct.pack("<i", first + 4 * i - empty_vtable) for i in range(n))
    struct.pack_into("<I", buf, 0, reg_table)
    struct.pack_into("<I", buf, twts_field, vector - twts_field)
    return bytes(buf)


def txt_mentions(size):
    head = b"\na\thttps://a.example/twtxt.txt\t2024-01-01T00:00:00Z\t"
    return head + b"@a" * ((size - len(head)) // 2) + b"\n"


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1000000) if len(sys.argv) > 2 else 10000000
    os.makedirs(out, exist_ok=True)
    files = {
        "pb-twters.pb": pb_repeated(2, size),
        "pb-twts.pb": pb_repeated(3, size),
        "pb-preamble.pb": pb_repeated(1, size),
        "avro-twts.avro": avro_twts(size),
        "fbs-twts.fbs": fbs_twts(size),
        "txt-mentions.txt": txt_mentions(2 * size),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
