#!/usr/bin/env python3
"""Desktop benchmark: the command bridge and terminal output, each beside a
reference measured in the same run.

  - round trip of a cheap synchronous command (pty_resize of a session that
    does not exist): 2,000 sequential calls (the median of the means of
    batches of 50, as the page's clock counts whole milliseconds), and the time per
    call of 2,000 calls with 64 in flight, for the desktop program and for a
    minimal GTK + WebKitGTK program answering through the same reply
    mechanism (qm-bench-webview);
  - a 64 MiB flood: a stand-in `claude` prints lines of 100 bytes as fast as
    it can; MB/s reaching the page's `listen` handler through a terminal
    session, beside a plain reader of a pseudo terminal running the same
    program (qm-bench-pty-reader, 4 KiB reads);
  - the median answer time of a bridge call made every 50 ms during the
    flood, beside the sequential round trip measured before it;
  - the peak memory (VmHWM) of the web page's process during the flood,
    beside its resident memory just before the flood.
The page counts the text it receives (with --check it also compares every
line with what the program printed).

It serves the page at the test variant's origin, 127.0.0.1 on the port the
build folder gave it (QUILLMERE_TEST_ORIGIN_PORT in its CMakeCache.txt), and
runs the programs of that build folder. After scripts/start (or any build):
  cmake --build build --target quillmere-test qm-bench-webview qm-bench-pty-reader
  unshare -n sh -c 'ip link set lo up && xvfb-run -a bench/desktop_bench.py --runs 3'
(the network namespace keeps other programs off the loopback port; plain
`xvfb-run -a bench/desktop_bench.py` works too). Each step is reported on the
error output as it starts; a program that ends early, or a page that never
loads, ends the benchmark within seconds with the reason.

Columns of the table: the figure, the desktop program's value, the
reference's value measured in the same run, their ratio (program /
reference), and what the reference is.
"""

import argparse
import http.server
import json
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import build_folder

