"""The frame codec of the daemon's local socket, the one encoder and decoder of every
suite and peer. Standard library only: the programs that run inside a device image import
it with the image's interpreter.

A frame is four lowercase hex digits giving the body length N, then N body bytes. A body
is the message name, ",", the payload length in lowercase hex without padding, ",", the
payload and one zero byte.
"""

_HEX_DIGITS = b"0123456789abcdef"


def frame(body):
    """A frame of any body bytes, also of one that is no message body."""
    if len(body) > 0xFFFF:
        raise ValueError("body of %d bytes does not fit a frame" % len(body))
    return b"%04x" % len(body) + body


def encode_body(name, payload):
    return name.encode() + b"," + format(len(payload), "x").encode() + b"," + payload + b"\0"


def encode_frame(name, payload):
    return frame(encode_body(name, payload))


def parse_header(header):
    """The body length a 4-byte header announces, or None when it is not a header."""
    if len(header) != 4 or any(c not in _HEX_DIGITS for c in header):
        return None
    return int(header, 16)


def decode_body(body):
    """(name, payload) of a body written exactly as the format says; ValueError otherwise."""
    first = body.find(b",")
    second = body.find(b",", first + 1) if first > 0 else -1
    if first <= 0 or second < 0:
        raise ValueError("separators missing")
    name, field = body[:first], body[first + 1:second]
    if not field or any(c not in _HEX_DIGITS for c in field) or len(field) > 4:
        raise ValueError("bad length field %r" % field)
    length = int(field, 16)
    if format(length, "x").encode() != field:
        raise ValueError("length field %r is padded" % field)
    payload = body[second + 1:second + 1 + length]
    if len(payload) != length:
        raise ValueError("payload shorter than its length field")
    rest = body[second + 1 + length:]
    if rest != b"\0":
        raise ValueError("body does not end in exactly one zero byte after the payload")
    return name.decode("ascii", "replace"), payload


class FrameReader:
    """Cuts a byte stream into frames."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        """Yields ("frame", name, payload) and ("bad", reason, bytes) for what is complete."""
        self.buf += data
        while len(self.buf) >= 4:
            n = parse_header(self.buf[:4])
            if n is None:
                bad, self.buf = self.buf, b""
                yield ("bad", "header is not four lowercase hex digits", bad)
                return
            if len(self.buf) < 4 + n:
                return
            body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            try:
                name, payload = decode_body(body)
            except ValueError as err:
                yield ("bad", str(err), body)
            else:
                yield ("frame", name, payload)
