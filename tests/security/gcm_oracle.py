"""Reads lines of key, plaintext and payload in hex. Answers each with the payload opened, and the
plaintext sealed anew."""

import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

for line in sys.stdin:
    key, plaintext, payload = map(bytes.fromhex, line.split())
    iv = os.urandom(16)
    print(AESGCM(key).decrypt(payload[:16], payload[16:], None).hex())
    print((iv + AESGCM(key).encrypt(iv, plaintext, None)).hex(), flush=True)
