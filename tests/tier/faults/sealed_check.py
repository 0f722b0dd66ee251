#!/usr/bin/python3
"""Opens what a tiering gateway sent sealed, with python3-cryptography and nothing of ours: each
payload is a 16-byte IV, the AES-256-GCM ciphertext without additional data, and the 16-byte tag.

    sealed_check.py --plain FILE KEY SEALED [KEY SEALED ...]

KEY and SEALED are files: the 32-byte key that the reply named and the data that followed it.
Each payload must open, to bytes that FILE holds somewhere, and must refuse to open once any one
of its bytes is changed (the first of the IV, the ciphertext and the tag are each tried). Every
fault found is printed on its own line; the exit status is 1 if there was any.
"""

import argparse
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

IV_SIZE = 16
TAG_SIZE = 16


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(key, sealed, plain_file):
    faults = []
    if len(key) != 32:
        return [f"a key of {len(key)} bytes"]
    if len(sealed) <= IV_SIZE + TAG_SIZE:
        return [f"a payload of {len(sealed)} bytes"]
    cipher = AESGCM(key)
    iv, body = sealed[:IV_SIZE], sealed[IV_SIZE:]
    try:
        plain = cipher.decrypt(iv, body, None)
    except InvalidTag:
        return ["the payload does not open under its key"]
    if len(plain) != len(sealed) - IV_SIZE - TAG_SIZE:
        faults.append(f"{len(plain)} plain bytes from {len(sealed)} sealed")
    if plain_file.find(plain) < 0:
        faults.append(f"the {len(plain)} plain bytes are not the file's")
    for at in (0, IV_SIZE, len(sealed) - TAG_SIZE):
        damaged = bytearray(sealed)
        damaged[at] ^= 0x01
        try:
            cipher.decrypt(bytes(damaged[:IV_SIZE]), bytes(damaged[IV_SIZE:]), None)
            faults.append(f"a payload changed at byte {at} still opens")
        except InvalidTag:
            pass
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plain", required=True)
    parser.add_argument("pairs", nargs="+")
    args = parser.parse_args()
    if len(args.pairs) % 2 != 0:
        parser.error("KEY and SEALED come in pairs")
    plain_file = read(args.plain)
    failed = False
    for i in range(0, len(args.pairs), 2):
        for fault in check(read(args.pairs[i]), read(args.pairs[i + 1]), plain_file):
            print(f"{args.pairs[i + 1]}: {fault}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
