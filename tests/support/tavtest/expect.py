"""What the daemon must report for a device image, worked out here from the image's files
and the daemon's binary alone: the attest items in walk order with their attribute texts
and digests, the end sums, and the measure sum and MAC."""

import hashlib
import os
import stat
import struct
import subprocess

# Hex digits of every digest and address the daemon writes: 5 and 6 swapped.
DIGITS = "0123465789abcdef"


def tavhex(data):
    return "".join(DIGITS[b >> 4] + DIGITS[b & 15] for b in data)


def sha1(data):
    return hashlib.sha1(data).digest()


# ---- text from outside the daemon ----------------------------------------------------------
# A file path or a DNS name is the device's or the sender's bytes. The daemon escapes it
# before it enters a report: printable ASCII stays, except the backslash and the bar; every
# other byte becomes a backslash, "x" and two lowercase hex digits.

REPORT_PATH_LIMIT = 1023  # characters of ats_fil.path (its field holds 1024 with the NUL)


def report_text(raw, limit=None):
    """The text the daemon reports for the bytes raw, at most limit characters long and
    never ending in part of an escape."""
    out = []
    size = 0
    for b in bytes(raw):
        piece = chr(b) if 0x20 <= b <= 0x7e and b not in b"\\|" else "\\x%02x" % b
        if limit is not None and size + len(piece) > limit:
            break
        out.append(piece)
        size += len(piece)
    return "".join(out)


def report_path(path):
    """The ats_fil path the daemon reports for an image path (a str from os functions)."""
    return report_text(os.fsencode(path), REPORT_PATH_LIMIT)


# ---- the ROM item --------------------------------------------------------------------------

def _elf_text_section(path):
    """(e_type, sh_addr, sh_size) of the first section named .text of a 64-bit ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "%s is not a 64-bit ELF file" % path
    e_type = struct.unpack_from("<H", data, 16)[0]
    shoff, = struct.unpack_from("<Q", data, 40)
    shnum, shstrndx = struct.unpack_from("<HH", data, 60)
    def header(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + 64 * i)
    names_off = header(shstrndx)[4]
    for i in range(shnum):
        name_off, _, _, addr, _, size = header(i)
        start = names_off + name_off
        if data[start:data.index(b"\0", start)] == b".text":
            return e_type, addr, size
    raise AssertionError("%s has no .text section" % path)


def _load_base(pid, binary_host_path):
    """Where the kernel mapped a position-independent binary in process pid."""
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and parts[2] == "00000000" and \
                    os.path.realpath(parts[5]) == os.path.realpath(binary_host_path):
                return int(parts[0].split("-")[0], 16)
    raise AssertionError("%s is not mapped in process %d" % (binary_host_path, pid))


# objcopy of the binutils for each ELF machine (e_machine) a tavd can be built for.
_OBJCOPY = {62: "objcopy", 183: "aarch64-linux-gnu-objcopy"}


def text_bytes(binary, workdir):
    """The bytes of the .text section, as objcopy (the one for the binary's machine)
    extracts them."""
    with open(binary, "rb") as f:
        machine = struct.unpack_from("<H", f.read(20), 18)[0]
    out = os.path.join(workdir, "text.bin")
    subprocess.run([_OBJCOPY.get(machine, "objcopy"), "-O", "binary", "--only-section=.text",
                    binary, out], check=True)
    with open(out, "rb") as f:
        return f.read()


def rom_item(binary, pid, workdir):
    """(path, attribute, digest, code bytes) of the ROM item of the daemon running as pid."""
    e_type, addr, size = _elf_text_section(binary)
    if e_type == 3:  # ET_DYN: the section lies at the load address plus its link address
        addr += _load_base(pid, binary)
    code = text_bytes(binary, workdir)
    assert len(code) == size, ".text of %s: objcopy gave %d bytes, the header %d" % (
        binary, len(code), size)
    path = "mem:%s/%s" % (tavhex(addr.to_bytes(8, "big")), tavhex(size.to_bytes(8, "big")))
    return path, "type:2", sha1(code), code


# ---- the file items ------------------------------------------------------------------------

def _by_bytes(names):
    """Names in the order of their bytes, the order of the daemon's listing."""
    return sorted(names, key=os.fsencode)


def _subdirs(d):
    return _by_bytes(e.name for e in os.scandir(d) if e.is_dir(follow_symlinks=False))


def _collect(d, out):
    """Every directory below d, each followed by its own tree, subdirectories in descending
    name order (the order in which the daemon lists them)."""
    for name in reversed(_subdirs(d)):
        sub = os.path.join(d, name)
        out.append(sub)
        _collect(sub, out)


def walk(root, protected_paths):
    """The image paths of the files the daemon reports, in its walk order: every regular
    file, empty ones too; links, pipes and other non-regular files are left out."""
    files = []
    for p in protected_paths:
        host = root + p
        if not os.path.exists(host):
            continue
        st = os.stat(host)
        if stat.S_ISREG(st.st_mode):
            files.append(p)
            continue
        if not stat.S_ISDIR(st.st_mode):
            continue
        dirs = [host]
        _collect(host, dirs)
        for d in dirs:
            names = _by_bytes(e.name for e in os.scandir(d) if e.is_file(follow_symlinks=False))
            files.extend(os.path.join(d, name)[len(root):] for name in names)
    return files


def file_type(path, data):
    """The type code, decided by the path as the file scan sees it (its raw bytes)."""
    path = os.fsencode(path)
    is_elf = len(data) >= 11 and data[:4] == b"\x7fELF"
    if is_elf:
        return 1 if len(path) >= 4 and (path.endswith(b".so") or path.endswith(b".ko")) else 2
    return 3 if len(path) >= 4 and path.endswith(b".sh") else 0


def file_items(root, protected_paths):
    """(path, attribute, digest, content) of every file item, in walk order; the path as
    the report carries it (escaped)."""
    items = []
    for p in walk(root, protected_paths):
        with open(root + p, "rb") as f:
            data = f.read()
        st = os.stat(root + p)
        attribute = "mode:%o|size:%d|type:%d" % (st.st_mode, st.st_size, file_type(p, data))
        items.append((report_path(p), attribute, sha1(data), data))
    return items


# ---- whole jobs ----------------------------------------------------------------------------

class Expected:
    """The reports of an attest job and the result of a measure job for one image."""

    def __init__(self, rom, files):
        # The file scan's last call yields an item with no path and nothing hashed.
        self.items = [rom] + files + [("", "", sha1(b""), b"")]

    def attest_items(self):
        """(path, attribute, sum) of every ats_fil report, in order."""
        return [(p, a, tavhex(d)) for p, a, d, _ in self.items]

    def total(self):
        return len(self.items)

    def digest_sum(self):
        return tavhex(sha1(b"".join(d for _, _, d, _ in self.items)))

    def attest_sum(self):
        return "file:" + self.digest_sum()

    def measure_mac(self, cmd):
        h = hashlib.sha1(cmd.to_bytes(8, "little"))
        for _, _, _, data in self.items:
            h.update(data)
        return tavhex(h.digest())
