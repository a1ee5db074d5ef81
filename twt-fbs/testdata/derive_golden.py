#!/usr/bin/env python3
"""Derives every_kind.hex, the expected bytes of a small registry holding
every element kind, from the writer's rules alone: build back to front,
align each scalar and offset to its size (strings and vectors to 4), store a
scalar only when it differs from its default, reuse an earlier vtable when
it is byte for byte the same (entries and inline size), and create strings,
tables and vectors in the writer's order. It shares no code with the codec.

    python3 twt-fbs/testdata/derive_golden.py > twt-fbs/testdata/every_kind.hex
"""
import struct
import sys


class Builder:
    def __init__(self):
        self.data = bytearray()  # the buffer's tail; index 0 is the front
        self.minalign = 1
        self.vtables = []  # sizes (distance from the end) of written vtables
        self.fields = None
        self.start = None

    def size(self):
        return len(self.data)

    def prepend(self, b):
        self.data[0:0] = b

    def pad_to(self, align, extra=0):
        self.minalign = max(self.minalign, align)
        self.prepend(bytes((-(self.size() + extra)) % align))

    def scalar(self, fmt, v):
        n = struct.calcsize(fmt)
        self.pad_to(n)
        self.prepend(struct.pack("<" + fmt, v))
        return self.size()

    def refer(self, off):
        self.pad_to(4)
        return self.size() + 4 - off

    def string(self, s):
        b = s.encode()
        self.pad_to(4, len(b) + 1)
        self.prepend(b + b"\0")
        self.prepend(struct.pack("<I", len(b)))
        return self.size()

    def vector(self, offsets):
        n = len(offsets)
        if n:
            self.pad_to(4, 4 * n)
        for o in offsets:  # first item first: it ends up last
            self.prepend(struct.pack("<I", self.refer(o)))
        self.scalar("I", n)
        return self.size()

    def start_table(self):
        self.fields, self.start = {}, self.size()

    def add_scalar(self, slot, fmt, v, default):
        if v != default:
            self.fields[slot] = self.scalar(fmt, v)

    def add_offset(self, slot, off):
        self.fields[slot] = self.scalar("I", self.refer(off))

    def end_table(self):
        obj = self.scalar("i", 0)
        nslots = max(self.fields) + 1 if self.fields else 0
        entries = [0] * nslots
        for slot, at in self.fields.items():
            entries[slot] = obj - at
        vt = struct.pack("<HH", max(4, 4 + 2 * nslots), obj - self.start)
        vt += b"".join(struct.pack("<H", e) for e in entries)
        use = None
        for v in self.vtables:
            at = len(self.data) - v
            if bytes(self.data[at:at + len(vt)]) == vt:
                use = v
                break
        if use is None:
            self.prepend(vt)
            use = self.size()
            self.vtables.append(use)
        at = len(self.data) - obj
        self.data[at:at + 4] = struct.pack("<i", use - obj)
        self.fields = None
        return obj

    def finish(self, root):
        self.pad_to(self.minalign, 4)
        self.prepend(struct.pack("<I", self.refer(root)))
        return bytes(self.data)


NONE, COMMENT, MENTION, BANG, TAG, SUBJECT, TEXT, LS, LINK, CODE = range(10)


def two_strings(b, x, y):
    sx = b.string(x)
    sy = b.string(y)
    b.start_table()
    b.add_offset(0, sx)
    b.add_offset(1, sy)
    return b.end_table()


def comment(b, text, key="", value=""):
    s = b.string(text)
    if key:
        k = b.string(key)
        v = b.string(value)
    b.start_table()
    b.add_offset(0, s)
    if key:
        b.add_offset(1, k)
        b.add_offset(2, v)
    return b.end_table()


def member(b, e):
    kind = e[0]
    if kind == LS:
        b.start_table()
        return b.end_table()
    if kind == LINK:
        _, typ, text, target, title = e
        s = [b.string(text), b.string(target), b.string(title)]
        b.start_table()
        b.add_scalar(0, "b", typ, 1)
        for i, o in enumerate(s):
            b.add_offset(i + 1, o)
        return b.end_table()
    if kind == SUBJECT:
        _, text, tag = e
        t = two_strings(b, *tag) if tag else None
        s = b.string(text)
        b.start_table()
        b.add_offset(0, s)
        if t is not None:
            b.add_offset(1, t)
        return b.end_table()
    if kind == CODE:
        _, typ, code = e
        s = b.string(code)
        b.start_table()
        b.add_scalar(0, "b", typ, 1)
        b.add_offset(1, s)
        return b.end_table()
    if kind in (MENTION, BANG, TAG):
        return two_strings(b, e[1], e[2])
    if kind == COMMENT:
        return comment(b, *e[1:])
    if kind == TEXT:
        s = b.string(e[1])
        b.start_table()
        b.add_offset(0, s)
        return b.end_table()
    raise ValueError(kind)


def msg(b, e):
    m = member(b, e)
    b.start_table()
    b.add_scalar(0, "B", e[0], 0)
    b.add_offset(1, m)
    return b.end_table()


def twt(b, nick, uri, ms, offset, elems):
    author = two_strings(b, nick, uri)
    b.start_table()
    b.add_scalar(0, "q", ms, 0)
    b.add_scalar(1, "h", offset, 0)
    created = b.end_table()
    msgs = b.vector([msg(b, e) for e in elems])
    b.start_table()
    b.add_offset(0, author)
    b.add_offset(1, created)
    b.add_offset(2, msgs)
    return b.end_table()


def registry(b, preamble, twters, twts):
    posts = b.vector([twt(b, *p) for p in twts])
    authors = b.vector([two_strings(b, *a) for a in twters])
    comments = b.vector([comment(b, *c) for c in preamble])
    b.start_table()
    b.add_offset(2, posts)
    b.add_offset(1, authors)
    b.add_offset(0, comments)
    return b.finish(b.end_table())


# The registry of EveryKindRegistry() in twt-fbs/helper_test.cc, element for element.
EVERY_KIND = [
    (SUBJECT, "", ("abc", "")),
    (TEXT, " hi "),
    (MENTION, "bo", "u2"),
    (BANG, "x", ""),
    (TAG, "t", ""),
    (LS,),
    (LINK, 1, "d", "l", "T"),
    (LINK, 2, "c", "m", "M"),
    (LINK, 3, "", "p", ""),
    (CODE, 1, "x"),
    (CODE, 2, "y"),
    (COMMENT, "", "k", "v"),
    (SUBJECT, "s", None),
]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "empty":
        data = registry(Builder(), [], [], [])
    else:
        data = registry(
            Builder(),
            [("# hi",), ("# a = b", "a", "b")],
            [("al", "u1"), ("bo", "u2")],
            [
                ("al", "u1", 1700000000123, 19800, EVERY_KIND),
                ("", "", -62135596800000, 0, [(TEXT, "no author, no time")]),
                ("bo", "u2", -1500, 36000 - 65536, [(TEXT, "z")]),
            ],
        )
    for i in range(0, len(data), 16):
        print(" ".join("%02x" % c for c in data[i:i + 16]))


main()
