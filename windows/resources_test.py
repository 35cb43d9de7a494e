#!/usr/bin/env python3
"""Compiles the executable's resource script with windres into a .res file and reads it
back: the icon group 32512 with its six PNG images, the version block 1 and the manifest 1,
all in US English (1033); and checks the bundle's PNG icon files beside icon.ico. Prints one
line per check; exits 1 when one fails.

Usage: resources_test.py --windres WINDRES --rc SCRIPT.rc --out FILE.res --version X.Y.Z
                         --icons ICON_DIR
"""

import argparse
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
US_ENGLISH = 1033
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_id(data, at):
    """A resource type or name: 0xFFFF and a number, or a NUL-terminated UTF-16 text."""
    (first,) = struct.unpack_from("<H", data, at)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def read_res(data):
    """{(type, name, language): bytes} of a .res file."""
    entries = {}
    at = 0
    while at + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, at)
        kind, after = read_id(data, at + 8)
        name, after = read_id(data, after)
        after = (after + 3) & ~3
        _, _, language = struct.unpack_from("<IHH", data, after)
        if size:
            entries[(kind, name, language)] = data[at + header:at + header + size]
        at = (at + header + size + 3) & ~3
    return entries


def version_nodes(data, at=0, end=None):
    """The version block's tree: (key, value bytes, children) per node."""
    end = len(data) if end is None else end
    nodes = []
    while at + 6 <= end:
        length, value_length, text = struct.unpack_from("<HHH", data, at)
        if length == 0:
            break
        key_end = at + 6
        while struct.unpack_from("<H", data, key_end)[0] != 0:
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if text else value_length
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        nodes.append((key, value, version_nodes(data, children_at, at + length)))
        at = (at + length + 3) & ~3
    return nodes


def main():
    parser = argparse.ArgumentParser()
    for name in ("windres", "rc", "out", "version", "icons"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    subprocess.run([args.windres, "-i", args.rc, "-O", "res", "-o", args.out], check=True)
    with open(args.out, "rb") as f:
        res = read_res(f.read())

    failures = 0

    def check(condition, what):
        nonlocal failures
        print(f"{'ok  ' if condition else 'FAIL'} {what}")
        failures += 0 if condition else 1

    # The bundle's icon files: square 32-bit PNG images of the sizes their names give.
    for name, edge in (("32x32.png", 32), ("64x64.png", 64), ("128x128.png", 128),
                       ("128x128@2x.png", 256), ("icon.png", 256)):
        with open(os.path.join(args.icons, name), "rb") as f:
            head = f.read(26)
        check(head.startswith(PNG_SIGNATURE) and struct.unpack_from(">II", head, 16) == (edge, edge)
              and head[24:26] == bytes([8, 6]), f"{name}: RGBA PNG of {edge} x {edge}")

    # The icon group: six 32-bit images of the given edges (256 is written as 0), each an
    # RT_ICON that is a PNG stream of that size.
    group = res.get((RT_GROUP_ICON, 32512, US_ENGLISH))
    check(group is not None, "icon group 32512 (US English)")
    if group is not None:
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        edges = []
        for i in range(count):
            width, height, _, _, planes, bits, size, icon_id = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            edge = width or 256
            edges.append(edge)
            image = res.get((RT_ICON, icon_id, US_ENGLISH), b"")
            png_edges = struct.unpack_from(">II", image, 16) if len(image) >= 24 else (0, 0)
            check(width == height and bits == 32 and planes == 1 and size == len(image)
                  and image.startswith(PNG_SIGNATURE) and png_edges == (edge, edge),
                  f"icon image {edge} px: 32-bit PNG of {edge} x {edge}")
        check(kind == 1 and edges == [16, 32, 48, 64, 128, 256],
              f"icon group images 16, 32, 48, 64, 128, 256 px (got {edges})")

    # The version block: the fixed part's file and product version, then the strings of
    # US English in Unicode.
    block = res.get((RT_VERSION, 1, US_ENGLISH))
    check(block is not None, "version block 1 (US English)")
    if block is not None:
        (root,) = version_nodes(block)
        fixed = struct.unpack("<13I", root[1])
        major, minor, patch = (int(part) for part in args.version.split("."))
        want = ((major << 16) | minor, patch << 16)
        check(fixed[0] == 0xFEEF04BD and fixed[2:4] == want and fixed[4:6] == want,
              f"file and product version {args.version}.0")
        strings = {}
        translations = []
        for key, _, children in root[2]:
            if key == "StringFileInfo":
                for table_key, _, values in children:
                    if table_key == "040904b0":
                        strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in values}
            if key == "VarFileInfo":
                translations = [v for k, v, _ in children if k == "Translation"]
        check(strings == {"CompanyName": "quillanlabs", "FileDescription": "Kav Connect",
                          "FileVersion": args.version, "ProductName": "Kav Connect",
                          "ProductVersion": args.version},
              f"version strings (got {strings})")
        check(translations == [struct.pack("<HH", 0x409, 1200)], "translation US English, Unicode")

    # The manifest: well-formed, the Common Controls 6 dependency and per-monitor DPI
    # awareness (version 2).
    manifest = res.get((RT_MANIFEST, 1, US_ENGLISH))
    check(manifest is not None, "manifest 1 (US English)")
    if manifest is not None:
        root = ET.fromstring(manifest)
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        identities = root.findall(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        check(any(i.get("name") == "Microsoft.Windows.Common-Controls"
                  and i.get("version") == "6.0.0.0" for i in identities),
              "manifest: Common Controls 6.0.0.0")
        awareness = [e.text for e in root.iter(
            "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")]
        check(awareness == ["PerMonitorV2"], "manifest: PerMonitorV2 DPI awareness")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
