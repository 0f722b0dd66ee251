#!/usr/bin/python3
"""Checks what the mini cluster's store holds of the object store's buckets and accounts, reading
its LMDB records with nothing of the library: the record and message definitions only, and the
layout of keys that minicluster/store/keys.h describes. What must exist is written out here, from
what bucket and account administration promise to leave behind.

    records_check.py --modules DIR --store DIR bucket DOMAIN ACCOUNT NAME PARENT --uid UID
        --owner UID --created MS MS [--worm] [--inline-ec] [--volume NAME PATH]
    records_check.py ... no-bucket DOMAIN NAME PARENT [--left-empty] [--gone FID...]
    records_check.py ... account DOMAIN NAME --uid UID [--unconfirmed]
    records_check.py ... no-account DOMAIN NAME ID

Several checks, each followed by a ";" argument but the last, run in one go on one view.

`bucket`: the directory PARENT/NAME and exactly its three tables, and ZIVU's record of the bucket
naming them, made within the milliseconds since the epoch that --created gives (the clock of the
calls that made it); with --volume, the volume that ZIVU placed it in and the volume's bucket list.
`no-bucket`: no record, no entry (or, with --left-empty, an empty bucket directory), and nothing
left of the objects given as CID.CINUM.UNIQ, nor a name or listing entry that leads to one.
`account`: the account's record, its root volume at its place, the volume's meta directory and
the eight tables in it. `no-account`: no record of the account, of its buckets or its volumes.

The store is read in one transaction beside the running cluster, as LMDB lets a reader do while
another process writes. Every fault found is printed on its own line; the exit status is 1 if
there was any.
"""

import argparse
import struct
import sys

# Where the tables of the keys begin (keys.h): container 0, then a byte that names the table.
CLUSTER_TABLES = b"\0\0\0\0"
VOLUME = b"V"
CONTAINER = b"c"
S3_ACCOUNT = b"A"
S3_BUCKET = b"B"
# After a container id and an inode number.
INODE = b"I"
NAME = b"N"
LISTING = b"L"
TABLE = b"T"

ROOT_INODE = 16
WELL_KNOWN_UNIQUIFIER = 2
CLUSTER_ROOT_VOLUME = "vekt.cluster.root"

BUCKET_CHUNK_SIZE = 256 << 20
FCT_OFF = 31
# A bucket's tables: their flags and their one family's name.
BUCKET_TABLES = {
    "olt": ({"ismeta": True, "isolt": True, "enablesyncput": True}, "oltdef"),
    "odt": ({"enablesyncput": True}, "osdef"),
    "f2o": ({"ismeta": True, "enablesyncput": True}, "osdef"),
}
VOLUME_BUCKET_LIST = ("BucketListTable", {"enablesyncput": True}, "DefaultCf")
ACCOUNT_TABLES = ["user", "username_id", "policies", "policyname_id", "groups", "groupname_id",
                  "role", "BucketListTable"]
ACCOUNT_ROOT_PREFIX = "vekt.s3.internal.objectstore.account."
BUCKET_VOLUME_PREFIX = "vekt.s3bucketVol."


class Faults(Exception):
    pass


