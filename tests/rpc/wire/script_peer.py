#!/usr/bin/python3
"""A server and a client of the echo program, written apart from the library: its own framing, its
own cipher calls, and only the wire messages in common. A mistake that the library makes alike on both of its
ends therefore shows here.

    script_peer.py [--secure SERVER_KEY_HEX]
    script_peer.py call PORT [TICKET_HEX USER_KEY_HEX]

The first form prints the port on which it listens on 127.0.0.1 and 127.0.0.2, then serves every
connection until its standard input closes. The second calls the echo program on PORT of
127.0.0.1, securely when given a ticket, prints how many calls were answered as sent, and ends.
Either exits with the number of faults that it found in the frames it read, and describes each on
standard error.

The procedure of a call on program 667 says what the peer does. Requests and replies are `Key`
messages, and a reply brings back the request's data unless said otherwise:
    1  echo
    50 describe: replies with how the request travelled: "plain", "sealed" or "clear-message",
       followed by " ticket" when the frame carried one and " key" when its header named the
       session key
    51 split: writes the reply a few bytes at a time
    52 cut: writes half the reply and closes the connection
    53 stall: never replies
    54 early: replies, without data, before it reads the request's data
    55 reject: the message holds the reason (2, 3 or 4); the rejection is never encrypted
Any other program or procedure is rejected with reason 2.
"""

import errno
import os
import socket
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from proto import rpcheader_pb2, security_pb2

ECHO_PROGRAM = 667
SECURE_SERVER_PROGRAM = 4001
CHALLENGE_RESPONSE_PROC = 1
REJECTION_PROGRAM = 1
CLEAR_MESSAGE_FLAG = 0x40
IV_LEN = 16
TAG_LEN = 16

ECHO, DESCRIBE, SPLIT, CUT, STALL, EARLY, REJECT = 1, 50, 51, 52, 53, 54, 55

faults = []
faults_lock = threading.Lock()


class Fault(Exception):
    pass


def fault(text):
    with faults_lock:
        faults.append(text)
    print("fault: " + text, file=sys.stderr, flush=True)
    raise Fault(text)


def xor(data):
    value = 0
    for byte in data:
        value ^= byte
    return value


def seal(key, plain):
    if not plain:
        return b""
    iv = os.urandom(IV_LEN)
    return iv + AESGCM(key).encrypt(iv, plain, None)


def open_sealed(key, sealed, what):
    if not sealed:
        return b""
    if len(sealed) < IV_LEN + TAG_LEN:
        fault("%s of %d bytes is too short to be sealed" % (what, len(sealed)))
    try:
        return AESGCM(key).decrypt(sealed[:IV_LEN], sealed[IV_LEN:], None)
    except InvalidTag:
        fault("%s does not open with the expected key" % what)


def open_ticket(server_key, ticket):
    """A ticket is the length of a descriptor, the descriptor, and the sealed Ticket message."""
    descriptor_len = ticket[0]
    plain = open_sealed(server_key, ticket[1 + descriptor_len:], "ticket")
    opened = security_pb2.Ticket()
    opened.ParseFromString(plain)
    return opened


def le24(value):
    return struct.pack("<I", value)[:3]


def from_le24(data):
    return struct.unpack("<I", data + b"\0")[0]


class Frame:
    def __init__(self):
        self.header = rpcheader_pb2.RpcHeader()
        self.ticket = b""
        self.message = b""
        self.data_len = 0
        self.kind = "plain"  # Or "sealed" or "clear-message".


def encode(header, message, data, key=None, clear_message=False):
    """The frame for `header`, `message` and `data`; sealed under `key` if one is given."""
    if clear_message:
        header.flags |= CLEAR_MESSAGE_FLAG
    header_bytes = header.SerializeToString()
    if key is None:
        fixed = struct.pack(">H", len(header_bytes)) + le24(len(message))
        fixed += bytes([xor(header_bytes), xor(message)])
        rest = fixed + header_bytes + message + data
        return struct.pack(">I", len(rest)) + rest
    sealed_header = seal(key, header_bytes)
    sent_message = message if clear_message else seal(key, message)
    fixed = b"\x01" + le24(0) + struct.pack(">H", len(sealed_header)) + le24(len(sent_message))
    fixed += bytes([0, xor(sent_message) if clear_message else 0])
    rest = fixed + sealed_header + sent_message + data
    return struct.pack(">I", len(rest)) + rest


def encode_clear_on_secure(header):
    """A rejection, which a secure connection carries unencrypted."""
    header_bytes = header.SerializeToString()
    fixed = b"\x00" + le24(0) + struct.pack(">H", len(header_bytes)) + le24(0)
    rest = fixed + bytes([xor(header_bytes), 0]) + header_bytes
    return struct.pack(">I", len(rest)) + rest


