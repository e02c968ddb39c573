"""The test agent's frame codec and the expectation helpers against the worked examples of
the daemon's frame format and digit table (no daemon needed)."""

import pytest

from tavtest import expect, frames


EXAMPLES = [
    # (name, payload, frame header, body length)
    ("soc_ul", bytes.fromhex("0801120141"), b"000f", 15),
    ("client_conn_status", b"connected", b"001f", 31),
    ("client_conn_status", b"disconnected", b"0022", 34),
    ("req_info", b"req_devinfo", b"0017", 23),
    ("resp_info", b"x" * 93, b"006b", 107),
    ("soc_ul", b"", b"000a", 10),
]


@pytest.mark.parametrize("name,payload,header,length", EXAMPLES)
def test_frames_of_the_worked_examples(name, payload, header, length):
    frame = frames.encode_frame(name, payload)
    assert frame[:4] == header
    assert len(frame) == 4 + length and frame.endswith(b"\0")
    assert frames.parse_header(frame[:4]) == length
    assert frames.decode_body(frame[4:]) == (name, payload)


def test_reader_cuts_a_stream_into_frames_whatever_the_pieces():
    stream = b"".join(frames.encode_frame(n, p) for n, p, _, _ in EXAMPLES)
    for piece in (1, 3, 7, len(stream)):
        reader = frames.FrameReader()
        got = []
        for i in range(0, len(stream), piece):
            got += list(reader.feed(stream[i:i + piece]))
        assert got == [("frame", n, p) for n, p, _, _ in EXAMPLES]


@pytest.mark.parametrize("header", [b"00A0", b"00g0", b" 0a0", b"0x10"])
def test_header_must_be_four_lowercase_hex_digits(header):
    assert frames.parse_header(header) is None
    assert frames.parse_header(b"00a0") == 160


@pytest.mark.parametrize("body", [
    b"soc_ul,5,\x08\x01\x12\x01\x41",          # no terminator
    b"soc_ul,05,\x08\x01\x12\x01\x41\0",       # padded length field
    b"soc_ul,A,0123456789\0",                  # uppercase length field
    b"soc_ul,6,\x08\x01\x12\x01\x41\0",        # payload shorter than announced
    b"soc_ul,3,abc\0\0",                       # bytes after the terminator
    b"soc_ul\0",                               # no separators
])
def test_bodies_not_written_exactly_as_the_format_says_are_refused(body):
    with pytest.raises(ValueError):
        frames.decode_body(body)


def test_payload_with_commas_and_zero_bytes_is_carried_unchanged():
    payload = b",\0,,\0"
    assert frames.decode_body(frames.encode_body("soc_dl", payload)) == ("soc_dl", payload)


def test_digit_table_swaps_five_and_six():
    assert expect.tavhex(expect.sha1(b"")) == "da39a3ee6e5b4b0d3266bfef96501890afd80709"
    assert expect.tavhex(expect.sha1(b"abc")) == "a9993e354705815aba3e26717860c25c9cd0d89d"
    assert expect.tavhex(b"\x56\x65") == "6556"


@pytest.mark.parametrize("path,data,code", [
    ("/lib/libx.so", b"\x7fELF" + b"\0" * 7, 1),
    ("/lib/mod.ko", b"\x7fELF" + b"\0" * 7, 1),
    ("/lib/libc.so.6", b"\x7fELF" + b"\0" * 7, 2),
    ("/a", b"\x7fELF" + b"\0" * 7, 2),
    ("/bin/x.sh", b"\x7fELF" + b"\0" * 6, 3),   # 10 bytes: not ELF
    ("/etc/inittab", b"id:3:initdefault:\n", 0),
])
def test_file_type_codes(path, data, code):
    assert expect.file_type(path, data) == code


def test_walk_order_lists_subdirectories_in_descending_order_after_their_parent(tmp_path):
    for rel in ("p/B.txt", "p/a.txt", "p/alpha/x", "p/beta/y", "p/beta/deep/z", "p/empty"):
        f = tmp_path / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(b"" if rel.endswith("empty") else b"1")
    (tmp_path / "p" / "link").symlink_to("a.txt")
    (tmp_path / "f").write_bytes(b"2")
    got = expect.walk(str(tmp_path), ["/missing", "/p", "/f"])
    # The empty file is an item too; the link is not.
    assert got == ["/p/B.txt", "/p/a.txt", "/p/empty", "/p/beta/y", "/p/beta/deep/z", "/p/alpha/x",
                   "/f"]