class Records:
    """The store as one consistent view."""

    def __init__(self, txn, pb):
        self.txn = txn
        self.pb = pb
        self.faults = []

    def fault(self, text):
        self.faults.append(text)

    def get(self, key, message):
        value = self.txn.get(key)
        if value is None:
            return None
        record = message()
        record.ParseFromString(value)
        return record

    def scan(self, prefix):
        cursor = self.txn.cursor()
        if not (cursor.set_range(prefix) if prefix else cursor.first()):
            return
        for key, value in cursor:
            if not key.startswith(prefix):
                return
            yield key, value

    @staticmethod
    def object_key(fid, facet, rest=b""):
        return struct.pack(">II", fid.cid, fid.cinum) + facet + rest

    def inode(self, fid):
        return self.get(self.object_key(fid, INODE), self.pb.records.Inode)

    def volumes(self):
        for _, value in self.scan(CLUSTER_TABLES + VOLUME):
            volume = self.pb.records.VolumeRecord()
            volume.ParseFromString(value)
            yield volume

    def volume(self, name):
        return next((v for v in self.volumes() if v.name == name), None)

    def volume_root(self, volume):
        fid = self.pb.common.FidMsg(cid=volume.containers[0], cinum=ROOT_INODE,
                                    uniq=WELL_KNOWN_UNIQUIFIER)
        return self.inode(fid)

    def entry(self, directory, name):
        """The inode that `name` names in `directory`, as it is: a link is not followed."""
        found = self.get(self.object_key(directory.fid, NAME, name.encode()),
                         self.pb.records.DirEntry)
        return None if found is None else self.inode(found.fid)

    def names(self, directory):
        prefix = self.object_key(directory.fid, NAME)
        return sorted(key[len(prefix):].decode() for key, _ in self.scan(prefix))

    def listing(self, directory):
        """The names that a reader of `directory` is given, by cookie."""
        entries = []
        for _, value in self.scan(self.object_key(directory.fid, LISTING)):
            entry = self.pb.records.DirEntry()
            entry.ParseFromString(value)
            entries.append(entry.name)
        return sorted(entries)

    def walk(self, path, last_as_is=True):
        """The inode at `path`, crossing volume links (the last one too unless `last_as_is`), or
        None with a fault that says where the walk ended."""
        root = self.volume(CLUSTER_ROOT_VOLUME)
        at = self.volume_root(root)
        names = [n for n in path.split("/") if n]
        for i, name in enumerate(names):
            child = self.entry(at, name)
            if child is None:
                self.fault(f"{path}: no entry {name!r} in /{'/'.join(names[:i])}")
                return None
            if child.attr.type == self.pb.common.FTVolLink and not (last_as_is and
                                                                   i == len(names) - 1):
                volume = self.volume(child.attr.volname)
                if volume is None:
                    self.fault(f"{path}: {name!r} links to a missing volume {child.attr.volname}")
                    return None
                child = self.volume_root(volume)
            at = child
        return at

    # What the Parts ask of each thing.

    def expect(self, what, actual, wanted):
        if actual != wanted:
            self.fault(f"{what}: {actual!r}, not {wanted!r}")

    def expect_set_fields(self, what, message, wanted):
        actual = {field.name: value for field, value in message.ListFields()}
        self.expect(what, actual, wanted)

    def check_table(self, path, inode, uid, flags, family):
        """A table of the object store: mode 0644, the client's user's, exactly `flags` in its
        attributes, and one uncompressed family named `family`."""
        pb = self.pb
        if inode is None:
            self.fault(f"{path}: missing")
            return
        self.expect(f"{path} type", (inode.attr.type, inode.attr.subtype),
                    (pb.common.FTKvstore, pb.common.FSTKvTable))
        self.expect(f"{path} mode", inode.attr.mode & 0o7777, 0o644)
        self.expect(f"{path} owner", inode.attr.uid, uid)
        table = self.get(self.object_key(inode.fid, TABLE), pb.records.TableRecord)
        if table is None:
            self.fault(f"{path}: no table record")
            return
        attr = pb.dbserver.TableAttr()
        attr.ParseFromString(table.attr)
        self.expect_set_fields(f"{path} attributes", attr, flags)
        aces = pb.dbserver.TableAces()
        aces.ParseFromString(table.aces)
        self.expect_set_fields(f"{path} access expressions", aces, {})
        self.expect(f"{path} families", [f.name for f in table.families], [family])
        for stored in table.families:
            cf = pb.dbserver.ColumnFamilyAttr()
            cf.ParseFromString(stored.attr)
            self.expect(f"{path} family fields", [f.name for f, _ in cf.ListFields()],
                        ["schfamily"])
            schema = {f.name: v for f, v in cf.schfamily.ListFields() if f.name != "name"}
            self.expect(f"{path} family schema", schema, {"compression": FCT_OFF})

    def check_volume(self, name, path):
        """A volume mounted at `path`; returns its root."""
        volume = self.volume(name)
        if volume is None:
            self.fault(f"volume {name}: missing")
            return None
        link = self.walk(path)
        if link is None:
            return None
        self.expect(f"{path} type", link.attr.type, self.pb.common.FTVolLink)
        self.expect(f"{path} volume", link.attr.volname, name)
        self.expect(f"volume {name} mounted at", volume.mountpoint, link.fid)
        return self.volume_root(volume)

    def bucket_record(self, domain, name):
        key = CLUSTER_TABLES + S3_BUCKET + domain.encode() + b"\0" + name.encode()
        return self.get(key, self.pb.records.S3BucketRecord)

    def account_record(self, domain, name):
        key = CLUSTER_TABLES + S3_ACCOUNT + domain.encode() + b"\0" + name.encode()
        return self.get(key, self.pb.records.S3AccountRecord)


