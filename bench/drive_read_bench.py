#!/usr/bin/env python3
"""Drive read benchmark.

Serves a large asset (256 MiB by default) and a folder of many entries (10,000)
from a loopback asset service, mounts the drive in sidecar mode, and reports
side by side, in one run:
  - MB/s of a direct `curl` of the asset's URL (the peer),
  - MB/s of a cold sequential read through the mount (served by range),
  - MB/s of a read of the same file after its prefetch has finished (served
    from the asset cache), and the prefetch's own rate,
  - the time of `ls -l` of the big folder, cold and cached.
Every read is checked byte for byte against the curl download.

Needs root (or FUSE rights), /dev/fuse, fusermount3, curl, g++ and the
cpp-httplib package, and a build of the drive program:
  cmake -S . -B build -G Ninja && ninja -C build tessivault-drive
  bench/drive_read_bench.py [--build build] [--size-mib 256] [--entries 10000]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "bench-token"
RUNS = 3


def wait_until(pred, seconds=60.0):
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            return pred()
        time.sleep(0.01)
    return True


def read_through(path, chunk=1 << 20):
    """Reads the whole file in 1 MiB chunks; (bytes, seconds)."""
    buf = bytearray(chunk)
    total = 0
    start = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buf)
            if not n:
                break
            total += n
    seconds = time.perf_counter() - start
    return total, seconds


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb", buffering=0) as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


class Drive:
    """The drive program mounted in sidecar mode at a fresh folder."""

    def __init__(self, exe, base_url, tmp, name, extra=()):
        self.mnt = os.path.join(tmp, name)
        self.log = open(os.path.join(tmp, name + ".log"), "wb")
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, ".config"))
        self.proc = subprocess.Popen(
            [exe, "--token", TOKEN, "--mount", self.mnt, "--api-url", base_url, *extra],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, env=env)
        if not wait_until(lambda: os.path.ismount(self.mnt) or self.proc.poll() is not None):
            raise SystemExit("the drive did not mount")
        if not os.path.ismount(self.mnt):
            raise SystemExit("the drive did not mount; see " + self.log.name)

    def close(self):
        subprocess.run(["fusermount3", "-u", "-z", self.mnt], check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def mb_per_s(nbytes, seconds):
    return nbytes / seconds / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="CMake build folder")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--entries", type=int, default=10000)
    args = ap.parse_args()

    exe = os.path.join(args.build, "sidecar", "tessivault-drive", "tessivault-drive")
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"no drive program at {exe}: build it first (ninja -C {args.build} tessivault-drive)")
    size = args.size_mib << 20

    tmp = tempfile.mkdtemp(prefix="drive-bench-")
    drives = []
    server = None
    try:
        server_exe = os.path.join(tmp, "drive_bench_server")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "cpp-httplib"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(ROOT, "bench", "drive_bench_server.cc"),
                        *flags, "-pthread", "-o", server_exe], check=True)
        server_log = open(os.path.join(tmp, "server.log"), "w+")
        server = subprocess.Popen([server_exe, str(args.size_mib), str(args.entries)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=server_log, text=True)
        port = int(server.stdout.readline().split()[1])
        base = f"http://127.0.0.1:{port}"
        url = base + "/blob/big"

        # The peer: curl straight from the service.
        reference = os.path.join(tmp, "reference.bin")
        subprocess.run(["curl", "-sS", "-o", reference, url], check=True)
        want = sha256_of(reference)
        os.unlink(reference)
        curl_rates = []
        for _ in range(RUNS):
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url],
                                 check=True, capture_output=True, text=True).stdout.split()
            curl_rates.append(mb_per_s(int(out[0]), float(out[1])))

        # Cold sequential reads by range (no asset cache).
        cold = Drive(exe, base, tmp, "mnt-cold")
        drives.append(cold)
        path = os.path.join(cold.mnt, "Bench", "big.bin")
        cold_rates = []
        for _ in range(RUNS):
            n, secs = read_through(path)
            assert n == size, (n, size)
            cold_rates.append(mb_per_s(n, secs))
        if sha256_of(path) != want:
            raise SystemExit("the cold read differs from the asset")

        # `ls -l` of the big folder on a fresh mount: cold, then cached.
        cold.close()
        drives.remove(cold)
        fresh = Drive(exe, base, tmp, "mnt-ls")
        drives.append(fresh)
        listing = os.path.join(fresh.mnt, "Many")

        def ls_seconds():
            start = time.perf_counter()
            subprocess.run(["ls", "-l", listing], check=True, stdout=subprocess.DEVNULL)
            return time.perf_counter() - start

        ls_cold = ls_seconds()
        ls_warm = ls_seconds()  # within a second: the kernel's attributes are still fresh too
        time.sleep(1.5)
        ls_listing_cache = ls_seconds()  # the kernel's caches expired, the drive's listing is reused
        fresh.close()
        drives.remove(fresh)

        # Prefetch into the asset cache, then reads served from it.
        cache = os.path.join(tmp, "cache")
        warm = Drive(exe, base, tmp, "mnt-cache", ["--cache-dir", cache])
        drives.append(warm)
        path = os.path.join(warm.mnt, "Bench", "big.bin")
        cached_copy = os.path.join(cache, "big")
        start = time.perf_counter()
        with open(path, "rb"):
            pass  # opening starts the prefetch
        if not wait_until(lambda: os.path.exists(cached_copy) and os.path.getsize(cached_copy) == size, 300):
            raise SystemExit("the prefetch did not finish")
        prefetch_rate = mb_per_s(size, time.perf_counter() - start)
        cache_rates = []
        for _ in range(RUNS):
            n, secs = read_through(path)
            assert n == size, (n, size)
            cache_rates.append(mb_per_s(n, secs))
        if sha256_of(path) != want or sha256_of(cached_copy) != want:
            raise SystemExit("the cached read differs from the asset")
        warm.close()
        drives.remove(warm)

        server.stdin.close()
        server.wait(timeout=30)
        server_log.seek(0)
        server_note = server_log.read().strip()
        server = None

        curl = statistics.median(curl_rates)
        cold_mb = statistics.median(cold_rates)
        cache_mb = statistics.median(cache_rates)
        print(f"drive read benchmark: {args.size_mib} MiB asset over loopback, median of {RUNS} runs")
        print(f"  direct curl of the URL            {curl:9.1f} MB/s")
        print(f"  cold read through the mount       {cold_mb:9.1f} MB/s  ({cold_mb / curl:.2f} x curl, by range)")
        print(f"  read after the prefetch           {cache_mb:9.1f} MB/s  ({cache_mb / curl:.2f} x curl, asset cache)")
        print(f"  the prefetch's own download       {prefetch_rate:9.1f} MB/s  ({prefetch_rate / curl:.2f} x curl)")
        print(f"ls -l of a folder of {args.entries} entries")
        print(f"  cold (listing fetched)            {ls_cold:9.3f} s")
        print(f"  cached, at once                   {ls_warm:9.3f} s")
        print(f"  cached, 1.5 s later               {ls_listing_cache:9.3f} s  (drive's listing cache only)")
        print(f"service: {server_note}")
    finally:
        for d in drives:
            d.close()
        if server is not None:
            server.stdin.close()
            server.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