SESSION = "bench"
LINE = "x" * 99  # with its newline, 100 bytes

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body><script>
(async () => {
  if (window.top !== window) return;
  const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) })
      .then((r) => r.json());
  try {
    const cfg = await post('/config', {});
    const q = window.quillmere;
    const cheap = () => q.invoke('pty_resize', { sessionId: 'no-such-session', rows: 1, cols: 1 });
    const out = {};
    for (let i = 0; i < 200; i++) await cheap();
    // The page's clock counts whole milliseconds: calls are timed in
    // batches, and the figure is the median of the batches' means.
    const seq = [];
    for (let b = 0; b < cfg.calls / cfg.batch; b++) {
      const t = performance.now();
      for (let i = 0; i < cfg.batch; i++) await cheap();
      seq.push((performance.now() - t) / cfg.batch);
    }
    seq.sort((a, b) => a - b);
    out.seq_median_ms = seq[seq.length >> 1];
    let started = 0;
    const t0 = performance.now();
    const worker = async () => { while (started < cfg.calls) { started++; await cheap(); } };
    await Promise.all(Array.from({ length: cfg.inflight }, worker));
    out.inflight_ms_per_call = (performance.now() - t0) / cfg.calls;

    if (cfg.flood) {
      await post('/before-flood', {});
      let chars = 0;
      let wrong = 0;
      let carry = '';
      let ended;
      const end = new Promise((r) => { ended = r; });
      const expectedLine = cfg.line + '\r\n';
      let events = 0;
      q.listen('pty_output_' + cfg.session, (text) => {
        chars += text.length;
        events++;
        if (!cfg.check) return;
        // The text is checked line by line, across event boundaries.
        let s = carry + text;
        let at = 0;
        for (;;) {
          const nl = s.indexOf('\n', at);
          if (nl < 0) break;
          if (nl - at + 1 !== expectedLine.length || s.substring(at, nl + 1) !== expectedLine) wrong++;
          at = nl + 1;
        }
        carry = s.substring(at);
      });
      q.listen('pty_exit_' + cfg.session, () => ended());
      const probes = [];
      let flooding = true;
      const t1 = performance.now();
      await q.invoke('pty_create', { sessionId: cfg.session, workspacePath: cfg.work });
      const prober = (async () => {
        while (flooding) {
          await new Promise((r) => setTimeout(r, cfg.probe_ms));
          if (!flooding) break;
          const t = performance.now();
          await cheap();
          probes.push(performance.now() - t);
        }
      })();
      await end;
      out.flood_seconds = (performance.now() - t1) / 1000;
      flooding = false;
      await prober;
      out.flood_chars = chars;
      out.flood_events = events;
      out.flood_bad_lines = wrong;
      out.flood_tail = carry;
      probes.sort((a, b) => a - b);
      out.probe_count = probes.length;
      out.probe_median_ms = probes.length ? probes[probes.length >> 1] : null;
      out.probe_max_ms = probes.length ? probes[probes.length - 1] : null;
    }
    await post('/result', { ok: true, value: out });
  } catch (e) {
    await post('/result', { ok: false, value: String((e && e.message) || e) });
  }
})();
</script></body></html>"""


class Bench:
    """What the page server answers and what the page reports."""

    def __init__(self):
        self.cond = threading.Condition()
        self.config = None
        self.result = None
        self.asked = False  # the page has asked for its configuration
        self.before_flood = None  # called when the page is about to start the flood


def make_handler(bench):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            if os.environ.get("BENCH_VERBOSE"):
                sys.stderr.write((a[0] % a[1:]) + "\n")

        def answer(self, body, kind="application/json"):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.answer(PAGE, "text/html; charset=utf-8")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)) or 0)
            if self.path == "/config":
                with bench.cond:
                    bench.asked = True
                self.answer(json.dumps(bench.config))
            elif self.path == "/before-flood":
                if bench.before_flood:
                    bench.before_flood()
                self.answer("null")
            elif self.path == "/result":
                with bench.cond:
                    bench.result = json.loads(body)
                    bench.cond.notify_all()
                self.answer("null")
            else:
                self.send_response(404)
                self.end_headers()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def web_processes(pid):
    found = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(p)
        except OSError:
            pass
    return found


def page_process(pid):
    """The web process with the most resident memory: the one showing the page."""
    procs = web_processes(pid)
    return max(procs, key=lambda p: status_kb(p, "VmRSS") or 0) if procs else None


def progress(text):
    print(text, file=sys.stderr, flush=True)


def log_tail(log, lines=15):
    log.seek(0)
    text = log.read().decode(errors="replace").splitlines()
    return "\n".join("  " + line for line in text[-lines:])


def run_page(bench, argv, env, config, url, timeout=float(os.environ.get("BENCH_TIMEOUT", 600)),
             load_timeout=float(os.environ.get("BENCH_LOAD_TIMEOUT", 30))):
    with bench.cond:
        bench.config = config
        bench.result = None
        bench.asked = False
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    memory = {}

    def before_flood():
        web = page_process(proc.pid)
        memory["web"] = web
        memory["before_kb"] = status_kb(web, "VmRSS") if web else None

    bench.before_flood = before_flood
    name = os.path.basename(argv[0])
    try:
        started = time.monotonic()
        with bench.cond:
            # Wakes every 200 ms to see whether the program is still there.
            while bench.result is None:
                bench.cond.wait(0.2)
                if bench.result is not None:
                    break
                waited = time.monotonic() - started
                if proc.poll() is not None:
                    raise SystemExit(f"{name} ended (status {proc.returncode}) before its page reported; "
                                     f"its output:\n{log_tail(log)}")
                if not bench.asked and waited > load_timeout:
                    raise SystemExit(f"{name}: its page never loaded from {url} within {load_timeout:.0f} s "
                                     f"(was {name} built in this build folder?); its output:\n{log_tail(log)}")
                if waited > timeout:
                    raise SystemExit(f"{name}: the page did not report within {timeout:.0f} s")
            result = bench.result
        if not result["ok"]:
            raise SystemExit(f"{os.path.basename(argv[0])}: the page failed: {result['value']}")
        value = result["value"]
        if "web" in memory and memory["web"]:
            value["web_before_kb"] = memory["before_kb"]
            value["web_peak_kb"] = status_kb(memory["web"], "VmHWM")
            value["own_peak_kb"] = status_kb(proc.pid, "VmHWM")
        return value
    finally:
        proc.kill()
        proc.wait()
        log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=build_folder.DEFAULT, help="CMake build folder (default: %(default)s)")
    ap.add_argument("--runs", type=int, default=3, help="runs; each figure is the median over them")
    ap.add_argument("--flood-mib", type=int, default=64)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--inflight", type=int, default=64)
    ap.add_argument("--check", action="store_true",
                    help="the page also checks every line it receives (costs the page time)")
    ap.add_argument("--probe-ms", type=int, default=50, help="pause between calls during the flood")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no DISPLAY: run it under a virtual display: xvfb-run -a " + " ".join(sys.argv))

    port = build_folder.port(args.build, "QUILLMERE_TEST_ORIGIN_PORT")
    program, reference, reader = build_folder.programs(
        args.build, "src/quillmere-test", "bench/qm-bench-webview", "bench/qm-bench-pty-reader")

    bench = Bench()
    try:
        server = Server(("127.0.0.1", port), make_handler(bench))
    except OSError as e:
        raise SystemExit(f"cannot serve the page on 127.0.0.1:{port} ({e.strerror}): another program holds it "
                         f"(a test run of this build folder?); wait for it or run in a network namespace")
    tmp = tempfile.mkdtemp(prefix="desktop-bench-")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        flood_bytes = args.flood_mib << 20
        bin_dir = os.path.join(tmp, "bin")
        work = os.path.join(tmp, "work")
        os.makedirs(bin_dir)
        os.makedirs(work)
        claude = os.path.join(bin_dir, "claude")
        with open(claude, "w") as f:
            f.write(f"#!/bin/sh\nyes '{LINE}' | head -c {flood_bytes}\n")
        os.chmod(claude, 0o755)
        lines, tail = divmod(flood_bytes, len(LINE) + 1)
        expected_chars = flood_bytes + lines  # the terminal turns each "\n" into "\r\n"

        env = dict(os.environ)
        env.update({
            "HOME": tmp,
            "XDG_DATA_HOME": os.path.join(tmp, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(tmp, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(tmp, ".config"),
            "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        })
        base = {"calls": args.calls, "batch": 50, "inflight": args.inflight, "probe_ms": args.probe_ms,
                "session": SESSION, "work": work, "line": LINE, "check": args.check}
        url = f"http://127.0.0.1:{port}/"

        figures = {k: [] for k in ("prog_seq", "ref_seq", "prog_par", "ref_par", "page_mb", "reader_mb",
                                   "probe", "probe_max", "peak_mb", "before_mb", "own_mb")}
        for run in range(args.runs):
            progress(f"run {run + 1}/{args.runs}: round trips of the reference program")
            ref = run_page(bench, [reference, url], env, dict(base, flood=False), url)
            progress(f"run {run + 1}/{args.runs}: round trips and the {args.flood_mib} MiB flood of the desktop program")
            prog = run_page(bench, [program], env, dict(base, flood=True), url)
            if prog["flood_chars"] != expected_chars or prog["flood_bad_lines"] or (
                    args.check and prog["flood_tail"] != LINE[:tail]):
                raise SystemExit(f"the page received other text than printed: {prog['flood_chars']} of "
                                 f"{expected_chars} characters, {prog['flood_bad_lines']} wrong lines")
            progress(f"run {run + 1}/{args.runs}: the flood through a plain pty reader")
            out = subprocess.run([reader, claude], check=True, capture_output=True, text=True, env=env).stdout
            plain = json.loads(out)
            if plain["bytes"] != expected_chars:
                raise SystemExit(f"the plain reader got {plain['bytes']} bytes, not {expected_chars}")
            figures["prog_seq"].append(prog["seq_median_ms"])
            figures["ref_seq"].append(ref["seq_median_ms"])
            figures["prog_par"].append(prog["inflight_ms_per_call"])
            figures["ref_par"].append(ref["inflight_ms_per_call"])
            figures["page_mb"].append(expected_chars / prog["flood_seconds"] / 1e6)
            figures["reader_mb"].append(plain["bytes"] / plain["seconds"] / 1e6)
            figures["probe"].append(prog["probe_median_ms"] if prog["probe_median_ms"] is not None
                                    else prog["flood_seconds"] * 1000)
            figures["probe_max"].append(prog["probe_max_ms"] or 0)
            figures["peak_mb"].append((prog.get("web_peak_kb") or 0) / 1024)
            figures["before_mb"].append((prog.get("web_before_kb") or 0) / 1024)
            figures["own_mb"].append((prog.get("own_peak_kb") or 0) / 1024)
            print(f"run {run + 1}: page {figures['page_mb'][-1]:.1f} MB/s, reader {figures['reader_mb'][-1]:.1f} MB/s, "
                  f"call during flood {figures['probe'][-1]:.1f} ms median ({prog['probe_count']} calls, "
                  f"max {figures['probe_max'][-1]:.0f} ms), {prog['flood_events']} events, page process peak {figures['peak_mb'][-1]:.0f} MB "
                  f"from {figures['before_mb'][-1]:.0f} MB, program peak {figures['own_mb'][-1]:.0f} MB", flush=True)

        m = {k: statistics.median(v) for k, v in figures.items()}
        print(f"\ndesktop benchmark, median of {args.runs} runs ({args.flood_mib} MiB flood)")
        print(f"{'figure':48} {'program':>12} {'reference':>12} {'ratio':>7}  reference")
        rows = [
            ("cheap command round trip, sequential (ms)", m["prog_seq"], m["ref_seq"], "minimal program"),
            (f"cheap command, {args.inflight} in flight (ms per call)", m["prog_par"], m["ref_par"],
             "minimal program"),
            ("flood text reaching the page (MB/s)", m["page_mb"], m["reader_mb"], "plain pty reader, 4 KiB"),
            ("bridge call during the flood, median (ms)", m["probe"], m["prog_seq"], "idle round trip"),
            ("page process peak during the flood (MB)", m["peak_mb"], m["before_mb"], "before the flood"),
        ]
        for name, value, ref, what in rows:
            print(f"{name:48} {value:12.3f} {ref:12.3f} {value / ref:7.2f}  {what}")
        print(f"{'page process growth during the flood (MB)':48} {m['peak_mb'] - m['before_mb']:12.1f}")
        print(f"{'program process peak (MB)':48} {m['own_mb']:12.1f}")
    finally:
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
