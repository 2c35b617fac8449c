"""What `top` costs with a long list: CPU time, bytes written per refresh, and how soon a key shows.

    /usr/bin/python3 bench/top_cost.py build/tarnu-native-host build/tarnu-app-sim [downloads] [seconds] [paused]

Starts tarnu-app-sim with `downloads` downloads (1000 by default) that keep moving, runs `top` on a
pseudo-terminal of 50 x 160 read through pyte, and for `seconds` (30 by default) counts the CPU time
the process used (/proc/PID/stat) and the bytes it wrote. With "paused" the downloads are added
without starting, so nothing moves: what a refresh costs when there is nothing to redraw. Then presses `j` twenty times and times each
press until the selection has moved on the emulated screen. Prints figures only; it fails nothing.
"""

import os
import pty
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import fcntl
import termios

import pyte

HOST, SIM = sys.argv[1], sys.argv[2]
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
PAUSED = len(sys.argv) > 5 and sys.argv[5] == "paused"
ROWS, COLUMNS = 50, 160


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    data = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNU_")}
    env.update(TARNU_DATA_DIR=data, TERM="xterm-256color")
    sim = subprocess.Popen([SIM, "--speed", "1000"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    while not (os.path.exists(f"{data}/ipc.json") and os.path.getsize(f"{data}/ipc.json")):
        time.sleep(0.05)
    links = [f"https://example.com/file{i}.bin?size={10**12}" for i in range(COUNT)]
    later = ["--later"] if PAUSED else []
    subprocess.run([HOST, "add", *links, *later], env=env, check=True, stdout=subprocess.DEVNULL)

    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    top = subprocess.Popen([HOST, "top"], env=env, stdin=slave, stdout=slave, stderr=slave,
                           start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    written = 0
    writes = 0

    def pump(timeout):
        nonlocal written, writes
        ready, _, _ = select.select([master], [], [], timeout)
        if ready:
            chunk = os.read(master, 1 << 20)
            written += len(chunk)
            writes += 1
            stream.feed(chunk)

    while f"{COUNT} downloads" not in screen.display[0]:
        pump(0.1)
    first_frame = written
    time.sleep(1.5)
    while True:  # drain
        ready, _, _ = select.select([master], [], [], 0)
        if not ready:
            break
        pump(0)
    written = writes = 0
    cpu0, t0 = cpu_seconds(top.pid), time.monotonic()
    while time.monotonic() - t0 < SECONDS:
        pump(0.2)
    cpu1, t1 = cpu_seconds(top.pid), time.monotonic()
    elapsed = t1 - t0
    print(f"downloads {COUNT}, terminal {ROWS}x{COLUMNS}, {elapsed:.1f} s")
    print(f"cpu: {cpu1 - cpu0:.2f} s of one core = {100 * (cpu1 - cpu0) / elapsed:.2f} %")
    print(f"first frame: {first_frame} bytes; then {written} bytes in {writes} writes "
          f"= {written / elapsed:.0f} bytes/s, {written / max(writes, 1):.0f} bytes per write")

    def selected_row():
        for r in range(2, ROWS):  # below the header and the titles
            if screen.buffer[r][0].reverse:
                return r
        return None

    delays = []
    for _ in range(20):
        before = selected_row()
        start = time.monotonic()
        os.write(master, b"j")
        while selected_row() == before and time.monotonic() - start < 5:
            pump(0.01)
        delays.append((time.monotonic() - start) * 1000)
        time.sleep(0.2)
    print(f"key to screen: median {statistics.median(delays):.1f} ms, max {max(delays):.1f} ms "
          f"(a frame is 1000 ms)")

    os.write(master, b"q")
    top.wait(timeout=10)
    sim.send_signal(signal.SIGTERM)
    sim.wait(timeout=10)


main()
