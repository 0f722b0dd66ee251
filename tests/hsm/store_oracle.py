"""Writes and reads key-store files on its own, from the format's description.

  store_oracle.py write KIND PATH   < {"serial", "pin", "passphrase", "records": {type: hex}}
  store_oracle.py read KIND PATH SERIAL PASSPHRASE   > {"pin", "records": {type: hex}, "order"}
  store_oracle.py seal KEYHEX PLAINHEX   > IV, ciphertext and tag in hex
  store_oracle.py open KEYHEX SEALEDHEX   > the plaintext in hex

KIND is file or kmip. Records absent from the input are written empty.
"""

import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KINDS = {
    "file": (0x22D6AC45, "FILE", []),
    "kmip": (0x348F2791, "KMIP", [4097, 4098, 4099, 4100, 4101, 4103]),
}
COMMON = [4102] + list(range(4104, 4114))


def derive(secret, serial):
    return hashlib.pbkdf2_hmac("sha512", secret, serial, 10000, 32)


def seal(key, data):
    iv = os.urandom(16)
    return iv + AESGCM(key).encrypt(iv, data, None)


def opened(key, sealed):
    return AESGCM(key).decrypt(sealed[:16], sealed[16:], None)


def markers(kind):
    name = KINDS[kind][1]
    return (f"-----BEGIN ENCRYPTED {name} CONFIGURATION-----",
            f"-----END ENCRYPTED {name} CONFIGURATION-----")


def write(kind, path):
    given = json.load(sys.stdin)
    magic, _, own = KINDS[kind]
    serial = given["serial"].encode()
    pin = given["pin"].encode()
    records = b""
    for kind_type in own + COMMON:
        data = bytes.fromhex(given["records"].get(str(kind_type), ""))
        records += struct.pack("<II", len(data), kind_type) + data
    payload = struct.pack("<III", 12 + len(records), 1, magic) + records
    sealed_pin = seal(derive(given["passphrase"].encode(), serial), pin)
    sealed_payload = seal(derive(pin, serial), payload)
    blob = (struct.pack("<I", len(sealed_pin)) + sealed_pin +
            struct.pack("<I", len(sealed_payload)) + sealed_payload)
    begin, end = markers(kind)
    lines = [begin] + [blob[i:i + 40].hex().upper() for i in range(0, len(blob), 40)] + [end]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def read(kind, path, serial, passphrase):
    begin, end = markers(kind)
    lines = open(path).read().split("\n")
    assert lines[0].startswith(begin)
    blob = bytes.fromhex("".join(line for line in lines[1:lines.index(end)]))
    (e1,) = struct.unpack_from("<I", blob, 0)
    pin = opened(derive(passphrase.encode(), serial.encode()), blob[4:4 + e1])
    (e2,) = struct.unpack_from("<I", blob, 4 + e1)
    payload = opened(derive(pin, serial.encode()), blob[8 + e1:8 + e1 + e2])
    length, version, magic = struct.unpack_from("<III", payload, 0)
    assert (length, version, magic) == (len(payload), 1, KINDS[kind][0])
    records, order, at = {}, [], 12
    while at < len(payload):
        size, kind_type = struct.unpack_from("<II", payload, at)
        records[str(kind_type)] = payload[at + 8:at + 8 + size].hex()
        order.append(kind_type)
        at += 8 + size
    json.dump({"pin": pin.decode(), "records": records, "order": order}, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "read":
        read(*sys.argv[2:6])
    elif sys.argv[1] == "seal":
        key, plain = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
        print(seal(key, plain).hex())
    else:
        key, sealed = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
        print(opened(key, sealed).hex())
