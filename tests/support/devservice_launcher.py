#!/usr/bin/env python3
"""devservice_launcher.py <corvantis-devservice> [--cert-dir DIR] [--lifetime SECONDS]

Starts local services on behalf of test programs that cannot start a Linux program themselves (the
Windows tests under Wine). Listens on 127.0.0.1, prints "port N" once, and for each connection:

  client:   start x<hex of switch 1> x<hex of switch 2> ...\\n
  launcher: port N\\n                (or "error <text>\\n", and the connection closes)
  client:   stop\\n
  launcher: exit N\\n | exit none\\n (none: it had to be killed), and the connection closes

The service is "corvantis-devservice --port 0 [--cert-dir DIR] <switches>" with its stdin a pipe
held here: --cert-dir gives it the certificates of the tree whose test CA the client trusts. It
lives while its connection is open; "stop" or the end of the connection stops it: its stdin closed
and SIGTERM, SIGKILL past a deadline. Switches travel in hex so that any byte (ill-formed UTF-8
included) reaches the service as the test wrote it. The launcher ends by itself after --lifetime
seconds (default 1200), stopping whatever still runs; SIGTERM and SIGINT do the same at once.
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

START_DEADLINE = 10.0
STOP_DEADLINE = 5.0
REQUEST_LINE_LIMIT = 1 << 20
POLL_SECONDS = 0.5

ending = threading.Event()
running = set()
running_lock = threading.Lock()


def exit_status(code):
    # As a POSIX parent words it: the exit code, or 128 + the signal that ended the process.
    return 128 - code if code < 0 else code


def stop_service(process):
    """Asks the service to end; its exit status, or None if it had to be killed."""
    try:
        process.stdin.close()
    except OSError:
        pass
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return exit_status(process.wait(timeout=STOP_DEADLINE))
    except subprocess.TimeoutExpired:
        process.kill()
        try:
            process.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            pass
        return None
    finally:
        with running_lock:
            running.discard(process)


def read_line(connection, limit_seconds):
    """One line from the client (without its end), or None past the deadline or at its end."""
    data = b""
    until = time.monotonic() + limit_seconds
    while b"\n" not in data:
        left = until - time.monotonic()
        if left <= 0 or ending.is_set() or len(data) > REQUEST_LINE_LIMIT:
            return None
        connection.settimeout(min(left, POLL_SECONDS))
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data[: data.index(b"\n")]


def parse_switches(line):
    words = line.split(b" ")
    if not words or words[0] != b"start":
        raise ValueError("expected a start request")
    switches = []
    for word in words[1:]:
        if not word.startswith(b"x"):
            raise ValueError("each switch is x followed by its bytes in hex")
        switches.append(bytes.fromhex(word[1:].decode("ascii")))
    return switches


def start_service(command, switches):
    """The running service and its port, or an error text."""
    process = subprocess.Popen([*command, *switches],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with running_lock:
        running.add(process)
    line = b""
    until = time.monotonic() + START_DEADLINE
    while b"\n" not in line:
        left = until - time.monotonic()
        if left <= 0:
            stop_service(process)
            return None, "the devservice did not print its port within 10 s"
        ready, _, _ = select.select([process.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 64)
        if not chunk:
            status = stop_service(process)
            return None, f"the devservice ended before printing its port (exit status {status})"
        line += chunk
    first = line[: line.index(b"\n")].decode("utf-8", "replace")
    if not first.startswith("port ") or not first[5:].isdigit():
        stop_service(process)
        return None, f"unexpected first line from the devservice: {first!r}"
    # Whatever the service prints later goes to our standard error, so its pipe never fills.
    threading.Thread(target=forward_output, args=(process,), daemon=True).start()
    return process, first[5:]


def forward_output(process):
    for chunk in iter(lambda: os.read(process.stdout.fileno(), 4096), b""):
        sys.stderr.buffer.write(chunk)
        sys.stderr.flush()


def serve(connection, command):
    with connection:
        request = read_line(connection, START_DEADLINE)
        if request is None:
            return
        try:
            switches = parse_switches(request)
        except ValueError as problem:
            connection.sendall(f"error {problem}\n".encode())
            return
        process, port = start_service(command, switches)
        if process is None:
            connection.sendall(f"error {port}\n".encode())
            return
        try:
            connection.sendall(f"port {port}\n".encode())
            # The client holds the service for as long as its test needs it, within our lifetime.
            command = read_line(connection, float("inf"))
        except OSError:
            command = None
        status = stop_service(process)
        if command == b"stop":
            try:
                connection.sendall(f"exit {'none' if status is None else status}\n".encode())
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="Starts local services for test programs.")
    parser.add_argument("devservice")
    parser.add_argument("--cert-dir")
    parser.add_argument("--lifetime", type=float, default=1200.0)
    arguments = parser.parse_args()
    command = [os.fsencode(arguments.devservice), b"--port", b"0"]
    if arguments.cert_dir:
        command += [b"--cert-dir", os.fsencode(arguments.cert_dir)]
    for name in (signal.SIGTERM, signal.SIGINT):
        signal.signal(name, lambda *_: ending.set())

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(POLL_SECONDS)
    print(f"port {listener.getsockname()[1]}", flush=True)

    until = time.monotonic() + arguments.lifetime
    while not ending.is_set() and time.monotonic() < until:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        threading.Thread(target=serve, args=(connection, command), daemon=True).start()
    ending.set()
    listener.close()
    with running_lock:
        left = list(running)
    for process in left:
        stop_service(process)


if __name__ == "__main__":
    main()
