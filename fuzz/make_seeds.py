#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere; the seeds are small, hand-made inputs that reach the main
paths of each parser (the fuzzer finds the rest). The key seeds of fuzz_pub_key
are made with the openssl command line tool.
"""
import os
import struct
import subprocess
import tempfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def words(*items):
    return b"\0".join(i.encode() if isinstance(i, str) else i for i in items)


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def package(count=11, entries=None, data=b"", head_text=None, compat=b"NVR-BOARD$OTHER$", table_count=None):
    """A package: head text, compatible list, signature block, table, data."""
    if entries is None:
        entries = []
        offset = 4096
        for i in range(count):
            length = 16 if i in (0, 2, 3, 4, 8, 10) else 0
            entries.append((("comp%d.bin" % i).encode(), length, offset if length else 0, 0x40000 * i))
            offset += length
        data = bytes((i * 7) & 0xFF for i in range(offset - 4096))
    if head_text is None:
        head_text = b"TKSLV300R006B13$aux$B3229P31$%d$keytext$$" % crc32_mpeg(data)
    head = head_text.ljust(256, b"\0")[:256] + compat.ljust(1280, b"\0")[:1280] + b"\0" * 512
    table = struct.pack("<I", count if table_count is None else table_count)
    for name, length, offset, flash in entries:
        table += name.ljust(128, b"\0") + struct.pack("<IIII", length, offset, flash, 0)
    body = (head + table).ljust(4096, b"\0")
    return body + data


def package_table():
    t = "fuzz_package_table"
    put(t, "full", package())
    put(t, "encrypted", package(head_text=b"TKSLV300R006B13$aux$B3229P31$1234$keytext$ECI$"))
    put(t, "encrypted-no-final", package(head_text=b"TKSLV300R006B13$aux$B3229P31$1234$keytext$ECI"))
    put(t, "count-zero", package(table_count=0))
    put(t, "count-huge", package()[:2048] + struct.pack("<I", 0x00FFFFFF) + b"\0" * 64)
    put(t, "cut-in-table", package()[:2052 + 144 * 3 + 50])
    put(t, "cut-in-head", package()[:1000])
    put(t, "one-dollar", package(head_text=b"only$one"))


def package_head():
    t = "fuzz_package_head"
    version = b"PUB:B3229P30\nINN:TKSLV300R006B13\nBUILD:2024-12-31 23:59:58\n"
    head = package()[:1536]
    put(t, "newer", head + b"\0" + b"NVR-BOARD\0" + version)
    put(t, "forced-check", head + b"\3" + b"NVR-BOARD\0" + version)
    put(t, "all-types", head + b"\4" + b"NVR-BOARD\0" + version)
    put(t, "incompatible", head + b"\0" + b"ELSEWHERE\0" + version)
    put(t, "refused-pair", package(head_text=b"TKSLV300R003B03$a$B3229P31$1$k$$")[:1536] + b"\0NVR-BOARD\0" + version)
    long_field = b"$".join([b"I" * 200, b"A" * 60, b"P" * 200, b"9" * 30, b"K" * 200, b"E" * 40])
    put(t, "long-fields", package(head_text=long_field)[:1536] + b"\0NVR-BOARD\0" + version)
    put(t, "many-boards", package(compat=b"$".join(b"B%02d" % i for i in range(80)))[:1536] + b"\0B70\0" + version)


def version_compare():
    t = "fuzz_version_compare"
    pairs = [("B3229P31", "B3229P30"), ("B3229P30L70", "B3229P31"), ("B3229C12345", "B3229P01L02C34567"),
             ("B32001P05", "B32001P06"), ("B3229T", "B3229P99"), ("X3229", "B3229"), ("C3299P99", "B3229Q01"),
             ("B3229P31L01", "B3229P30L70")]
    for i, (a, b) in enumerate(pairs):
        put(t, "pair%d" % i, words(a, b))


def version_file():
    t = "fuzz_version_file"
    put(t, "full", "PUB:B3229P31\nNEW:B3229P40\nINN:TKSLV300R003B03\nBUILD:2024-12-31 23:59:58\nOTHER:x\n")
    put(t, "spaces", "PUB:  first second\nPUB:\tB1111 x\nPUB:\nNEW:  N1  N2\nBUILD:2019-3-7\nINN:\n")
    put(t, "long-line", "PUB:" + "A" * 300 + "\nINN:" + "B" * 130 + "\nBUILD:" + "9" * 40 + " " + "1" * 40 + "\n")
    put(t, "no-newline", "INN:RKSLV300R001B11\nPUB:B3229")


def update_request():
    t = "fuzz_update_request"
    seeds = [
        ("-local", "/mnt/usb", "all"),
        ("-tftp", "192.168.1.10", "program", "-f", "-w"),
        ("-ftp", "10.0.0.1", "all", "-u", "admin", "-p", "se'cr;et $(id)", "-path", "/fw dir"),
        ("-mycloud", "http://127.0.0.1:8080/Program.bin", "all", "-r"),
        ("-local", "/mnt/usb", "all", "-fix", "extra", "0", "1", "-loop"),
        ("-v", "all"),
        ("-i",),
        ("-h",),
        ("-check", "-local", "/tmp", "uImage", "u-boot", "config", "activex", "slaveuboot", "tvconfig"),
        ("-web", "x", "y"),
        ("-fix", "a"),
        ("-ftp", "1.2.3.4", "-password"),
        ("-local", "/a/" + "d" * 600, "all", "-P", "/b"),
    ]
    for i, seed in enumerate(seeds):
        put(t, "words%d" % i, words(*seed))


def ipv4():
    t = "fuzz_ipv4"
    for i, text in enumerate(["192.168.1.10", "192.168.1", "192..1.10", "1234.1.1.1", "192.168.1.x",
                              "999.999.999.999", "1.2.3.4.", ".1.2.3"]):
        put(t, "addr%d" % i, text)


def language_settings():
    t = "fuzz_language_settings"

    def devcap(custom, current):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n  <System>\n' + custom + current +
                "  </System>\n</DevCap>\n")

    put(t, "en", devcap('<ACustomCfg SupportLanguage="3"/>\n', "<CurLanguage>1</CurLanguage>\n"))
    put(t, "word1", devcap('<ACustomCfg SupportLanguage="0,256"/>\n', "<CurLanguage>40</CurLanguage>\n"))
    put(t, "none", devcap('<ACustomCfg SupportLanguage="0,0,0,0,7,8"/>\n', "<CurLanguage>255</CurLanguage>\n"))
    put(t, "missing", devcap("", ""))
    put(t, "nested", "<a><b><c><CurLanguage>\n  5\n</CurLanguage></c></b><ACustomCfg SupportLanguage=\"32\"/></a>")
    put(t, "big", devcap('<ACustomCfg SupportLanguage="4294967295,4294967295,99999999999,-1"/>\n',
                         "<CurLanguage>257</CurLanguage>\n"))


def aes_decrypt_options():
    t = "fuzz_aes_decrypt_options"
    put(t, "full", words("-f", "/tmp/Program.bin", "-s", "4096", "-L", "1000", "-S", "0", "-K",
                         "/var/tmp/update_keyfac", "-p", "64"))
    put(t, "odd", words("-f", "-K", "-K", "x", "-s", "99999999999999999999", "-L", "-S"))
    put(t, "long", words("-f", "/" + "p" * 300, "-K", "k"))
    put(t, "unknown", words("-x", "-f", "a", "b", "-S", "4294967296", "-p", "1"))


def aes_decrypt_range():
    t = "fuzz_aes_decrypt_range"
    # FuzzedDataProvider takes the numbers from the end of the input: the seeds are
    # plain bytes of a few sizes; the fuzzer shapes them.
    for size in (0, 16, 200, 1500):
        put(t, "bytes%d" % size, bytes((i * 31 + 7) & 0xFF for i in range(size)))


def flashcp_options():
    t = "fuzz_flashcp_options"
    put(t, "full", words("-g", "4096", "-l", "0x1000", "-o", "0", "/tmp/Program.bin", "/dev/mtd5"))
    put(t, "help", words("-h"))
    put(t, "missing", words("-g"))
    put(t, "operands", words("a", "-l", "010", "b", "c", "--", "-o"))
    put(t, "clustered", words("-g1", "-l2", "-o3", "f", "d"))


def flashcp_copy():
    t = "fuzz_flashcp_copy"
    for size in (0, 100, 5000, 20000):
        put(t, "bytes%d" % size, bytes((i * 13 + 1) & 0xFF for i in range(size)))


def pub_key():
    t = "fuzz_pub_key"
    digest = bytes(range(32))
    with tempfile.TemporaryDirectory() as tmp:
        for bits in (1024, 2048, 4096):
            key = os.path.join(tmp, "k%d.pem" % bits)
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                            "-out", key], check=True, capture_output=True)
            text = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                                  capture_output=True, text=True).stdout
            modulus = text.strip().split("=", 1)[1]
            message = os.path.join(tmp, "m")
            with open(message, "wb") as f:
                f.write(digest)
            signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-in", message,
                                        "-pkeyopt", "rsa_padding_mode:pkcs1"], check=True,
                                       capture_output=True).stdout
            block = signature.ljust(512, b"\0")
            put(t, "valid%d" % bits, block + ("%s\n10001\n" % modulus).encode())
            put(t, "labelled%d" % bits, block + ("N = %s\r\nE = 010001\r\n" % modulus).encode())
            put(t, "one-line%d" % bits, block + ("%s\n" % modulus).encode())
            bad = bytearray(block)
            bad[5] ^= 1
            put(t, "bad-signature%d" % bits, bytes(bad) + ("%s\n10001\n" % modulus).encode())
    put(t, "small", b"\0" * 511 + b"\x02" + b"0B\n3\n")


for make in (package_table, package_head, version_compare, version_file, update_request, ipv4, language_settings,
             aes_decrypt_options, aes_decrypt_range, flashcp_options, flashcp_copy, pub_key):
    make()
