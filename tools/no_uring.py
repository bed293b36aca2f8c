#!/usr/bin/env python3
"""Run a command in a process where the kernel refuses io_uring.

Installs a seccomp filter that makes io_uring_setup, io_uring_enter and
io_uring_register fail with ENOSYS, as on a kernel built without io_uring, then
replaces this process with the command. The filter is inherited by every child.

    python tools/no_uring.py -m pytest tests/python
"""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06

# io_uring_setup, io_uring_enter and io_uring_register share these numbers on both.
ARCHES = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
IO_URING_SYSCALLS = (425, 426, 427)


def _insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def install_filter():
    arch = ARCHES.get(platform.machine())
    if arch is None:
        raise SystemExit(f"no_uring: unsupported machine {platform.machine()}")
    setup, enter, register = IO_URING_SYSCALLS
    prog = b"".join([
        _insn(BPF_LD_W_ABS, 0, 0, 4),              # 0: arch
        _insn(BPF_JEQ_K, 0, 5, arch),              # 1: foreign arch -> allow
        _insn(BPF_LD_W_ABS, 0, 0, 0),              # 2: syscall number
        _insn(BPF_JEQ_K, 2, 0, setup),             # 3: -> refuse
        _insn(BPF_JEQ_K, 1, 0, enter),             # 4: -> refuse
        _insn(BPF_JEQ_K, 0, 1, register),          # 5: -> refuse / allow
        _insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | errno.ENOSYS),  # 6
        _insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),                 # 7
    ])
    count = len(prog) // 8
    buf = ctypes.create_string_buffer(prog, len(prog))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(count, ctypes.addressof(buf))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS) failed")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP) failed")


def main(argv):
    if not argv:
        raise SystemExit("usage: no_uring.py [-m module | script | -c code] [args...]")
    install_filter()
    # Arguments are for the Python running this script, unless an executable is named.
    if argv[0] in ("-m", "-c") or argv[0].endswith(".py"):
        argv = [sys.executable, *argv]
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main(sys.argv[1:])
