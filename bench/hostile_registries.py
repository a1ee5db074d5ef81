#!/usr/bin/env python3
"""Writes random hostile registries for comparing two builds of the reader.

    bench/hostile_registries.py OUTDIR [COUNT] [SEED]

Each file mixes well-formed registry lines with the characters every
scanner stops at, broken timestamps, raw columns that hold anything, comment
lines, white space of every kind, invalid and truncated UTF-8, NUL bytes and
lines without an end. Run both builds over the files and compare what they
write: any difference is a change of behaviour.
"""
import os
import random
import sys

SPECIAL = list(" @#!:`<>()[]\t'\"=+-.TZ\\/_~*$%&;,?^{|}")
WORDS = ["hello", "a", "x.y", "foo-bar", "a_b", "example.com", "https", "http", "gemini", "://", "//",
         "bob", "alice", "2020", "12", "99", "T", "Z", "twtxt.txt", "www", "..", "--", "__", "é", "ß",
         "日本", "🙂", "\u00a0", "\u2028", "\u3000", "\u2003", "\u202f", "\u0085", "\r", "\x0b", "\x0c",
         "```", "``", "`", "(#abc)", "(re: x)", "@<bob https://b.example/t.txt>", "#<tag https://t.example>",
         "[a](https://l.example \"t\")", "![m](https://i.example/p.png)", "<https://p.example>",
         "https://n.example/x?y=1#z", "@bob@b.example", "!<x https://y.example>", "[k=v]", "[k]",
         "\\[", "\\", "#tag", "@bob", "!bang"]
RAW = [b"\xff", b"\xc3", b"\xe0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf0\x9f", b"\x00",
       b"\xc0\xaf", b"\x80", b"\xe2\x80"]
NICKS = ["bob", "alice", "", "b ob", "#x", "日本", "x\xff"]
URLS = ["https://b.example/twtxt.txt", "https://a.example/t.txt", "", "not a url", "https://b.example/twtxt.txt "]


def stamp(rng):
    if rng.random() < 0.85:
        s = "%04d-%02d-%02dT%02d:%02d" % (rng.randint(0, 9999), rng.randint(0, 13), rng.randint(0, 32),
                                          rng.randint(0, 25), rng.randint(0, 61))
        if rng.random() < 0.7:
            s += ":%02d" % rng.randint(0, 61)
        if rng.random() < 0.3:
            s += "." + str(rng.randint(0, 10**rng.randint(1, 10)))
        s += rng.choice(["Z", "Z", "+01:00", "-0530", "+14", "+2500", "", "-", "+1:0", "z"])
        return s.encode()
    return rng.choice([b"2020-1-1T1:1Z", b"20201-01-01T00:00Z", b"2020-01-01", b"2020", b"x", b"",
                       b"99999999999999999999-01-01T00:00Z", b"2020-01-01T00:00:00.1234567890Z"])


def message(rng):
    parts = []
    for _ in range(rng.randint(0, 30)):
        r = rng.random()
        if r < 0.35:
            parts.append(rng.choice(WORDS).encode())
        elif r < 0.6:
            parts.append(rng.choice(SPECIAL).encode())
        elif r < 0.8:
            parts.append(b" " * rng.randint(1, 3))
        elif r < 0.9:
            parts.append(rng.choice(RAW))
        else:
            n = rng.randint(1, 200) if rng.random() < 0.9 else rng.randint(1000, 9000)
            parts.append("".join(rng.choice("abcxyz019 .-_") for _ in range(n)).encode())
    return b"".join(parts)


def line(rng):
    r = rng.random()
    if r < 0.07:
        return b"#" + message(rng)
    if r < 0.1:
        return message(rng)
    nick = rng.choice(NICKS).encode("utf-8", "surrogateescape")
    url = rng.choice(URLS).encode()
    cols = [nick, url, stamp(rng), message(rng)]
    if rng.random() < 0.05:
        del cols[rng.randrange(len(cols))]
    return b"\t".join(cols)


def registry(rng):
    lines = [line(rng) for _ in range(rng.randint(0, 40))]
    text = b"\n".join(lines)
    if rng.random() < 0.7:
        text += b"\n"
    return text


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        with open(os.path.join(out, "hostile-%04d.txt" % i), "wb") as f:
            f.write(registry(rng))


if __name__ == "__main__":
    main()
