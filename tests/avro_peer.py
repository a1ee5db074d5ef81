"""Apache Avro for Python as a peer of the "avro" codec.

  avro_peer.py dump SCHEMA DATUM   decodes DATUM with the schema text in SCHEMA
                                   and prints one line per preamble comment,
                                   author, post and message item
  avro_peer.py write SCHEMA OUT    writes a registry datum the way standard
                                   writers lay arrays out (positive block
                                   counts, no byte sizes), in several blocks

The library's writer picks the first union member that a record value fits,
and the empty line-separator record fits every record, so element records are
written here by hand with the encoder's primitives.
"""
import io
import sys

import avro.io
import avro.schema

# Message item kinds by the fields of the decoded record.
KINDS = {
    (): "linesep",
    ("comment", "key", "value"): "comment",
    ("name", "domain", "target"): "mention",
    ("name", "target"): "bangmention",
    ("tag", "target"): "hashtag",
    ("subject", "tag", "target"): "subject",
    ("linkType", "text", "target", "title"): "link",
    ("code", "codetype"): "code",
}


def item(value):
    if value is None:
        return "null"
    if isinstance(value, str):
        return "string{" + value + "}"
    kind = KINDS[tuple(value.keys())]
    return kind + "{" + "|".join(str(v) for v in value.values()) + "}"


def dump(schema_path, datum_path):
    schema = avro.schema.parse(open(schema_path, encoding="utf-8").read())
    data = open(datum_path, "rb").read()
    reg = avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(io.BytesIO(data)))
    out = []
    for c in reg["preamble"]:
        out.append("preamble " + "|".join([c["comment"], c["key"], c["value"]]))
    for t in reg["twters"]:
        out.append("twter " + t["nick"] + "|" + t["uri"])
    for t in reg["twts"]:
        out.append("twt %s|%s|%d|%s|%d" % (t["nick"], t["uri"], t["created"], t["createdZone"], t["createdOffset"]))
        for m in t["msg"]:
            out.append("  " + item(m))
    sys.stdout.buffer.write("".join(line + "\n" for line in out).encode("utf-8"))


class Hand:
    """Writes values with the encoder's primitives."""

    def __init__(self, enc):
        self.enc = enc

    def strings(self, *texts):
        for t in texts:
            self.enc.write_utf8(t)

    def item(self, branch, write_fields=None):
        self.enc.write_long(branch)
        if write_fields:
            write_fields()


def write(schema_path, out_path):
    schema = avro.schema.parse(open(schema_path, encoding="utf-8").read())
    twt_schema = schema.fields_dict["twts"].type.items
    buf = io.BytesIO()
    enc = avro.io.BinaryEncoder(buf)
    h = Hand(enc)

    # twts: a block of one post written by the library (text items only),
    # then a block of two posts written by hand.
    enc.write_long(1)
    avro.io.DatumWriter(twt_schema).write(
        {
            "nick": "alice",
            "uri": "https://alice.example/twtxt.txt",
            "created": 1714548600250,
            "createdZone": "",
            "createdOffset": 7200,
            "msg": ["Hello ", "World", None],
        },
        enc,
    )
    enc.write_long(2)

    def post_head(nick, uri, created, offset):
        h.strings(nick, uri)
        enc.write_long(created)
        enc.write_utf8("")
        enc.write_int(offset)

    post_head("bob", "https://bob.example/tw.txt", 1605280402000, 0)
    # The message in three blocks of 2, 3 and 6 items.
    enc.write_long(2)
    h.item(7, lambda: h.strings("", "topic", ""))  # a tag subject
    h.item(1, lambda: enc.write_utf8(" hi "))
    enc.write_long(3)
    h.item(4, lambda: h.strings("alice", "stale.example", "https://alice.example/twtxt.txt"))
    h.item(1, lambda: enc.write_utf8(" "))
    h.item(5, lambda: h.strings("carol", ""))
    enc.write_long(6)
    h.item(2)  # a line separator
    h.item(6, lambda: h.strings("tag", ""))
    h.item(1, lambda: enc.write_utf8(" "))

    def link():
        enc.write_int(2)
        h.strings("cat", "https://img.example/cat.png", '"Cat"')

    h.item(8, link)
    h.item(1, lambda: enc.write_utf8(" "))

    def code():
        enc.write_utf8("x := 1")
        enc.write_int(1)

    h.item(9, code)
    enc.write_long(0)

    post_head("bob", "https://bob.example/tw.txt", 1605280403000, -19800)
    enc.write_long(3)
    h.item(3, lambda: h.strings("", "lang", "en"))
    h.item(1, lambda: enc.write_utf8("with an attribute for "))
    h.item(4, lambda: h.strings("bob", "example.com", ""))  # the domain in its own field
    enc.write_long(0)
    enc.write_long(0)

    # twters: two blocks of one.
    for nick, uri in (("alice", "https://alice.example/twtxt.txt"), ("bob", "https://bob.example/tw.txt")):
        enc.write_long(1)
        h.strings(nick, uri)
    enc.write_long(0)

    # preamble: one block of two comments.
    enc.write_long(2)
    h.strings("# a registry", "", "")
    h.strings("# nick = reg", "nick", "reg")
    enc.write_long(0)

    open(out_path, "wb").write(buf.getvalue())


if __name__ == "__main__":
    {"dump": dump, "write": write}[sys.argv[1]](sys.argv[2], sys.argv[3])
