"""Opening a run's files for reading, what kind of file a path holds, and
whether a run holds it.

The judge of a file's kind follows varnel-tool's, so that a reader given the
wrong file says what it found, in the tool's words, instead of decoding it
as something it is not.
"""
import fcntl
import os
import stat
import struct

CONTROL_BODY_BYTES = 2848
PACKED_BODY_BYTES = 32
PACKED_RECORD_BYTES = 40
SOURCE_RECORD_BYTES = 8
_SAMPLED_SOURCE_RECORDS = 64


def open_regular(path, what, block_device=False):
    """A descriptor of `path` for reading and its size. Non-blocking, so a
    FIFO named by mistake is refused instead of waiting for a writer."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            return fd, os.fstat(fd).st_size
        if block_device and stat.S_ISBLK(mode):
            return fd, os.lseek(fd, 0, os.SEEK_END)
        raise ValueError(f"{path}: {_kind_of_inode(mode)}, not {what}")
    except BaseException:
        os.close(fd)
        raise


def _kind_of_inode(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    return "not a regular file"


def read_at(fd, offset, n):
    return os.pread(fd, n, offset)


def _le32(data, at=0):
    return struct.unpack_from("<i", data, at)[0]


def _plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


def looks(fd, size):
    """(kind, description): kind one of "empty", "control", "line",
    "source" or None for no known kind."""
    if size == 0:
        return "empty", "an empty file"
    head = read_at(fd, 0, _SAMPLED_SOURCE_RECORDS * SOURCE_RECORD_BYTES + 8)
    if len(head) >= 4:
        lead = _le32(head)
        if lead >= CONTROL_BODY_BYTES and lead + 8 <= size:
            trail = read_at(fd, 4 + lead, 4)
            if len(trail) == 4 and _le32(trail) == lead:
                return "control", f"a control file (a record of {lead} body bytes)"
        if lead == PACKED_BODY_BYTES and len(head) >= PACKED_RECORD_BYTES and _le32(head, 36) == lead:
            records, rest = divmod(size, PACKED_RECORD_BYTES)
            more = f" and {_plural(rest, 'byte', 'bytes')} more" if rest else ""
            return "line", f"a line file ({_plural(records, 'record', 'records')} of 40 bytes{more})"
    sampled = min(len(head) // SOURCE_RECORD_BYTES, _SAMPLED_SOURCE_RECORDS)
    # Wavelengths above 1 nm in ascending order: what a list holds, and what
    # zero-filled or hand-made bytes rarely do.
    if sampled >= 2:
        kwl = struct.unpack_from(f"<{2 * sampled}i", head)[0::2]
        if kwl[0] > 0 and all(b >= a for a, b in zip(kwl, kwl[1:])):
            records = _plural(size // SOURCE_RECORD_BYTES, "record", "records")
            return "source", f"a source line list ({records} of 8 bytes, KWL ascending from {kwl[0]})"
    return None, "a file of no known kind"


_KIND_NAMES = {"control": "a control file", "line": "a line file", "source": "a source line list"}


def require_kind(fd, path, size, wanted):
    """Refuses a file that positively looks like another kind; an empty file
    and one of no known kind are left to the reader's own checks."""
    kind, description = looks(fd, size)
    if kind not in (wanted, "empty", None):
        raise ValueError(f"{path}: looks like {description}, not {_KIND_NAMES[wanted]}")


# struct flock on Linux: l_type, l_whence, l_start, l_len, l_pid, padded.
_FLOCK = "hhqqi4x"
_F_OFD_GETLK = getattr(fcntl, "F_OFD_GETLK", 36)


def run_holder(fd):
    """The pid of the run or varnel-tool command that holds the file (-1
    when the lock names none), or None. A run holds bytes 1 to 4 of its line
    file and control file exclusively from its start to its end; asking
    takes no lock, so no run is kept from starting."""
    probe = struct.pack(_FLOCK, fcntl.F_RDLCK, os.SEEK_SET, 1, 4, 0)
    try:
        answer = fcntl.fcntl(fd, _F_OFD_GETLK, probe)
    except OSError:
        return None
    l_type, _, _, _, pid = struct.unpack(_FLOCK, answer)
    if l_type == fcntl.F_UNLCK:
        return None
    return pid if pid > 0 else -1


def held_note(fd):
    """A sentence to add to a fault that a run appending right now explains."""
    pid = run_holder(fd)
    if pid is None:
        return ""
    who = f"a run (pid {pid})" if pid > 0 else "a run"
    return f"; {who} holds the file and may be appending to it: read it again once that run has ended"
