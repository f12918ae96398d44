#!/usr/bin/python3
"""Builds firmware packages with a small builder of its own and compares them,
byte for byte, with what pkgtool builds from the same inputs; then checks pkgtool's
signature against one made with the openssl command, and its inspect output.

usage: independent_builder.py PKGTOOL PACKAGE_CONSTANTS_HEADER
"""

import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HEAD_TEXT, COMPAT, DIGSIG, COUNT, TABLE, DATA = 0, 256, 1536, 2048, 2052, 4096
PIECE = 262144


def crc32_mpeg(data, value=0xFFFFFFFF):
    table = crc32_mpeg.table
    for b in data:
        value = table[((value >> 24) ^ b) & 0xFF] ^ ((value << 8) & 0xFFFFFFFF)
    return value


def _mpeg_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
            c &= 0xFFFFFFFF
        table.append(c)
    return table


crc32_mpeg.table = _mpeg_table()


def fold_constants(header):
    text = open(header).read()
    start = int(re.search(r"kDigSigFoldStart\s*=\s*(0x[0-9A-Fa-f]+|\d+)", text).group(1), 0)
    addend = int(re.search(r"kDigSigFoldAddend\s*=\s*(0x[0-9A-Fa-f]+|\d+)", text).group(1), 0)
    return start, addend


def digest(package, start, addend):
    data = bytearray(package)
    data[DIGSIG:DIGSIG + 512] = bytes(512)
    result = [start] * 32
    for offset in range(0, len(data), PIECE):
        h = hashlib.sha256(data[offset:offset + PIECE]).digest()
        result = [r ^ ((x + addend) & 0xFF) for r, x in zip(result, h)]
    return bytes(result)


def format2_message(package):
    """M: "PKGSIG-2", the length as u64 little endian, each piece's SHA-256 in order."""
    data = bytearray(package)
    data[DIGSIG:DIGSIG + 512] = bytes(512)
    pieces = b"".join(hashlib.sha256(data[offset:offset + PIECE]).digest() for offset in range(0, len(data), PIECE))
    return b"PKGSIG-2" + struct.pack("<Q", len(data)) + pieces


