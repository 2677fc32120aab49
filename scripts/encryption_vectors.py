#!/usr/bin/env python3
"""Computes the pinned vectors of the table encryption tests.

An implementation of the Blowfish/RC4 chain and of the encrypted block and
key check formats, written from the format description alone (it shares no
code with the engine; the Blowfish tables come from the digits of pi as
computed by gen_pi_tables.py). tests/storage/test_encryption.cpp pins what
this script prints.

Byte orders of the chain: a block is two little-endian words, the first the
left half; F(x) indexes S-box 0 by the lowest byte of x; key words are
little-endian; key bytes are taken modulo the key length.

Usage: scripts/encryption_vectors.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_pi_tables import pi_fraction_words  # noqa: E402

M = 0xFFFFFFFF
WORDS = pi_fraction_words()
P0, S0 = WORDS[:18], [WORDS[18 + 256 * b:18 + 256 * (b + 1)] for b in range(4)]


def le(b, o=0):
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | b[o + 3] << 24


def put(w):
    return bytes([w & 255, w >> 8 & 255, w >> 16 & 255, w >> 24 & 255])


class Blowfish:
    def __init__(self, key: bytes):
        if not key:
            key = b" "
        self.P = list(P0)
        self.S = [list(s) for s in S0]
        for i in range(18):
            w = 0
            for n in range(4):
                w |= key[(4 * i + n) % len(key)] << (8 * n)
            self.P[i] ^= w
        l = r = 0
        for i in range(0, 18, 2):
            l, r = self.enc(l, r)
            self.P[i], self.P[i + 1] = l, r
        for b in range(4):
            for i in range(0, 256, 2):
                l, r = self.enc(l, r)
                self.S[b][i], self.S[b][i + 1] = l, r

    def f(self, x):
        S = self.S
        return (((S[0][x & 255] + S[1][x >> 8 & 255]) & M) ^ S[2][x >> 16 & 255]) + S[3][x >> 24] & M

    def enc(self, l, r):
        l ^= self.P[0]
        for k in range(1, 17, 2):
            r ^= self.f(l) ^ self.P[k]
            l ^= self.f(r) ^ self.P[k + 1]
        r ^= self.P[17]
        return r, l

    def dec(self, l, r):
        l ^= self.P[17]
        for k in range(16, 0, -2):
            r ^= self.f(l) ^ self.P[k]
            l ^= self.f(r) ^ self.P[k - 1]
        r ^= self.P[0]
        return r, l


class RC4:
    def __init__(self, key: bytes):
        self.template = list(range(256))
        if key:
            k = [key[n % len(key)] for n in range(256)]
            self.template = self.schedule(list(range(256)), k)
        self.state = list(self.template)
        self.i = self.j = 0

    @staticmethod
    def schedule(st, k):
        j = 0
        for n in range(256):
            j = (j + st[n] + k[n]) & 255
            st[n], st[j] = st[j], st[n]
        return st

    def rekey(self, k):
        self.state = self.schedule(list(self.template), list(k))
        self.i = self.j = 0

    def word(self):
        w = 0
        st = self.state
        for n in range(4):
            self.i = (self.i + 1) & 255
            self.j = (self.j + st[self.i]) & 255
            st[self.i], st[self.j] = st[self.j], st[self.i]
            w |= st[(st[self.i] + st[self.j]) & 255] << (8 * n)
        return w


class Chain:
    def __init__(self, key: bytes):
        self.bf = Blowfish(key)
        self.rc4 = RC4(key)

    def start(self, i0, i1):
        self.c = (i0, i1)
        k = b""
        for n in range(32):
            x0, x1 = self.bf.enc(i0, n)
            k += put(x0) + put(i1 ^ x1)
        self.rc4.rekey(k)
        self.cs = [0, 0]
        self.kept1 = self.rc4.word()
        self.rc4.word()

    def encrypt(self, data: bytes) -> bytes:
        out = b""
        for o in range(0, len(data), 8):
            p0, p1 = le(data, o), le(data, o + 4)
            x0, x1 = self.bf.enc(p0 ^ self.c[0], p1 ^ self.c[1])
            x0 ^= self.rc4.word()
            x1 ^= self.rc4.word()
            out += put(x0) + put(x1)
            self.c = (x0, x1)
            self.cs[0] ^= p0
            self.cs[1] ^= p1
        return out

    def checksum(self) -> bytes:
        s0 = self.cs[0] ^ self.rc4.word()
        s1 = self.cs[1] ^ self.rc4.word()
        s0, s1 = self.bf.enc(s0, s1)
        return put(s0 ^ self.kept1) + put(s1 ^ self.kept1)


USER_DEFAULT = bytes.fromhex(
    "263767CA3F2248E959ECF1C4A6E9B1A8" "4F4636702359A8E5E350F92CB7C05F6E"
    "A36CBF382B5A33306CBAE17B7324CA38" "402BED33E6DB24535CCD7B683CF2C3CD")
SERVER_DEFAULT = bytes.fromhex(
    "D33FC37242B855EFA33AE775A9F2A727" "D93440E1DE7B57BCC942D464A27965BF"
    "E566D4A423BCB02B63F655F3DB303AB2" "E83B6B75E441C74026EADE62B3E3DF6E")


def random_call(n):
    """The tests' fixed random source: call n answers these 8 bytes."""
    return bytes(((n * 8 + k) * 37 + 5) & 255 for k in range(8))


