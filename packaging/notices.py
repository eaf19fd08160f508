#!/usr/bin/env python3
"""Licence notices of the third-party code in each deliverable, made from the libraries' own
licence texts (Debian's copyright files, the npm packages' licence files), and a check that every
file a build compiled in or linked belongs to a library with an entry here.

  notices.py write <linux|windows|npm> <output file>
  notices.py check <linux|windows> <build folder>

The check reads what went into the shipped binaries from the build itself: the headers of their
objects (ninja's dependency log) and the inputs of their links (the link maps that
cmake/package.cmake asks for). Each file is traced to the Debian package that installed it, or
to the folder it came from.
"""
from __future__ import annotations

import glob
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = "/usr/share/doc"
NODE_MODULES = os.path.join(ROOT, "kestro-proclist", "node_modules")


@dataclass
class Text:
    """A licence text: a whole file, or one stand-alone License paragraph of a Debian
    machine-readable copyright file."""

    path: str
    license: str | None = None

    def read(self) -> str:
        with open(self.path, encoding="utf-8") as f:
            text = f.read()
        if self.license is None:
            return text.rstrip() + "\n"
        for paragraph in re.split(r"\n\s*\n", text):
            lines = paragraph.strip("\n").split("\n")
            if lines[0] == f"License: {self.license}" and len(lines) > 1:
                # Continuation lines are indented by one space; " ." is an empty line.
                body = [line[1:] if line != " ." else "" for line in lines[1:]]
                return "\n".join(body).rstrip() + "\n"
        raise SystemExit(f"{self.path}: no License paragraph for {self.license}")


@dataclass
class Entry:
    name: str
    use: str
    deliverables: set[str]
    texts: list[Text]
    # Debian packages, and folders, whose files count as this library in the check.
    packages: str = r"(?!)"
    paths: str = r"(?!)"
    notice: str = ""


def doc(package: str) -> str:
    return os.path.join(DOC, package, "copyright")


def boost_copyright() -> str:
    found = sorted(glob.glob(os.path.join(DOC, "libboost1.*-dev", "copyright")))
    if not found:
        raise SystemExit("no libboost1.*-dev copyright file: install Boost (scripts/setup)")
    return found[-1]


ALL = {"linux", "windows", "npm"}
BINARIES = {"linux", "windows"}
GPL3 = Text("/usr/share/common-licenses/GPL-3")

ENTRIES = [
    Entry("Boost (Asio, Beast, URL and the libraries they use)",
          "compiled into kestrosandbox", BINARIES,
          [Text(boost_copyright(), "BSL-1.0")], packages=r"libboost.*",
          notice="Copyright: Boost project contributors\nLicense: BSL-1.0"),
    Entry("RapidJSON", "compiled into kestrosandbox", BINARIES,
          [Text(doc("rapidjson-dev"))], packages=r"rapidjson-dev"),
    Entry("CLI11", "compiled into kestrosandbox", BINARIES,
          [Text(doc("libcli11-dev"))], packages=r"libcli11-dev"),
    Entry("nghttp2", "the HTTP/2 library, linked statically into kestrosandbox", BINARIES,
          [Text(doc("libnghttp2-dev"))], packages=r"libnghttp2-.*",
          paths=r".*/third_party/nghttp2/.*|.*/nghttp2/(include|lib)/.*"),
    Entry("OpenSSL (libcrypto)", "linked statically into kestrosandbox on Linux", {"linux"},
          [Text(doc("libssl-dev")), Text("/usr/share/common-licenses/Apache-2.0")],
          packages=r"libssl.*"),
    Entry("Unicode Character Database",
          "the case-mapping and white-space tables compiled into kestrosandbox", BINARIES,
          [Text(doc("unicode-data"))], packages=r"unicode-data"),
    Entry("GCC runtime libraries (libstdc++, libgcc)",
          "linked statically into kestrosandbox; the addon loads the system's libstdc++",
          {"linux"}, [Text(doc("gcc-12-base")), GPL3],
          packages=r"(gcc|g\+\+|cpp|libstdc\+\+|libgcc)(-12)?(-base|-dev)?|libgcc-s1|libstdc\+\+6"),
    Entry("GCC runtime libraries for MinGW-w64 (libstdc++, libgcc)",
          "linked statically into kestrosandbox.exe and kestro_proclist.node on Windows",
          {"windows", "npm"}, [Text(doc("gcc-mingw-w64-base")), GPL3],
          packages=r"(gcc|g\+\+)-mingw-w64.*"),
    Entry("MinGW-w64 runtime (CRT, winpthreads)",
          "linked statically into kestrosandbox.exe and kestro_proclist.node on Windows",
          {"windows", "npm"}, [Text(doc("mingw-w64-common"))], packages=r"mingw-w64-.*"),
    Entry("node-addon-api", "compiled into kestro_proclist.node", ALL,
          [Text(os.path.join(NODE_MODULES, "node-addon-api", "LICENSE.md"))],
          paths=r".*/node_modules/node-addon-api/.*"),
    Entry("node-api-headers", "compiled into and linked with kestro_proclist.node", ALL,
          [Text(os.path.join(NODE_MODULES, "node-api-headers", "LICENSE"))],
          paths=r".*/node_modules/node-api-headers/.*|.*/lib(node_api|js_native_api)_delay\.a"),
]

