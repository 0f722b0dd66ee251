"""The change record that a table's row should give, computed from a description of the row,
compared with the record's text as a strict JSON parser reads it.

Reads lines of a kind and two hex fields: the record text, and the row's description as JSON.
A document table's row ("json"):
  {"key": [type, hex], "rowTs": n, "initialCopy": b, "rowDelete": n or null,
   "root": {"ut": n, "op": "s" | "m"}, "entries": [ENTRY...]}
  ENTRY = {"name": hex, "op": "s" | "m" | "d", "t": type code, "v": payload, "c": [ENTRY...]}
A binary table's row ("binary"):
  {"key": hex, "rowTs": n, "cells": [[family hex, qualifier hex or null, op, version, value hex]]}
  where a null qualifier deletes the whole family.
Answers each line with "ok", or with what differs.
"""

import base64
import datetime
import decimal
import json
import math
import struct
import sys

decimal.getcontext().prec = 400
EPOCH = datetime.datetime(1970, 1, 1)


def text(hexed):
    return bytes.fromhex(hexed).decode("latin-1")


def non_finite(tag, number):
    if math.isnan(number):
        return {tag: "NaN"}
    return {tag: "Infinity" if number > 0 else "-Infinity"}


def scalar(t, v):
    if t == 1:
        return None
    if t == 2:
        return bool(v)
    if t == 3:
        return text(v)
    if t in (4, 5, 6, 7):
        tag = {4: "$numberByte", 5: "$numberShort", 6: "$numberInt", 7: "$numberLong"}[t]
        return {tag: v}
    if t == 8:
        number = struct.unpack(">f", bytes.fromhex(v))[0]
        if not math.isfinite(number):
            return non_finite("$numberFloat", number)
        return {"$numberFloat": decimal.Decimal("%g" % number)}
    if t == 9:
        number = struct.unpack(">d", bytes.fromhex(v))[0]
        if not math.isfinite(number):
            return non_finite("$numberDouble", number)
        return decimal.Decimal("%.15g" % number)
    if t == 10:
        unscaled = int.from_bytes(bytes.fromhex(v[0]), "big", signed=True)
        return {"$decimal": decimal.Decimal(unscaled).scaleb(-v[1])}
    if t == 11:
        day = EPOCH + datetime.timedelta(days=v)
        return {"$dateDay": "%04d-%02d-%02d" % (day.year, day.month, day.day)}
    if t == 12:
        at = EPOCH + datetime.timedelta(milliseconds=v)
        return {"$time": "%02d:%02d:%02d.%03d" % (at.hour, at.minute, at.second,
                                                  at.microsecond // 1000)}
    if t == 13:
        at = EPOCH + datetime.timedelta(milliseconds=v)
        return {"$date": "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
            at.year, at.month, at.day, at.hour, at.minute, at.second, at.microsecond // 1000)}
    if t == 14:
        seconds = abs(v) // 1000
        sign = -1 if v < 0 else 1
        days, rest = divmod(seconds, 86400)
        parts = [sign * days, sign * (rest // 3600), sign * (rest % 3600 // 60), sign * (rest % 60)]
        return {"$interval": "P0Y0M%dDT%dH%dM%dS" % tuple(parts)}
    if t == 15:
        return {"$binary": base64.b64encode(bytes.fromhex(v)).decode()}
    raise ValueError("type %d" % t)


def value(entry):
    t = entry["t"]
    kept = [child for child in entry.get("c", []) if child["op"] != "d"]
    if t == 16:
        return {text(child["name"]): value(child) for child in kept}
    if t == 17:
        return [value(child) for child in kept]
    return scalar(t, entry["v"])


def in_order(entries):
    # Maps are stored sorted by the bytes of their names.
    return sorted(entries, key=lambda entry: bytes.fromhex(entry["name"]))


def mutations(entries, prefix):
    out = []
    for entry in in_order(entries):
        path = prefix + text(entry["name"])
        if entry["op"] == "d":
            out.append({"$fieldPath": path, "$fieldOp": "$DELETE"})
        elif entry["op"] == "m" and entry["t"] == 16:
            out.extend(mutations(entry["c"], path + "."))
        else:
            out.append({"$fieldPath": path, "$fieldOp": "$SET", "$fieldValue": value(entry)})
    return out


def expected(row):
    key_type, key = row["key"]
    record = {"_id": text(key) if key_type == 3 else {"$binary": base64.b64encode(
        bytes.fromhex(key)).decode()}}
    if row["rowDelete"] is not None:
        when = row["rowDelete"]
        record.update({"$opType": "$RECORD_DELETE", "$opTime": row["rowTs"] if when == 1 else when})
        return record
    when = row["root"]["ut"]
    if row["initialCopy"] and when == 0:
        when = row["rowTs"]
    if when == 1:
        when = row["rowTs"]
    top = {"t": 16, "c": row["entries"]}
    if row["initialCopy"] or row["root"]["op"] == "s":
        record.update({"$opType": "$RECORD_INSERT", "$opTime": when, "$$document": value(top)})
    else:
        record.update({"$opType": "$RECORD_UPDATE", "$opTime": when,
                       "$mutations": mutations(row["entries"], "")})
    return record


def expected_binary(row):
    mutations = []
    for family, qualifier, op, version, data in row["cells"]:
        path = text(family) if qualifier is None else text(family) + "." + text(qualifier)
        mutation = {"$fieldPath": path, "$fieldOp": op, "$fieldVersion": version}
        if op == "$PUT":
            mutation["$fieldValue"] = {"$binary": base64.b64encode(bytes.fromhex(data)).decode()}
        mutations.append(mutation)
    return {"_id": {"$binary": base64.b64encode(bytes.fromhex(row["key"])).decode()},
            "$opType": "$RECORD_UPDATE", "$opTime": row["rowTs"], "$mutations": mutations}


def difference(got, want):
    """The first place where two parsed values differ, and what is there."""
    if isinstance(got, dict) and isinstance(want, dict) and got.keys() == want.keys():
        for name in got:
            if got[name] != want[name]:
                return "%r: %s" % (name, difference(got[name], want[name]))
    if isinstance(got, list) and isinstance(want, list) and len(got) == len(want):
        for i, (one, other) in enumerate(zip(got, want)):
            if one != other:
                return "[%d]: %s" % (i, difference(one, other))
    return "got %r want %r" % (got, want)


def strict(constant):
    raise ValueError("not JSON: " + constant)


def unique(pairs):
    # A name written twice in one object would otherwise pass as the last of its values.
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise ValueError("a name twice in one object: %r" % names)
    return dict(pairs)


for line in sys.stdin:
    kind, record_hex, row_hex = line.split()
    try:
        got = json.loads(text(record_hex), parse_float=decimal.Decimal, parse_constant=strict,
                         object_pairs_hook=unique)
        row = json.loads(bytes.fromhex(row_hex))
        want = expected(row) if kind == "json" else expected_binary(row)
        print("ok" if got == want else "differs: " + difference(got, want), flush=True)
    except Exception as error:  # pylint: disable=broad-except
        print("fails: %r" % error, flush=True)
