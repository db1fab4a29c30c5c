#!/usr/bin/env python3
"""Drive benchmark: every figure beside a reference measured in the same run.

Serves a large asset, a folder of many entries and the upload endpoint from a
loopback asset service (bench/drive_bench_server.cc), mounts the drive program
in sidecar mode, and prints, median of --runs runs:

  cold read      `dd bs=1M` through the mount, no cache folder, caches dropped
                 before: vs a direct `curl` of the asset's URL, and vs a loop of
                 1 MiB ranged GETs over one kept-alive connection
  prefetch       open of the file -> the asset cache's copy complete: vs a direct
                 `curl` download of the URL into a file beside it, and to /dev/null
  cached read    `dd bs=1M` through the mount after the prefetch: vs `dd` through
                 a bindfs passthrough of a local file of the same size, both from
                 a warm page cache
  new file       `cp` of a new file into the drive until the service has received
                 all of it: vs `curl -F file=@... -F dir=...` of the same file
  memory         the drive program's peak memory while a new file of --memory-mib
                 is written and uploaded: the larger of its peak resident size
                 (VmHWM) and the peak, sampled every 5 ms, of its resident size
                 plus the memory files it holds (they are not resident in it):
                 vs the file's size
  ls -l          `ls -l` of a folder of --entries entries on the drive, within the
                 drive's listing cache (the kernel's caches expired): vs `ls -l`
                 of a local folder of as many files (the cold listing is shown too)
  request loop   reads of the asset cache's copy through the mount, `dd bs=1M`
                 and `dd bs=4k iflag=direct` (a request per 4 KiB): the drive's own
                 request loop vs the same drive program serving with libfuse's
                 multithreaded loop (TESSIVAULT_DRIVE_LIBFUSE_LOOP=1), both
                 mounted at once and measured in turns

Every read is checked byte for byte once, and the service checks every upload.
--perf DIR / --strace DIR attach `perf record` (DWARF call graphs) / `strace -c -f` to the drive
program during each timed phase and keep what they write in DIR (the figures are
then distorted by the tool).

Before each cold read and each prefetch it drops the WHOLE MACHINE's page
cache (sync, then 3 > /proc/sys/vm/drop_caches), so every program on the
machine reads from disk again for a while; --only ls,upload,memory
measures without dropping it.

Columns of the table: the figure; the drive's value; the reference measured in
the same run (what it is, and its value); the ratio drive / reference; the
target that ratio should meet, followed by "ok" or "MISSED".

Needs root (drop_caches), /dev/fuse, fusermount3, bindfs (cached), curl, dd,
and the programs of the build folder it measures (--build):
  cmake --build build --target tessivault-drive drive_bench_server range_get_loop
(without the last two it builds them itself with g++, the cpp-httplib and
libcurl packages). Ports are loopback only; run it in a private network
namespace beside other users:
  unshare -n sh -c 'ip link set lo up && bench/drive_bench.py --runs 3'
Each phase is reported on the error output as it starts; anything missing
ends it at once with what to install or build.
"""

import argparse
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import build_folder

ROOT = build_folder.ROOT
BUILD_DIR = build_folder.DEFAULT  # the build folder measured (--build)
TOKEN = "bench-token"
MIB = 1 << 20
FIGURES = ("cold", "prefetch", "cached", "upload", "memory", "ls", "loop")


def wait_until(pred, seconds=60.0, step=0.001):
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            return pred()
        time.sleep(step)
    return True


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def dd_read(path, *dd_args):
    """Reads `path` with dd (bs=1M unless `dd_args` say otherwise); (bytes, seconds) as dd reports them."""
    out = subprocess.run(["dd", "if=" + path, "of=/dev/null", *(dd_args or ("bs=1M",))], check=True,
                         capture_output=True, text=True).stderr
    m = re.search(r"^(\d+) bytes .* copied, ([0-9.e+-]+) s", out, re.M)
    if not m:
        raise SystemExit("unexpected dd output: " + out)
    return int(m.group(1)), float(m.group(2))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb", buffering=0) as f:
        while True:
            block = f.read(MIB)
            if not block:
                return h.hexdigest()
            h.update(block)