# The C library and the kernel's headers: the system's own, loaded from it, never shipped.
SYSTEM = r"libc6(-dev)?|linux-libc-dev|libcrypt-dev|libcrypt1"

HEADER = (
    "{product} includes or links the third-party software listed below. Each section gives "
    "what it is used for, then its copyright and licence notice as its authors (and Debian's "
    "packagers) state them. The project's own licence is in LICENSE."
)


def write(deliverable: str, out: str) -> None:
    product = {"linux": "Kestro sandbox for Linux x64", "windows": "Kestro sandbox for Windows x64",
               "npm": "The npm package kestro-proclist"}[deliverable]
    parts = ["THIRD-PARTY NOTICES\n\n" + textwrap.fill(HEADER.format(product=product), 79) + "\n\n"]
    chosen = [e for e in ENTRIES if deliverable in e.deliverables]
    parts.append("\n".join(f"  {i}. {e.name}" for i, e in enumerate(chosen, 1)) + "\n")
    for i, entry in enumerate(chosen, 1):
        parts.append("\n" + "=" * 79 + f"\n{i}. {entry.name}\n   Used: {entry.use}\n" + "=" * 79 + "\n\n")
        if entry.notice:
            parts.append(entry.notice + "\n\n")
        parts.append("\n".join(t.read() for t in entry.texts))
    text = "".join(parts)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out)


def dpkg_owners() -> dict[str, str]:
    owners: dict[str, str] = {}
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        package = os.path.basename(listing)[: -len(".list")].split(":")[0]
        with open(listing, encoding="utf-8", errors="replace") as f:
            for line in f:
                owners.setdefault(line.rstrip("\n"), package)
    return owners


def build_inputs(build: str) -> set[str]:
    """Every header and link input of the shipped binaries, as absolute paths."""
    shipped = ("kestrosandbox_core", "kestrosandbox", "kestro_proclist_scan", "kestro_proclist")
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True,
                          text=True).stdout
    files: set[str] = set()
    take = False
    for line in deps.splitlines():
        if not line.startswith(" "):
            take = any(f"/CMakeFiles/{t}.dir/" in "/" + line for t in shipped)
        elif take and line.strip():
            files.add(os.path.normpath(os.path.join(build, line.strip())))
    for target in ("kestrosandbox", "kestro_proclist"):
        link_map = os.path.join(build, "link-maps", f"{target}.map")
        if not os.path.exists(link_map):
            raise SystemExit(f"{link_map} is missing: build the project first")
        with open(link_map, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("LOAD "):
                    files.add(os.path.normpath(os.path.join(build, line[5:].strip())))
    return files


def check(deliverable: str, build: str) -> int:
    build = os.path.abspath(build)
    owners = dpkg_owners()
    chosen = [e for e in ENTRIES if deliverable in e.deliverables]
    missing: dict[str, str] = {}
    for file in sorted(build_inputs(build)):
        real = os.path.realpath(file)
        if any(re.fullmatch(e.paths, p) for e in chosen for p in (file, real)):
            continue
        candidates = [real, file, re.sub(r"^/usr(?=/lib)", "", real)]
        package = next((owners[c] for c in candidates if c in owners), None)
        if package is None:
            # Ours: the checkout's sources and what the build made from them.
            vendored = re.search(r"/(node_modules|third_party|nghttp2)/", real)
            if real.startswith(ROOT + "/") and not vendored:
                continue
            missing.setdefault(file, "no Debian package installed it")
            continue
        if re.fullmatch(SYSTEM, package):
            continue
        if not any(re.fullmatch(e.packages, package) for e in chosen):
            missing.setdefault(package, file)
    for what, example in missing.items():
        print(f"notices: {what} ({example}) has no entry for {deliverable}", file=sys.stderr)
    return 1 if missing else 0


def main(argv: list[str]) -> int:
    if len(argv) == 4 and argv[1] == "write" and argv[2] in ALL:
        write(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "check" and argv[2] in BINARIES:
        return check(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