class Wire:
    """One end of a connection. `secure` says which form its frames take."""

    def __init__(self, sock, secure):
        self.sock = sock
        self.secure = secure

    def read(self, size):
        chunks = []
        while size > 0:
            chunk = self.sock.recv(min(size, 1 << 20))
            if not chunk:
                raise EOFError
            chunks.append(chunk)
            size -= len(chunk)
        return b"".join(chunks)

    def send(self, data, pieces=1):
        step = max(1, len(data) // pieces)
        for start in range(0, len(data), step):
            self.sock.sendall(data[start:start + step])
            if pieces > 1:
                time.sleep(0.001)

    def opening_key(self, frame):
        raise NotImplementedError

    def read_frame(self, expect_request):
        """The next frame that is not a poke, with its data left in the socket."""
        while True:
            total = struct.unpack(">I", self.read(4))[0]
            if total == 0:
                self.read(11 if self.secure else 7)
                continue
            break
        frame = Frame()
        encrypted = 0
        if self.secure:
            fixed = self.read(11)
            encrypted = fixed[0]
            ticket_len = from_le24(fixed[1:4])
            hdr_len = struct.unpack(">H", fixed[4:6])[0]
            msg_len = from_le24(fixed[6:9])
            hdr_xor, msg_xor = fixed[9], fixed[10]
            # Only a rejection travels in the clear.
            if encrypted not in (0, 1) or (encrypted == 0 and expect_request):
                fault("a frame on a secure connection has encryption flag %d" % encrypted)
            fixed_len = 11
        else:
            fixed = self.read(7)
            ticket_len = 0
            hdr_len = struct.unpack(">H", fixed[0:2])[0]
            msg_len = from_le24(fixed[2:5])
            hdr_xor, msg_xor = fixed[5], fixed[6]
            fixed_len = 7
        if not 10 <= hdr_len <= 512:
            fault("header length %d" % hdr_len)
        frame.data_len = total - fixed_len - ticket_len - hdr_len - msg_len
        if frame.data_len < 0:
            fault("total length %d is short of its parts" % total)
        frame.ticket = self.read(ticket_len)
        header_bytes = self.read(hdr_len)
        message = self.read(msg_len)

        key = None
        if encrypted:
            if hdr_xor != 0:
                fault("an encrypted header has check byte %d" % hdr_xor)
            key = self.opening_key(frame)
            header_bytes = open_sealed(key, header_bytes, "header")
        elif hdr_xor != xor(header_bytes):
            fault("the header's check byte is wrong")
        frame.header.ParseFromString(header_bytes)
        header = frame.header
        for field in ("version", "epoch", "program_proc", "sequence", "callid", "request"):
            if not header.HasField(field):
                fault("the header lacks " + field)
        if header.version != 1 or header.request != expect_request:
            fault("version %d, request %d" % (header.version, header.request))

        if encrypted and not header.flags & CLEAR_MESSAGE_FLAG:
            if msg_xor != 0:
                fault("an encrypted message has check byte %d" % msg_xor)
            frame.message = open_sealed(key, message, "message")
            frame.kind = "sealed"
        else:
            if msg_xor != xor(message):
                fault("the message's check byte is wrong")
            frame.message = message
            frame.kind = "clear-message" if encrypted else "plain"
        return frame, key


class Connection(Wire):
    """What the peer serves on an accepted connection."""

    def __init__(self, sock, peer):
        super().__init__(sock, peer.server_key is not None)
        self.peer = peer
        self.first = True
        self.last_sequence = 0

    def opening_key(self, frame):
        return self.peer.key_for(self, frame)

    def check_order(self, frame):
        header = frame.header
        is_handshake = header.program_proc == (SECURE_SERVER_PROGRAM << 16 | CHALLENGE_RESPONSE_PROC)
        if self.peer.server_key is not None and frame.ticket and not (self.first or is_handshake):
            fault("a ticket on a later request of a connection")
        if self.peer.server_key is not None and not frame.ticket and self.first:
            fault("the first request of a secure connection has no ticket")
        if frame.ticket and not is_handshake and header.sessionkey.key != self.peer.session_key:
            fault("a request with a ticket does not name the session key")
        if header.sequence <= self.last_sequence:
            fault("sequence %d after %d" % (header.sequence, self.last_sequence))
        self.last_sequence = header.sequence
        self.first = False

    def serve(self):
        try:
            while True:
                frame, key = self.read_frame(expect_request=True)
                self.check_order(frame)
                self.answer(frame, key)
        except (EOFError, ConnectionError, Fault):
            pass
        finally:
            self.sock.close()

    def answer(self, frame, key):
        header = frame.header
        program, procedure = header.program_proc >> 16, header.program_proc & 0xFFFF
        clear_message = frame.kind == "clear-message"
        if program == SECURE_SERVER_PROGRAM and procedure == CHALLENGE_RESPONSE_PROC:
            return self.reply(frame, key, self.peer.answer_challenge(frame), b"")
        # Only the answer to a challenge goes back under the ticket's user key.
        if key is not None:
            key = self.peer.session_key
        if program != ECHO_PROGRAM:
            return self.reject(frame, 2)

        request = security_pb2.Key()
        request.ParseFromString(frame.message)
        if procedure == EARLY:
            self.reply(frame, key, frame.message, b"", clear_message)
            self.read(frame.data_len)
            return None
        data = self.read(frame.data_len)
        if procedure == STALL:
            return None
        if procedure == REJECT:
            return self.reject(frame, int(request.key))
        message = frame.message
        if procedure == DESCRIBE:
            described = security_pb2.Key()
            described.key = (frame.kind + (" ticket" if frame.ticket else "") +
                             (" key" if header.HasField("sessionkey") else "")).encode()
            message = described.SerializeToString()
        elif procedure not in (ECHO, SPLIT, CUT):
            return self.reject(frame, 2)
        reply = self.reply_bytes(frame, key, message, data, clear_message)
        if procedure == CUT:
            self.send(reply[:len(reply) // 2])
            self.sock.shutdown(socket.SHUT_RDWR)
            raise EOFError
        self.send(reply, pieces=64 if procedure == SPLIT else 1)
        return None

    def reply_header(self, frame, program_proc=None):
        request = frame.header
        header = rpcheader_pb2.RpcHeader()
        header.version = 1
        header.epoch = request.epoch
        header.program_proc = program_proc if program_proc is not None else request.program_proc
        header.sequence = request.sequence
        header.callid = request.callid
        header.request = False
        header.connid = request.connid
        header.flags = 0
        header.capabilities = 1
        return header

    def reply_bytes(self, frame, key, message, data, clear_message=False):
        return encode(self.reply_header(frame), message, data, key, clear_message)

    def reply(self, frame, key, message, data, clear_message=False):
        self.send(self.reply_bytes(frame, key, message, data, clear_message))

    def reject(self, frame, reason):
        header = self.reply_header(frame, REJECTION_PROGRAM << 16 | reason)
        if self.peer.server_key is None:
            self.send(encode(header, b"", b""))
        else:
            self.send(encode_clear_on_secure(header))


class Peer:
    def __init__(self, server_key):
        self.server_key = server_key
        self.session_key = os.urandom(32)
        self.lock = threading.Lock()

    def key_for(self, conn, frame):
        """The key that opens a request: the user key of its ticket, else the session key."""
        if not frame.ticket:
            return self.session_key
        ticket = open_ticket(self.server_key, frame.ticket)
        if not ticket.HasField("userkey") or len(ticket.userkey.key) != 32:
            fault("the ticket has no user key")
        return ticket.userkey.key

    def answer_challenge(self, frame):
        request = security_pb2.AuthenticationReq()
        request.ParseFromString(frame.message)
        response = security_pb2.AuthenticationResp()
        response.status = 0
        # What the library's servers add to the challenge, so that clients can tell them apart
        # from a server that could not open the ticket.
        response.challengeresponse = (request.challenge + 1) & 0xFFFFFFFFFFFFFFFF
        response.sessionkey.key = self.session_key
        return response.SerializeToString()


class Client(Wire):
    """Calls the echo program of a server, and checks every reply."""

    def __init__(self, port, ticket=None, user_key=None):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().__init__(sock, ticket is not None)
        self.ticket = ticket
        self.user_key = user_key
        self.session_key = None
        self.sequence = 0

    def opening_key(self, frame):
        return self.session_key if self.session_key is not None else self.user_key

    def request_header(self, program, procedure):
        self.sequence += 1
        header = rpcheader_pb2.RpcHeader()
        header.version = 1
        header.epoch = 7
        header.program_proc = program << 16 | procedure
        header.sequence = self.sequence
        header.callid = 1000 + self.sequence
        header.request = True
        header.connid = 3
        header.flags = 0
        header.capabilities = 1
        return header

    def call(self, program, procedure, message, data=b"", clear_message=False, ticket=b""):
        """Returns the reply's header, message and data."""
        header = self.request_header(program, procedure)
        key = self.user_key if ticket else self.session_key
        if ticket:
            header.sessionkey.key = self.session_key or b""
            if not self.session_key:
                header.ClearField("sessionkey")
        frame = encode(header, message, data, key, clear_message)
        if ticket:
            frame = with_ticket(frame, ticket)
        self.send(frame)
        reply, _ = self.read_frame(expect_request=False)
        for field in ("epoch", "sequence", "callid", "connid"):
            if getattr(reply.header, field) != getattr(header, field):
                fault("the reply's %s is %d, not %d" % (
                    field, getattr(reply.header, field), getattr(header, field)))
        return reply, self.read(reply.data_len)

    def shake_hands(self):
        challenge = struct.unpack("<Q", os.urandom(8))[0]
        request = security_pb2.AuthenticationReq()
        request.challenge = challenge
        reply, _ = self.call(SECURE_SERVER_PROGRAM, CHALLENGE_RESPONSE_PROC,
                             request.SerializeToString(), ticket=self.ticket)
        response = security_pb2.AuthenticationResp()
        response.ParseFromString(reply.message)
        if response.status != 0 or response.challengeresponse != (challenge + 1) % (1 << 64):
            fault("the server answered the challenge with %d, status %d" % (
                response.challengeresponse, response.status))
        self.session_key = response.sessionkey.key

    def run(self):
        """Echo calls with and without data, the message sealed and in the clear, a poke between
        them. Returns the number of calls answered as sent."""
        if self.secure:
            self.shake_hands()
        answered = 0
        for size, data_size, clear_message in ((0, 0, False), (30, 1, False), (1500, 70000, False),
                                               (40, 0, True), (20000, 5, True)):
            text = os.urandom(size)
            request = security_pb2.Key()
            request.key = text
            data = os.urandom(data_size)
            reply, reply_data = self.call(ECHO_PROGRAM, ECHO, request.SerializeToString(), data,
                                          clear_message and self.secure)
            echoed = security_pb2.Key()
            echoed.ParseFromString(reply.message)
            if echoed.key == text and reply_data == data and reply.kind == (
                    "sealed" if self.secure else "plain"):
                answered += 1
            else:
                fault("call %d came back changed, as %s" % (answered, reply.kind))
            self.send(b"\0" * (15 if self.secure else 11))
        # An unknown program costs the connection.
        self.send(encode(self.request_header(ECHO_PROGRAM + 1, ECHO), b"", b"",
                         self.session_key))
        try:
            self.read_frame(expect_request=False)
            fault("a call of an unknown program was answered")
        except EOFError:
            pass
        return answered


def with_ticket(frame, ticket):
    """Puts `ticket` into a secure frame that has none."""
    total = struct.unpack(">I", frame[:4])[0] + len(ticket)
    return struct.pack(">I", total) + frame[4:5] + le24(len(ticket)) + frame[8:15] + ticket + \
        frame[15:]


def accept(listener, peer):
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(sock, peer).serve, daemon=True).start()


def listen_on_one_port(addresses, tries=1000):
    for _ in range(tries):
        listeners = []
        try:
            port = 0
            for address in addresses:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listeners.append(listener)
                listener.bind((address, port))
                port = listener.getsockname()[1]
            for listener in listeners:
                listener.listen(64)
            return listeners
        except OSError as error:
            for listener in listeners:
                listener.close()
            if error.errno != errno.EADDRINUSE:
                raise
    sys.exit("no port is free at all of " + ", ".join(addresses))


def main():
    if len(sys.argv) in (3, 5) and sys.argv[1] == "call":
        keys = [bytes.fromhex(arg) for arg in sys.argv[3:]]
        try:
            answered = Client(int(sys.argv[2]), *keys).run()
        except Fault:
            sys.exit(1)
        print(answered, flush=True)
        sys.exit(min(len(faults), 100))

    server_key = None
    if len(sys.argv) == 3 and sys.argv[1] == "--secure":
        server_key = bytes.fromhex(sys.argv[2])
    elif len(sys.argv) != 1:
        sys.exit(__doc__)
    peer = Peer(server_key)

    # Two addresses on one port, so that a binding can have two connections. Where tests share a
    # network, the port free at the first address may be another program's at the second: then
    # both are given up and another is tried.
    listeners = listen_on_one_port(("127.0.0.1", "127.0.0.2"))
    for listener in listeners:
        threading.Thread(target=accept, args=(listener, peer), daemon=True).start()
    print(listeners[0].getsockname()[1], flush=True)
    sys.stdin.read()
    with faults_lock:
        sys.exit(min(len(faults), 100))


if __name__ == "__main__":
    main()