def check_bucket(records, args):
    pb = records.pb
    if args.volume:
        name, path = args.volume
        root = records.check_volume(name, path)
        if root is not None:
            table, flags, family = VOLUME_BUCKET_LIST
            records.check_table(f"{path}/{table}", records.entry(root, table), args.uid, flags,
                                family)
    path = f"{args.parent}/{args.name}"
    directory = records.walk(path)
    if directory is None:
        return
    attr = directory.attr
    records.expect(f"{path} type", (attr.type, attr.subtype),
                   (pb.common.FTDirectory, pb.common.FSTDirS3Bucket))
    records.expect(f"{path} mode", attr.mode & 0o7777, 0o755)
    records.expect(f"{path} chunk size", attr.chunksize, BUCKET_CHUNK_SIZE)
    records.expect(f"{path} compresses", attr.cancompress, True)
    records.expect(f"{path} holds", records.names(directory), sorted(BUCKET_TABLES))
    fids = {}
    for table, (flags, family) in BUCKET_TABLES.items():
        inode = records.entry(directory, table)
        records.check_table(f"{path}/{table}", inode, args.uid, flags, family)
        fids[table] = inode.fid if inode is not None else None

    record = records.bucket_record(args.domain, args.name)
    if record is None:
        records.fault(f"bucket {args.domain}/{args.name}: ZIVU has no record")
        return
    records.expect("bucket's account", record.account, args.account)
    props = pb.fileserver.S3BucketProperties()
    props.ParseFromString(record.props)
    records.expect("bucket's directory", props.bucketdirfid, directory.fid)
    for table in BUCKET_TABLES:
        records.expect(f"bucket's {table}", getattr(props, table + "fid"), fids[table])
    records.expect("bucket's owner", props.owneruid, args.owner)
    records.expect("bucket is WORM", props.isworm, args.worm)
    records.expect("bucket is inline erasure-coded", props.isinlineec, args.inline_ec)
    earliest, latest = args.created
    if not earliest <= props.creationtime <= latest:
        records.fault(f"bucket's creation time {props.creationtime}, not within the call's "
                      f"{earliest} to {latest}")
    for unset in ("volid", "accountname"):
        if props.HasField(unset):
            records.fault(f"bucket's {unset} is set")


def parse_fid(pb, text):
    cid, cinum, uniq = (int(part) for part in text.split("."))
    return pb.common.FidMsg(cid=cid, cinum=cinum, uniq=uniq)


def check_no_bucket(records, args):
    pb = records.pb
    if records.bucket_record(args.domain, args.name) is not None:
        records.fault(f"bucket {args.domain}/{args.name}: ZIVU still has a record")
    parent = records.walk(args.parent, last_as_is=False)
    if parent is not None:
        path = f"{args.parent}/{args.name}"
        left = records.entry(parent, args.name)
        listed = args.name in records.listing(parent)
        if not args.left_empty and (left is not None or listed):
            records.fault(f"{path}: still there")
        if args.left_empty:
            if left is None or not listed:
                records.fault(f"{path}: not left")
            else:
                records.expect(f"{path} type", (left.attr.type, left.attr.subtype),
                               (pb.common.FTDirectory, pb.common.FSTDirS3Bucket))
                records.expect(f"{path} holds", records.names(left), [])
                records.expect(f"{path} lists", records.listing(left), [])
    gone = [parse_fid(records.pb, text) for text in args.gone]
    for fid in gone:
        prefix = struct.pack(">II", fid.cid, fid.cinum)
        left = [key[len(prefix):len(prefix) + 1] for key, _ in records.scan(prefix)]
        if left:
            records.fault(f"object {fid.cid}.{fid.cinum}.{fid.uniq}: records {sorted(set(left))} "
                          "left")
    # No name anywhere, nor an entry of a directory's listing, leads to what went.
    wanted = {(fid.cid, fid.cinum) for fid in gone}
    for key, value in records.scan(b""):
        if len(key) > 8 and key[8:9] in (NAME, LISTING) and not key.startswith(CLUSTER_TABLES):
            entry = records.pb.records.DirEntry()
            entry.ParseFromString(value)
            if (entry.fid.cid, entry.fid.cinum) in wanted:
                kind = "entry" if key[8:9] == NAME else "listing entry"
                records.fault(f"{kind} {entry.name!r} still names "
                              f"{entry.fid.cid}.{entry.fid.cinum}")


def account_paths(domain, account_id):
    volume = f"{ACCOUNT_ROOT_PREFIX}{account_id}"
    return volume, f"/var/objstore/domains/{domain}/accounts/{account_id}"