def key_check_area(phrase: bytes, default: bytes, calls):
    """A new key check area: salt (2 calls), derived key (2), chain start (1)."""
    salt = next(calls) + next(calls)
    derived = next(calls) + next(calls)
    start = next(calls)
    c = Chain(salt + (phrase if phrase else default))
    c.start(le(start), le(start, 4))
    wrapped = c.encrypt(derived)
    return salt + start + wrapped + c.checksum(), derived


def encrypt_block(derived: bytes, block: bytes, start: bytes) -> bytes:
    n = len(block) - 16
    c = Chain(derived)
    c.start(le(start), le(start, 4))
    body = c.encrypt(block[:n])
    return body + start + c.checksum()


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_block(size: int, number: int) -> bytes:
    """"TEST", block number, sequence 0x0102030405060708, then a pattern; the
    last 16 bytes (the engine's) are zero."""
    head = b"TEST" + put(number) + bytes(range(8, 0, -1))
    body = bytes((k * 7 + 3) & 255 for k in range(16, size - 16))
    return head + body + bytes(16)


def main():
    assert len(USER_DEFAULT) == 64 and len(SERVER_DEFAULT) == 64
    # Self-check against the cipher's own pinned chain vector.
    c = Chain(b"OrvaneDB")
    c.start(1, 2)
    assert c.encrypt(bytes(range(16))).hex().upper() == "8D1A646255CE882B66B687758C9250F5"
    assert c.checksum().hex().upper() == "999BCF699F8414A8"
    calls = (random_call(n) for n in range(100))
    area, derived = key_check_area(b"Correct horse", USER_DEFAULT, calls)
    print("key check area, phrase \"Correct horse\":", area.hex().upper())
    block = test_block(4096, 5)
    cipher = encrypt_block(derived, block, next(calls))
    print("block 5 (4096 bytes): first 32", cipher[:32].hex().upper())
    print("                     last 16 ", cipher[-16:].hex().upper())
    print("                     fnv1a64   %016X" % fnv1a64(cipher))
    for name, default in (("user", USER_DEFAULT), ("server", SERVER_DEFAULT)):
        calls = (random_call(n) for n in range(100))
        area, _ = key_check_area(b"", default, calls)
        print("key check area, no phrase, %s kind:" % name, area.hex().upper())


if __name__ == "__main__":
    main()
