"""A stand-in Proxy Manager for the authenticator: hands it one end of a socket
pair, writes the authentication request, answers question prompts and collects
every message until the final reply."""
import ctypes
import json
import os
import socket
import struct
import subprocess
import time
from dataclasses import dataclass

import nodetest

PM_AUTH_SUCCESS, PM_AUTH_FAILED, PM_AUTH_PROMPT, PM_AUTH_PROMPT_REPLY = 0, 14, 17, 21
ECHO_ON, ECHO_OFF, INFO, ERROR, TRACE = 1, 2, 3, 4, 5
TRACE_PREFIX = "Authenticator_Trace: "


@dataclass
class Message:
    magic: bytes
    opcode: int
    val: int
    reqid: bytes
    length: int
    payload: bytes
    # Decoded fields, by opcode.
    text: str = ""          # failure message, prompt text or identity string
    cookie: str = ""
    ptype: int = 0
    blob: bytes = b""
    blob_count: int = 0

    @property
    def kind(self):
        return {PM_AUTH_SUCCESS: "success", PM_AUTH_FAILED: "failed", PM_AUTH_PROMPT: "prompt"}.get(self.opcode, "?")


def _counted(payload, off):
    (n,) = struct.unpack_from(">I", payload, off)
    return payload[off + 4:off + 4 + n], off + 4 + n, n


def _text(b):
    assert b.endswith(b"\0"), f"counted text without its zero byte: {b!r}"
    return b[:-1].decode("utf-8", "surrogateescape")


def decode(hdr, payload):
    magic, opcode, val, reqid, length = hdr[:2], hdr[2], hdr[3], hdr[4:8], struct.unpack(">I", hdr[8:12])[0]
    m = Message(magic, opcode, val, reqid, length, payload)
    if opcode == PM_AUTH_FAILED:
        b, off, _ = _counted(payload, 0)
        m.text = _text(b)
        assert off == len(payload)
    elif opcode == PM_AUTH_SUCCESS:
        b, off, _ = _counted(payload, 0)
        m.text = _text(b)
        m.blob, off, m.blob_count = _counted(payload, off)
        assert off == len(payload)
    elif opcode == PM_AUTH_PROMPT:
        b, off, _ = _counted(payload, 0)
        m.cookie = _text(b)
        m.ptype = payload[off]
        b, off, _ = _counted(payload, off + 1)
        m.text = _text(b)
        assert off == len(payload)
    return m


def request(doc, reqid=b"\x01\x02\x03\x04"):
    """The authentication request bytes: request id, big-endian length, data."""
    data = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
    return reqid + struct.pack(">I", len(data)) + data


def prompt_reply(cookie, text, reqid=b"\x0a\x0b\x0c\x0d", magic=b"TQ", opcode=PM_AUTH_PROMPT_REPLY, length=None):
    """One prompt reply, header and payload in one piece."""
    c = cookie.encode() if isinstance(cookie, str) else cookie
    t = text.encode() if isinstance(text, str) else text
    payload = struct.pack(">I", len(c) + 1) + c + b"\0" + struct.pack(">I", len(t) + 1) + t + b"\0"
    n = 12 + len(payload) if length is None else length
    return magic + bytes([opcode, 0]) + reqid + struct.pack(">I", n) + payload


@dataclass
class Result:
    messages: list
    rc: int
    stderr: bytes = b""
    pid: int = 0
    elapsed: float = 0.0

    @property
    def final(self):
        finals = [m for m in self.messages if m.kind in ("success", "failed")]
        assert len(finals) <= 1, "more than one final reply"
        return finals[0] if finals else None

    @property
    def prompts(self):
        return [m for m in self.messages if m.kind == "prompt" and m.ptype != TRACE]

    @property
    def traces(self):
        return [m.text for m in self.messages if m.kind == "prompt" and m.ptype == TRACE]


class Answers:
    """Default responder: answers each question prompt (echo on/off) with the next text."""

    def __init__(self, texts=()):
        self.texts = list(texts)

    def __call__(self, msg):
        if msg.kind == "prompt" and msg.ptype in (ECHO_ON, ECHO_OFF):
            assert self.texts, f"unexpected question: {msg.text!r}"
            return prompt_reply(msg.cookie, self.texts.pop(0))
        return None


def run(doc=None, raw=None, responder=None, answers=(), wrap=None, env=None, chunks=None, chunk_pause=0.02,
        timeout=60):
    """Runs the authenticator against this stub. doc: request document (dict or bytes);
    raw: exact bytes to write instead; chunks: write the request in these sizes, one send each;
    responder(msg) returns bytes to send back or None; wrap(argv) wraps the command
    (for example PrivateEtc.argv)."""
    started = time.monotonic()
    pm, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    argv = [nodetest.program("qvoauth")]
    if wrap:
        argv = wrap(argv)
    proc = subprocess.Popen(argv, env=nodetest.clean_env(PM_ACCEPTED_SOCKET_FD=child.fileno(), **(env or {})),
                            pass_fds=[child.fileno()], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.close()
    pm.settimeout(timeout)
    responder = responder or Answers(answers)
    messages = []
    try:
        data = raw if raw is not None else request(doc)
        if chunks:
            off = 0
            for size in chunks:
                pm.sendall(data[off:off + size])
                off += size
                time.sleep(chunk_pause)  # lets each piece arrive on its own
            data = data[off:]
        if data:
            pm.sendall(data)
        if raw is not None and getattr(raw, "close_after", False):
            pm.shutdown(socket.SHUT_WR)
        while True:
            hdr = _recv_exact(pm, 12)
            if hdr is None:
                break
            assert len(hdr) == 12, f"stream ended inside a header: {hdr!r}"
            (length,) = struct.unpack(">I", hdr[8:12])
            payload = _recv_exact(pm, length - 12) or b""
            msg = decode(hdr, payload)
            messages.append(msg)
            if msg.kind in ("success", "failed"):
                continue
            answer = responder(msg)
            if answer:
                pm.sendall(answer)
                if getattr(answer, "close_after", False):
                    pm.shutdown(socket.SHUT_WR)
        out, err = proc.communicate(timeout=timeout)
    finally:
        pm.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return Result(messages, proc.returncode, err, proc.pid, time.monotonic() - started)


def _recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        try:
            part = sock.recv(n - len(buf))
        except ConnectionResetError:
            part = b""
        if not part:
            return None if not buf else buf
        buf += part
    return buf


class ClosingBytes(bytes):
    """Request bytes after which the stub closes its sending side."""
    close_after = True


_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libcrypt.crypt_gensalt.restype = ctypes.c_char_p
_libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]


def crypt(password, salt):
    return _libcrypt.crypt(password.encode(), salt.encode()).decode()


def hash_password(password, prefix="$6$"):
    salt = _libcrypt.crypt_gensalt(prefix.encode(), 0, None, 0).decode()
    return crypt(password, salt)
