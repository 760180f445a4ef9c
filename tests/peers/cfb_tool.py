#!/usr/bin/python3
"""Compound files through two readers we did not write: python3-olefile and
libgsf's `gsf` tool.

  cfb_tool.py olefile-dump FILE OUTDIR   strict olefile read; checks every
                                         directory tree (order, red-black rules)
  cfb_tool.py gsf-dump FILE OUTDIR       gsf list / gsf cat
  cfb_tool.py gsf-create OUT PATH...     gsf createole (files and folders)

A dump writes OUTDIR/manifest.txt, one line per element, tab-separated:
  bits <root state bits, or - when the reader does not show them>
  S <size> <content file in OUTDIR> <path with / between names>
  D 0 - <path>
Elements come in the reader's own order. Exit status 0, or 2 with the reason
on stderr when the reader refuses the file.
"""
import os
import re
import subprocess
import sys


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(2)


def cfb_key(name):
    # Shorter names first, then unit by unit upper-cased.
    units = name.encode("utf-16-le")
    codes = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
    upper = []
    for c in codes:
        if 0xD800 <= c <= 0xDFFF:
            upper.append(c)
            continue
        u = chr(c).upper()
        upper.append(ord(u) if len(u) == 1 and ord(u) <= 0xFFFF else c)
    return (len(codes), upper)


def check_tree(ole, storage):
    """Walks the sibling tree under `storage` straight from the directory
    entries: names ascending in the format's order, no red node with a red
    child, the same number of black nodes on every path."""
    NOSTREAM = 0xFFFFFFFF
    entries = ole.direntries
    order = []

    def walk(sid, depth):
        if sid == NOSTREAM:
            return 1
        if depth > 64:
            fail("tree too deep under %r" % storage.name)
        e = ole._load_direntry(sid) if entries[sid] is None else entries[sid]
        left = walk(e.sid_left, depth + 1)
        order.append(e)
        right = walk(e.sid_right, depth + 1)
        for side in (e.sid_left, e.sid_right):
            if side != NOSTREAM and e.color == 0 and entries[side].color == 0:
                fail("red node %r has a red child" % e.name)
        if left != right:
            fail("black heights differ under %r" % e.name)
        return left + (1 if e.color == 1 else 0)

    walk(storage.sid_child, 0)
    keys = [cfb_key(e.name) for e in order]
    if keys != sorted(keys) or len(set(map(repr, keys))) != len(keys):
        fail("names out of order under %r: %r" % (storage.name, [e.name for e in order]))
    top = storage.sid_child
    if top != NOSTREAM and entries[top].color != 1:
        fail("tree top %r is red" % entries[top].name)


def olefile_dump(path, outdir):
    import olefile
    try:
        ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    except Exception as e:  # olefile raises several kinds
        fail("olefile refuses the file: %s" % e)
    lines = ["bits\t%d" % ole.root.dwUserFlags]
    counter = [0]

    def visit(storage, prefix):
        check_tree(ole, storage)
        for kid in storage.kids:
            p = prefix + [kid.name]
            if kid.entry_type == olefile.STGTY_STORAGE:
                lines.append("D\t0\t-\t" + "/".join(p))
                visit(kid, p)
            else:
                counter[0] += 1
                name = "s%04d" % counter[0]
                data = ole.openstream(p).read()
                if len(data) != kid.size:
                    fail("stream %r reads %d bytes, size says %d" % (p, len(data), kid.size))
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(data)
                lines.append("S\t%d\t%s\t%s" % (kid.size, name, "/".join(p)))

    visit(ole.root, [])
    ole.close()
    write_manifest(outdir, lines)


LIST_LINE = re.compile(r"^([fd])\s+(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\s+)?(\d+) (.*)$")


def gsf_dump(path, outdir):
    r = subprocess.run(["gsf", "list", path], capture_output=True, timeout=60)
    if r.returncode != 0:
        fail("gsf list refuses the file: %s" % r.stderr.decode(errors="replace"))
    lines = ["bits\t-"]
    streams = []
    for raw in r.stdout.decode("utf-8").splitlines():
        m = LIST_LINE.match(raw)
        if not m:
            continue  # the "FILE:" title line
        kind, size, name = m.group(1), int(m.group(2)), m.group(3)
        if name == "*root*":
            continue
        if kind == "d":
            lines.append("D\t0\t-\t" + name)
            continue
        out = "g%04d" % (len(streams) + 1)
        streams.append((name, size, out))
        lines.append("S\t%d\t%s\t%s" % (size, out, name))
    # One gsf cat for all streams; the listed sizes split its output.
    data = b""
    if streams:
        c = subprocess.run(["gsf", "cat", path] + [s[0] for s in streams], capture_output=True, timeout=60)
        if c.returncode != 0:
            fail("gsf cat fails: %s" % c.stderr.decode(errors="replace"))
        data = c.stdout
    if len(data) != sum(s[1] for s in streams):
        fail("gsf cat gives %d bytes, the listed sizes add up to %d" % (len(data), sum(s[1] for s in streams)))
    pos = 0
    for name, size, out in streams:
        with open(os.path.join(outdir, out), "wb") as f:
            f.write(data[pos:pos + size])
        pos += size
    write_manifest(outdir, lines)


def write_manifest(outdir, lines):
    with open(os.path.join(outdir, "manifest.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def gsf_create(out, paths):
    r = subprocess.run(["gsf", "createole", out] + paths, capture_output=True, timeout=60)
    if r.returncode != 0:
        fail("gsf createole fails: %s" % r.stderr.decode(errors="replace"))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "olefile-dump":
        olefile_dump(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "gsf-dump":
        gsf_dump(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "gsf-create":
        gsf_create(sys.argv[2], sys.argv[3:])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