def progress(text):
    print(text, file=sys.stderr, flush=True)


def preflight(only):
    """Fails at once, saying what to do, when something the chosen figures
    need is missing."""
    def fail(what):
        raise SystemExit("drive_bench: cannot run here: " + what)
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        fail("/dev/fuse is missing or closed to this user (load the fuse module, or run as root)")
    if only & {"cold", "prefetch", "cached"} and os.geteuid() != 0:
        fail("dropping the page cache (cold read, prefetch, cached) needs root; run as root or leave those out "
             "with --only")
    tools = ["fusermount3", "curl", "dd"] + (["bindfs"] if "cached" in only else [])
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        fail("not installed: " + ", ".join(missing) + " (scripts/install-deps --tests installs them)")


def build(tmp, source, name, packages):
    # The build folder's own copy when it has one (bench/CMakeLists.txt).
    prebuilt = os.path.join(BUILD_DIR, "bench", name)
    if os.access(prebuilt, os.X_OK):
        return prebuilt
    progress(f"building {name} with g++ (cmake --build {BUILD_DIR} --target {name} saves this)")
    exe = os.path.join(tmp, name)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(ROOT, "bench", source), *flags, "-pthread",
                    "-o", exe], check=True)
    return exe


class Service:
    """The loopback asset service; collects its UPLOAD lines as they come."""

    def __init__(self, exe, tmp, size_mib, entries):
        self.log = open(os.path.join(tmp, "server.log"), "w+")
        self.proc = subprocess.Popen([exe, str(size_mib), str(entries)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.base = f"http://127.0.0.1:{self.port}"
        self.uploads = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.uploads.put((time.perf_counter(), line.split(None, 4)))

    def wait_upload(self, seconds=600):
        """(time received, bytes, ok, dir, name) of the next upload."""
        try:
            at, f = self.uploads.get(timeout=seconds)
        except queue.Empty:
            raise SystemExit("the service received no upload")
        return at, int(f[1]), f[2] == "ok", f[3], f[4].rstrip("\n")

    def stats(self):
        return subprocess.run(["curl", "-sS", self.base + "/bench/stats"], check=True, capture_output=True,
                              text=True).stdout.strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.log.close()


class Drive:
    """The drive program mounted in sidecar mode at a fresh folder."""

    count = 0

    def __init__(self, exe, base_url, tmp, extra=(), env_extra=None):
        Drive.count += 1
        name = f"mnt-{Drive.count}"
        self.mnt = os.path.join(tmp, name)
        self.log = open(os.path.join(tmp, name + ".log"), "wb")
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, ".config"), **(env_extra or {}))
        self.proc = subprocess.Popen(
            [exe, "--token", TOKEN, "--mount", self.mnt, "--api-url", base_url, *extra],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, env=env)
        if not wait_until(lambda: os.path.ismount(self.mnt) or self.proc.poll() is not None, step=0.01):
            raise SystemExit("the drive did not mount")
        if not os.path.ismount(self.mnt):
            raise SystemExit("the drive did not mount; see " + self.log.name)

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise SystemExit("no " + key)

    def memory_files(self):
        """Bytes held in memory files (memfd) the program has open: memory it
        holds that its resident size does not show."""
        total = 0
        fds = f"/proc/{self.proc.pid}/fd"
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)).startswith("/memfd:"):
                    total += os.stat(os.path.join(fds, fd)).st_blocks * 512
            except OSError:
                pass
        return total

    def close(self):
        subprocess.run(["fusermount3", "-u", "-z", self.mnt], check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Profiler:
    """Attaches perf or strace to a process for one phase, if asked."""

    def __init__(self, perf_dir, strace_dir):
        self.perf_dir, self.strace_dir = perf_dir, strace_dir
        for d in (perf_dir, strace_dir):
            if d:
                os.makedirs(d, exist_ok=True)

    def attach(self, pid, phase):
        procs = []
        if self.perf_dir:
            out = os.path.join(self.perf_dir, phase + ".perf.data")
            procs.append(subprocess.Popen(["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,32768",
                                           "-o", out, "-p", str(pid)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if self.strace_dir:
            out = os.path.join(self.strace_dir, phase + ".strace")
            procs.append(subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if procs:
            time.sleep(1.0)  # both tools need a moment before they see anything
        return procs

    @staticmethod
    def detach(procs):
        for p in procs:
            p.send_signal(signal.SIGINT)
        for p in procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def median(xs):
    return statistics.median(xs)


def write_repeated(src, path, size):
    """Writes `size` bytes of `src`'s content repeated (the service expects
    uploads to hold the asset's bytes so)."""
    with open(src, "rb") as f:
        block = f.read()
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(left, len(block))
            out.write(block[:n])
            left -= n


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, drive, reference, ratio, target, ok):
        self.rows.append((figure, drive, reference, ratio, target, ok))

    def print(self):
        w = [max(len(str(r[i])) for r in self.rows + [("figure", "drive", "reference", "ratio", "target", "")])
             for i in range(5)]
        head = ("figure", "drive", "reference", "ratio", "target")
        print("  ".join(h.ljust(w[i]) for i, h in enumerate(head)))
        for r in self.rows:
            mark = "" if r[5] is None else ("  ok" if r[5] else "  MISSED")
            print("  ".join(str(r[i]).ljust(w[i]) for i in range(5)) + mark)


def mbs(nbytes, seconds):
    return nbytes / seconds / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=build_folder.DEFAULT, help="CMake build folder (default: %(default)s)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each figure; the median is shown")
    ap.add_argument("--size-mib", type=int, default=256, help="size of the asset read")
    ap.add_argument("--upload-mib", type=int, default=100, help="size of the new file copied in")
    ap.add_argument("--memory-mib", type=int, default=1024, help="size of the new file of the memory figure")
    ap.add_argument("--entries", type=int, default=10000, help="entries of the listed folder")
    ap.add_argument("--only", default=",".join(FIGURES), help="figures to measure: " + ",".join(FIGURES))
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--perf", metavar="DIR", help="perf record the drive during each phase into DIR")
    ap.add_argument("--strace", metavar="DIR", help="strace -c -f the drive during each phase into DIR")
    args = ap.parse_args()
    only = set(args.only.split(","))
    if not only <= set(FIGURES):
        raise SystemExit("--only takes " + ",".join(FIGURES))

    global BUILD_DIR
    BUILD_DIR = args.build
    build_folder.cache(args.build)  # a build folder at all
    exe, = build_folder.programs(args.build, "sidecar/tessivault-drive/tessivault-drive")
    preflight(only)
    size = args.size_mib * MIB
    runs = args.runs
    prof = Profiler(args.perf, args.strace)

    tmp = tempfile.mkdtemp(prefix="drive-bench-")
    drives, bind_mounts = [], []
    service = None
    table = Table()
    results = {}
    notes = []
    try:
        server_exe = build(tmp, "drive_bench_server.cc", "drive_bench_server", ["cpp-httplib"])
        loop_exe = build(tmp, "range_get_loop.cc", "range_get_loop", ["libcurl"])
        progress(f"starting the loopback asset service ({args.size_mib} MiB asset, {args.entries} entries)")
        service = Service(server_exe, tmp, args.size_mib, args.entries)
        base = service.base
        url = base + "/blob/big"

        # The asset's bytes, for the checks and as the local peer file.
        asset = os.path.join(tmp, "asset.bin")
        subprocess.run(["curl", "-sS", "-o", asset, url], check=True)
        want = sha256_of(asset)
        service.stats()

        def curl_get(out):
            res = subprocess.run(["curl", "-sS", "-o", out, "-w", "%{size_download} %{time_total}", url],
                                 check=True, capture_output=True, text=True).stdout.split()
            assert int(res[0]) == size, res
            return float(res[1])

        if "cold" in only:
            progress(f"cold read: {runs} runs, each dropping the machine's page cache")
            drive = Drive(exe, base, tmp)
            drives.append(drive)
            path = os.path.join(drive.mnt, "Bench", "big.bin")
            if sha256_of(path) != want:
                raise SystemExit("the cold read differs from the asset")
            service.stats()
            cold, curl, loop = [], [], []
            procs = prof.attach(drive.proc.pid, "cold-read")
            for _ in range(runs):
                drop_caches()
                n, secs = dd_read(path)
                assert n == size, (n, size)
                cold.append(mbs(n, secs))
                drop_caches()
                curl.append(mbs(size, curl_get("/dev/null")))
                drop_caches()
                n, secs = map(float, subprocess.run([loop_exe, url, str(size), str(MIB)], check=True,
                                                    capture_output=True, text=True).stdout.split())
                loop.append(mbs(n, secs))
            Profiler.detach(procs)
            notes.append("cold reads, service saw: " + service.stats())
            drive.close()
            drives.remove(drive)
            c, r1, r2 = median(cold), median(curl), median(loop)
            table.add("cold read, dd bs=1M, no cache", f"{c:.0f} MB/s", f"curl {r1:.0f} MB/s", f"{c / r1:.2f}",
                      ">= 0.50", c / r1 >= 0.5)
            table.add("cold read vs 1 MiB range GETs", f"{c:.0f} MB/s", f"range loop {r2:.0f} MB/s",
                      f"{c / r2:.2f}", ">= 1.00", c / r2 >= 1.0)
            results.update(cold_mbs=c, curl_mbs=r1, range_loop_mbs=r2)

        if "prefetch" in only or "cached" in only:
            progress("prefetch and read after it")
            cache = os.path.join(tmp, "cache")
            drive = Drive(exe, base, tmp, ["--cache-dir", cache])
            drives.append(drive)
            path = os.path.join(drive.mnt, "Bench", "big.bin")
            copy = os.path.join(cache, "big")
            pre, curl, curl_null = [], [], []
            procs = prof.attach(drive.proc.pid, "prefetch")
            for i in range(runs):
                if os.path.exists(copy):
                    os.unlink(copy)
                drop_caches()
                start = time.perf_counter()
                with open(path, "rb"):
                    pass  # opening starts the prefetch
                if not wait_until(lambda: os.path.exists(copy) and os.path.getsize(copy) == size, 300):
                    raise SystemExit("the prefetch did not finish")
                pre.append(time.perf_counter() - start)
                drop_caches()
                out = os.path.join(cache, "curl-copy")
                curl.append(curl_get(out))
                os.unlink(out)
                curl_null.append(curl_get("/dev/null"))
            Profiler.detach(procs)
            if sha256_of(copy) != want:
                raise SystemExit("the prefetched copy differs from the asset")
            if "prefetch" in only:
                p, r, r0 = median(pre), median(curl), median(curl_null)
                table.add("prefetch: open -> copy complete", f"{p:.3f} s", f"curl into a file {r:.3f} s",
                          f"{p / r:.2f}", "<= 1.50", p / r <= 1.5)
                table.add("prefetch: open -> copy complete", f"{p:.3f} s", f"curl to /dev/null {r0:.3f} s",
                          f"{p / r0:.2f}", "<= 1.50", p / r0 <= 1.5)
                results.update(prefetch_s=p, curl_download_s=r, curl_null_s=r0)

            if "cached" in only:
                if sha256_of(path) != want:
                    raise SystemExit("the cached read differs from the asset")
                # The peer: bindfs over a folder holding a local file of the same size.
                peer_dir = os.path.join(tmp, "peer")
                os.makedirs(peer_dir, exist_ok=True)
                shutil.copyfile(asset, os.path.join(peer_dir, "big.bin"))
                bind = os.path.join(tmp, "bind")
                os.makedirs(bind, exist_ok=True)
                subprocess.run(["bindfs", peer_dir, bind], check=True)
                bind_mounts.append(bind)
                bind_path = os.path.join(bind, "big.bin")
                if sha256_of(bind_path) != want:
                    raise SystemExit("the bindfs read differs from the asset")
                dd_read(copy)  # both local files warm
                dd_read(os.path.join(peer_dir, "big.bin"))
                mine, peer = [], []
                procs = prof.attach(drive.proc.pid, "cached-read")
                for _ in range(runs):
                    n, secs = dd_read(path)
                    assert n == size
                    mine.append(mbs(n, secs))
                    n, secs = dd_read(bind_path)
                    assert n == size
                    peer.append(mbs(n, secs))
                Profiler.detach(procs)
                m, r = median(mine), median(peer)
                table.add("read after prefetch, dd bs=1M", f"{m:.0f} MB/s", f"bindfs {r:.0f} MB/s", f"{m / r:.2f}",
                          ">= 0.90", m / r >= 0.9)
                results.update(cached_mbs=m, bindfs_mbs=r)
            drive.close()
            drives.remove(drive)

        def new_file(mib):
            src = os.path.join(tmp, f"new-{mib}.bin")
            if not os.path.exists(src):
                write_repeated(asset, src, mib * MIB)
            with open(src, "rb") as f:  # warm
                while f.read(8 * MIB):
                    pass
            return src

        def copy_in(drive, src, name):
            """cp of `src` into the drive; seconds until the service had it all."""
            start = time.perf_counter()
            subprocess.run(["cp", src, os.path.join(drive.mnt, "Bench", name)], check=True)
            at, n, ok, d, got = service.wait_upload()
            if (n, ok, d, got) != (os.path.getsize(src), True, "/Bench", name):
                raise SystemExit(f"the service received {n} bytes ({'ok' if ok else 'differing'}) of {got} in {d}")
            return at - start

        if "upload" in only:
            progress(f"new {args.upload_mib} MiB file copied in: {runs} runs")
            src = new_file(args.upload_mib)
            drive = Drive(exe, base, tmp)
            drives.append(drive)
            mine, curl = [], []
            procs = prof.attach(drive.proc.pid, "upload")
            for i in range(runs):
                mine.append(copy_in(drive, src, f"new-{i}.bin"))
                start = time.perf_counter()
                subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + TOKEN,
                                "-F", f"file=@{src};filename=curl-{i}.bin", "-F", "dir=/Bench",
                                base + "/api/dam/drive/upload"], check=True)
                curl.append(time.perf_counter() - start)
                at, n, ok, _, _ = service.wait_upload()
                if n != os.path.getsize(src) or not ok:
                    raise SystemExit("the curl upload arrived wrong")
            Profiler.detach(procs)
            drive.close()
            drives.remove(drive)
            m, r = median(mine), median(curl)
            table.add(f"new {args.upload_mib} MiB file: cp -> received", f"{m:.3f} s", f"curl -F POST {r:.3f} s",
                      f"{m / r:.2f}", "<= 1.50", m / r <= 1.5)
            results.update(upload_s=m, curl_post_s=r)

        if "memory" in only:
            progress(f"peak memory with a new {args.memory_mib} MiB file: {runs} runs")
            src = new_file(args.memory_mib)
            peaks = []
            for i in range(runs):
                drive = Drive(exe, base, tmp)
                drives.append(drive)
                sampled = [0]
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        try:
                            sampled[0] = max(sampled[0], drive.status("VmRSS") + drive.memory_files())
                        except (OSError, SystemExit):
                            pass
                        time.sleep(0.005)

                sampler = threading.Thread(target=sample)
                sampler.start()
                copy_in(drive, src, f"mem-{i}.bin")
                done.set()
                sampler.join()
                peaks.append(max(drive.status("VmHWM"), sampled[0]))
                drive.close()
                drives.remove(drive)
            p = median(peaks)
            fsize = args.memory_mib * MIB
            table.add(f"peak memory, new {args.memory_mib} MiB file", f"{p / MIB:.0f} MiB",
                      f"file size {fsize / MIB:.0f} MiB", f"{p / fsize:.2f}", "<= 1.25", p / fsize <= 1.25)
            results.update(peak_rss_bytes=p, memory_file_bytes=fsize)

        if "ls" in only:
            progress(f"ls -l of {args.entries} entries: {runs} runs")
            local = os.path.join(tmp, "local-many")
            os.makedirs(local, exist_ok=True)
            for i in range(args.entries):
                with open(os.path.join(local, f"file-{i:05d}.txt"), "wb") as f:
                    f.truncate(1000)

            def ls_seconds(folder):
                start = time.perf_counter()
                subprocess.run(["ls", "-l", folder], check=True, stdout=subprocess.DEVNULL)
                return time.perf_counter() - start

            ls_seconds(local)
            cold, cached, peer = [], [], []
            for _ in range(runs):
                drive = Drive(exe, base, tmp)
                drives.append(drive)
                folder = os.path.join(drive.mnt, "Many")
                cold.append(ls_seconds(folder))
                time.sleep(1.5)  # the kernel's entry and attribute caches (1 s) expire; the listing stays
                cached.append(ls_seconds(folder))
                peer.append(ls_seconds(local))
                drive.close()
                drives.remove(drive)
            c, w, r = median(cold), median(cached), median(peer)
            table.add(f"ls -l {args.entries} entries, listing cache", f"{w:.3f} s", f"local ls -l {r:.3f} s",
                      f"{w / r:.2f}", "<= 2.00", w / r <= 2.0)
            table.add(f"ls -l {args.entries} entries, cold", f"{c:.3f} s", f"local ls -l {r:.3f} s",
                      f"{c / r:.2f}", "(shown)", None)
            results.update(ls_cached_s=w, ls_cold_s=c, ls_local_s=r)

        if "loop" in only:
            cache = os.path.join(tmp, "loop-cache")
            ours = Drive(exe, base, tmp, ["--cache-dir", cache])
            drives.append(ours)
            theirs = Drive(exe, base, tmp, ["--cache-dir", cache], {"TESSIVAULT_DRIVE_LIBFUSE_LOOP": "1"})
            drives.append(theirs)
            copy = os.path.join(cache, "big")
            with open(os.path.join(ours.mnt, "Bench", "big.bin"), "rb"):
                pass  # opening starts the prefetch
            if not wait_until(lambda: os.path.exists(copy) and os.path.getsize(copy) == size, 300):
                raise SystemExit("the prefetch did not finish")
            paths = [os.path.join(d.mnt, "Bench", "big.bin") for d in (ours, theirs)]
            for p in paths:
                if sha256_of(p) != want:
                    raise SystemExit("a read of the cached copy differs from the asset")
            small_mib = min(args.size_mib, 64)

            big = {0: [], 1: []}
            small = {0: [], 1: []}
            procs = prof.attach(ours.proc.pid, "loop")
            for _ in range(runs):
                for i, p in enumerate(paths):
                    n, secs = dd_read(p)
                    assert n == size
                    big[i].append(mbs(n, secs))
                    n, secs = dd_read(p, "bs=4k", "iflag=direct", f"count={small_mib * 256}")
                    small[i].append(mbs(n, secs))
            Profiler.detach(procs)
            for d in (ours, theirs):
                d.close()
                drives.remove(d)
            b0, b1, s0, s1 = median(big[0]), median(big[1]), median(small[0]), median(small[1])
            table.add("request loop: cached read, dd bs=1M", f"{b0:.0f} MB/s", f"libfuse loop {b1:.0f} MB/s",
                      f"{b0 / b1:.2f}", ">= 1.00", b0 / b1 >= 1.0)
            table.add(f"request loop: cached read, dd bs=4k direct, {small_mib} MiB", f"{s0:.0f} MB/s",
                      f"libfuse loop {s1:.0f} MB/s", f"{s0 / s1:.2f}", ">= 1.00", s0 / s1 >= 1.0)
            results.update(loop_big_mbs=b0, libfuse_loop_big_mbs=b1, loop_small_mbs=s0, libfuse_loop_small_mbs=s1)

        print(f"drive benchmark: {args.size_mib} MiB asset, {args.upload_mib} MiB and {args.memory_mib} MiB new "
              f"files, {args.entries} entries, loopback service; median of {runs} runs")
        table.print()
        for n in notes:
            print(n)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        for d in drives:
            d.close()
        for b in bind_mounts:
            subprocess.run(["fusermount3", "-u", "-z", b], check=False)
        if service is not None:
            service.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