def build(fields, boards, components, count):
    """components: {index: (name, bytes, flash_offset)}"""
    table = bytearray(144 * count)
    blobs = []
    position = DATA
    for index in sorted(components):
        name, blob, flash = components[index]
        entry = name.encode().ljust(128, b"\0")
        if blob:
            entry += struct.pack("<IIII", len(blob), position, flash, 0)
            blobs.append((position, blob))
            position = (position + len(blob) + 16 + 4095) // 4096 * 4096
        else:
            entry += struct.pack("<IIII", 0, 0, flash, 0)
        table[144 * index:144 * index + 144] = entry
    end = max([DATA] + [p + len(b) for p, b in blobs])
    package = bytearray(end)
    package[COUNT:COUNT + 4] = struct.pack("<I", count)
    package[TABLE:TABLE + len(table)] = table
    for p, b in blobs:
        package[p:p + len(b)] = b
    crc = crc32_mpeg(package[DATA:])
    inner, aux, pub, key, marker = fields
    text = "$".join([inner, aux, pub, str(crc), key, marker]) + "$"
    package[HEAD_TEXT:HEAD_TEXT + len(text)] = text.encode()
    compat = "$".join(boards).encode()
    package[COMPAT:COMPAT + len(compat)] = compat
    return package


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def main():
    pkgtool, header = sys.argv[1], sys.argv[2]
    start, addend = fold_constants(header)
    work = tempfile.mkdtemp(prefix="pkgtool_independent.")
    failures = []
    try:
        rng = random.Random(20240305)
        files = {}
        for name, size in [("u-boot.bin", 40000), ("config.img", 4080), ("uImage", 4081), ("program.img", 600000),
                           ("busybox", 9000), ("custom.zip", 1), ("extra.bin", 777)]:
            data = bytes(rng.getrandbits(8) for _ in range(size))
            files[name] = data
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        fields = ("TKSLV300R006B13", "aux text", "V2.1.0.5 build 2024", "key material", "")
        boards = ["NVR-A1", "NVR-B2", "DS-1234567890123456"]
        p = lambda name: os.path.join(work, name)
        mine = build(fields, boards, {
            0: ("u-boot.bin", files["u-boot.bin"], 0x140000),
            1: ("extra", files["extra.bin"], 0),
            2: ("config.img", files["config.img"], 0),
            3: ("uImage", files["uImage"], 0x16C0000),
            4: ("program.img", files["program.img"], 0),
            8: ("update", files["busybox"], 0),
            10: ("custom.zip", files["custom.zip"], 0),
        }, 12)
        out = p("Program.bin")
        run([pkgtool, "build", "-o", out, "--inner-version", fields[0], "--aux-text", fields[1],
             "--pub-version", fields[2], "--key-text", fields[3]] + sum([["--board", b] for b in boards], []) +
            ["--boot-loader", p("u-boot.bin"), "--config", p("config.img"), "--kernel", p("uImage"),
             "--program", p("program.img"), "--update-tool", p("busybox"), "--custom", p("custom.zip"),
             "--entry", "1=" + p("extra.bin"), "--name", "1=extra", "--name", "8=update",
             "--flash-offset", "0=0x140000", "--flash-offset", "3=23855104", "--count", "12"])
        theirs = open(out, "rb").read()
        if theirs != bytes(mine):
            diff = next(i for i in range(min(len(theirs), len(mine))) if theirs[i] != mine[i]) \
                if len(theirs) == len(mine) else "sizes %d and %d" % (len(theirs), len(mine))
            failures.append("unsigned package differs (first at %s)" % diff)

        # Signed, format 2: M of the package signed with "openssl dgst -sha256 -sign";
        # RSA PKCS #1 v1.5 signatures are deterministic, so pkgtool's must be the same.
        key = p("key.pem")
        run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key])
        unsigned = bytes(mine)
        with open(p("message"), "wb") as f:
            f.write(format2_message(mine))
        run(["openssl", "dgst", "-sha256", "-sign", key, "-out", p("sig2"), p("message")])
        mine[DIGSIG:DIGSIG + 512] = open(p("sig2"), "rb").read().ljust(512, b"\0")
        run([pkgtool, "sign", "--key", key, out])
        if open(out, "rb").read() != bytes(mine):
            failures.append("format-2 signed package differs")
        signed_format2 = bytes(mine)

        # The old fold on request: the digest and a PKCS #1 v1.5 type-1 signature of it
        # made with the openssl command, and a warning.
        fold_out = p("fold.bin")
        with open(fold_out, "wb") as f:
            f.write(unsigned)
        with open(p("digest"), "wb") as f:
            f.write(digest(unsigned, start, addend))
        run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1",
             "-in", p("digest"), "-out", p("sig")])
        fold = bytearray(unsigned)
        fold[DIGSIG:DIGSIG + 512] = open(p("sig"), "rb").read().ljust(512, b"\0")
        signed = run([pkgtool, "sign", "--format", "fold", "--key", key, fold_out], text=True)
        if open(fold_out, "rb").read() != bytes(fold):
            failures.append("fold signed package differs")
        if "can be forged" not in signed.stderr:
            failures.append("no warning when signing the fold: %r" % signed.stderr)
        if open(out, "rb").read() != signed_format2:
            failures.append("the format-2 package changed")

        # The board's key text: the modulus and exponent of the openssl key.
        modulus = run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], text=True).stdout.strip().split("=")[1]
        pub = run([pkgtool, "pubkey", "--key", key], text=True).stdout
        if pub != "N = %s\nE = 010001\n" % modulus:
            failures.append("pubkey text differs: %r" % pub[:60])

        # inspect --json reads back what went in; verify accepts the package.
        report = json.loads(run([pkgtool, "inspect", "--json", "--key", key, out], text=True).stdout)
        if report["head"]["inner_version"] != fields[0] or report["head"]["pub_version"] != fields[2]:
            failures.append("inspect head fields differ")
        if report["boards"] != boards:
            failures.append("inspect boards differ: %r" % report["boards"])
        entries = report["table"]["entries"]
        if [e["index"] for e in entries if e["present"]] != [0, 1, 2, 3, 4, 8, 10]:
            failures.append("inspect present entries differ")
        if entries[3]["flash_offset"] != 0x16C0000 or entries[8]["name"] != "update":
            failures.append("inspect entry fields differ")
        if entries[8]["role"] != "update tool" or entries[10]["role"] != "customisation":
            failures.append("inspect roles differ")
        if not report["crc"]["ok"] or report["signature"]["status"] != "valid" or \
                report["signature"]["format"] != "2" or not report["signature"]["board_accepts"]:
            failures.append("inspect status: crc %r, signature %r" % (report["crc"], report["signature"]))
        fold_report = json.loads(run([pkgtool, "inspect", "--json", "--key", key, fold_out], text=True).stdout)
        if fold_report["signature"]["status"] != "valid" or fold_report["signature"]["format"] != "fold":
            failures.append("inspect of the fold: %r" % fold_report["signature"])
        # verify checks both formats and says which.
        for path, name in ((out, "format 2"), (fold_out, "format fold")):
            verify = subprocess.run([pkgtool, "verify", "--key", key, path], capture_output=True, text=True)
            if verify.returncode != 0 or "signature: valid, %s" % name not in verify.stdout:
                failures.append("verify of %s: %d %s" % (name, verify.returncode, verify.stdout))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("pkgtool output equals the independent builder's, unsigned and signed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