def check_account(records, args):
    pb = records.pb
    record = records.account_record(args.domain, args.name)
    if record is None:
        records.fault(f"account {args.domain}::{args.name}: ZIVU has no record")
        return
    records.expect("account confirmed", record.confirmed, not args.unconfirmed)
    records.expect("account being removed", record.removing, False)
    if not record.aeprops:
        records.fault("account has no object-store properties")
    if args.unconfirmed:
        return
    name, path = account_paths(args.domain, record.id)
    root = records.check_volume(name, path)
    if root is None:
        return
    # Buckets made in the root volume lie under "buckets", beside the meta directory.
    records.expect(f"{path} holds", [n for n in records.names(root) if n != "buckets"], ["meta"])
    meta = records.entry(root, "meta")
    if meta is None:
        records.fault(f"{path}/meta: missing")
        return
    records.expect(f"{path}/meta type", meta.attr.type, pb.common.FTDirectory)
    # Made as a missing directory of the path that is asked for, which gains owner write and
    # search (0300) whatever the mode given.
    records.expect(f"{path}/meta mode", meta.attr.mode & 0o7777, 0o744)
    records.expect(f"{path}/meta holds", records.names(meta), sorted(ACCOUNT_TABLES))
    for table in ACCOUNT_TABLES:
        flags = {"enablesyncput": True, "ismeta": table != "BucketListTable"}
        records.check_table(f"{path}/meta/{table}", records.entry(meta, table), args.uid, flags,
                            "DefaultCf")


def check_no_account(records, args):
    if records.account_record(args.domain, args.name) is not None:
        records.fault(f"account {args.domain}::{args.name}: ZIVU still has a record")
    for _, value in records.scan(CLUSTER_TABLES + S3_BUCKET + args.domain.encode() + b"\0"):
        bucket = records.pb.records.S3BucketRecord()
        bucket.ParseFromString(value)
        if bucket.account == args.name:
            records.fault(f"bucket {bucket.name} of the account: ZIVU still has a record")
    root, _ = account_paths(args.domain, args.id)
    ids = set()
    for volume in records.volumes():
        ids.add(volume.id)
        prefix = f"{BUCKET_VOLUME_PREFIX}{args.id}"
        rest = volume.name[len(prefix):]
        if volume.name == root or (volume.name.startswith(prefix) and rest[:1] in ("", ".")):
            records.fault(f"volume {volume.name} of the account is still there")
    for _, value in records.scan(CLUSTER_TABLES + CONTAINER):
        container = records.pb.records.ContainerRecord()
        container.ParseFromString(value)
        if container.volume not in ids:
            records.fault(f"container {container.id} of a removed volume is still there")


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--modules", required=True, help="the generated message modules")
    options.add_argument("--store", required=True, help="the cluster's store directory")
    options.add_argument("check", nargs=argparse.REMAINDER)
    given = options.parse_args()
    checks = [[]]
    for word in given.check:
        if word == ";":
            checks.append([])
        else:
            checks[-1].append(word)

    parser = argparse.ArgumentParser(prog="records_check.py CHECK")
    commands = parser.add_subparsers(dest="command", required=True)
    bucket = commands.add_parser("bucket")
    for name in ("domain", "account", "name", "parent"):
        bucket.add_argument(name)
    bucket.add_argument("--uid", type=int, required=True)
    bucket.add_argument("--owner", type=int, required=True)
    bucket.add_argument("--created", type=int, nargs=2, required=True, metavar=("FROM", "TO"))
    bucket.add_argument("--worm", action="store_true")
    bucket.add_argument("--inline-ec", action="store_true")
    bucket.add_argument("--volume", nargs=2, metavar=("NAME", "PATH"))
    no_bucket = commands.add_parser("no-bucket")
    for name in ("domain", "name", "parent"):
        no_bucket.add_argument(name)
    no_bucket.add_argument("--left-empty", action="store_true")
    no_bucket.add_argument("--gone", nargs="*", default=[])
    account = commands.add_parser("account")
    account.add_argument("domain")
    account.add_argument("name")
    account.add_argument("--uid", type=int, required=True)
    account.add_argument("--unconfirmed", action="store_true")
    no_account = commands.add_parser("no-account")
    no_account.add_argument("domain")
    no_account.add_argument("name")
    no_account.add_argument("id", type=int)
    checks = [parser.parse_args(check) for check in checks]

    sys.path.insert(0, given.modules)
    import lmdb
    from minicluster.store import records_pb2
    from proto import common_pb2, dbserver_pb2, fileserver_pb2

    class Messages:
        records = records_pb2
        common = common_pb2
        dbserver = dbserver_pb2
        fileserver = fileserver_pb2

    # The writers keep the map's size in the store; a reader takes it from there.
    env = lmdb.open(given.store, readonly=True, lock=True, max_readers=1024, max_dbs=0)
    try:
        with env.begin(buffers=False) as txn:
            records = Records(txn, Messages)
            for args in checks:
                {
                    "bucket": check_bucket,
                    "no-bucket": check_no_bucket,
                    "account": check_account,
                    "no-account": check_no_account,
                }[args.command](records, args)
    finally:
        env.close()
    for fault in records.faults:
        print(fault)
    return 1 if records.faults else 0


if __name__ == "__main__":
    sys.exit(main())
