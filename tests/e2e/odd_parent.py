#!/usr/bin/env python3
"""Starts a program as an odd parent would: the backstop's cases run the program through it.

    odd_parent.py --block-alarm PROGRAM ...        SIGALRM blocked, as the program inherits it
    odd_parent.py --full-output PROGRAM ...        stdout and stderr one pipe, full, never read
    odd_parent.py --stdout-room N PROGRAM ...      stdout a pipe with room for N bytes, never read
    odd_parent.py --alarm-after S PROGRAM ...      a stray SIGALRM from elsewhere S seconds in

The program replaces this process (exec), so it keeps its pid and its exit status is the run's.
"""

import argparse
import fcntl
import os
import signal
import sys
import time

F_SETPIPE_SZ = 1031
PAGE = 4096


def unread_pipe(room: int) -> int:
    """A pipe of one page whose reader never reads, with `room` bytes left; its write end. The
    read end stays open in the program, so that writing blocks rather than failing."""
    reader, writer = os.pipe()
    os.set_inheritable(reader, True)
    fcntl.fcntl(writer, F_SETPIPE_SZ, PAGE)
    os.set_blocking(writer, False)
    filler = PAGE - room
    while filler > 0:
        filler -= os.write(writer, b"#" * filler)
    os.set_blocking(writer, True)
    return writer


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--block-alarm", action="store_true")
    parser.add_argument("--full-output", action="store_true")
    parser.add_argument("--stdout-room", type=int)
    parser.add_argument("--alarm-after", type=float)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.block_alarm:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    if args.full_output:
        writer = unread_pipe(0)
        os.dup2(writer, 1)
        os.dup2(writer, 2)
    if args.stdout_room is not None:
        os.dup2(unread_pipe(args.stdout_room), 1)
    if args.alarm_after is not None:
        program = os.getpid()
        if os.fork() == 0:
            for fd in range(3):
                os.close(fd)
            time.sleep(args.alarm_after)
            os.kill(program, signal.SIGALRM)
            os._exit(0)
    os.execv(args.command[0], args.command)
    return 127


if __name__ == "__main__":
    sys.exit(main())
