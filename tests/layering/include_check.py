#!/usr/bin/python3
"""Holds the layers of src/: every include points down, and only platform/
includes headers from outside the C++ standard library.

usage: include_check.py SRC_DIR
Prints one line per offending include and exits 1 when there is any.
"""
import os
import re
import sys

# Lowest first; layers of one rank may not include each other.
RANKS = [["platform"], ["rtl"], ["util"], ["storage"], ["net"], ["queue"], ["ftp", "http"], ["boundary"], ["ui"]]
RANK = {layer: i for i, group in enumerate(RANKS) for layer in group}

# The headers of the C++ standard library (C++20), the C ones in their <c...> form.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread
tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant
vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())

# Outside libraries a layer may use besides the standard library (ARCHITECTURE.md).
OTHERS = {
    "net": re.compile(r"openssl/"),
    "ui": re.compile(r"Q[A-Za-z]*(/|$)"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(src):
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            layer = rel.split(os.sep)[0]
            if layer not in RANK:
                problems.append(f"{rel}: not in a layer folder")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, header = m.groups()
                    where = f"{rel}:{number}: #include {kind}{header}{'>' if kind == '<' else chr(34)}"
                    target = header.split("/")[0]
                    if kind == '"' and target in RANK:
                        if RANK[target] > RANK[layer]:
                            problems.append(f"{where}: {layer} may not include {target}, a layer above it")
                        elif RANK[target] == RANK[layer] and target != layer:
                            problems.append(f"{where}: {layer} may not include {target}, a layer beside it")
                    elif kind == '"':
                        # Beside the including file: its own layer.
                        if not os.path.exists(os.path.join(folder, header)):
                            problems.append(f"{where}: names no layer and no file beside it")
                    elif layer != "platform" and header not in STANDARD and not (
                            layer in OTHERS and OTHERS[layer].match(header)):
                        problems.append(f"{where}: only platform/ includes system headers")
    return problems


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    print(f"{len(problems)} include(s) out of place" if problems else "includes point down")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
