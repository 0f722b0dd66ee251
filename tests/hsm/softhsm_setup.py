"""Puts a core key-encryption key on the first token of a module and prints the token's serial.

  softhsm_setup.py MODULE PIN UUID KEYHEX
"""

import sys

import PyKCS11

module, pin, uuid, key = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
session.createObject([
    (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
    (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
    (PyKCS11.CKA_TOKEN, True),
    (PyKCS11.CKA_PRIVATE, True),
    (PyKCS11.CKA_SENSITIVE, False),
    (PyKCS11.CKA_EXTRACTABLE, True),
    (PyKCS11.CKA_ID, uuid.encode()),
    (PyKCS11.CKA_LABEL, "core-kek"),
    (PyKCS11.CKA_VALUE, key),
])
session.logout()
session.closeSession()
print(lib.getTokenInfo(slot).serialNumber)
