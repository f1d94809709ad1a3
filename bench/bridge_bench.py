#!/usr/bin/python3
"""Bridge round-trip benchmark on the real window (run by hand, release build):

    cmake --preset release && cmake --build --preset release -j8 --target nimbrel
    xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/bridge_bench.py build/release/desktop/nimbrel [runs]

Every figure is set beside a reference measured in the same run, a bare
WebKit message handler that answers null at once (no conversion, no
dispatcher, no thread hops), so that a busy machine shows in both, and the
ratio is printed beside its goal:

- one call at a time: p50 and p99 of the time per call, taken in the
  application as the gap between successive arrivals (the page's clock ticks
  in whole milliseconds); goals p50 <= 1.2x, p99 <= 2x the reference's;
- 50 calls outstanding: calls per second; goal >= 0.7x the reference's;
- a 10 MiB argument: median time of a call; goal <= 1.3x the reference's.

Each measurement alternates reference and bridge, `runs` times (default 5);
the ratio of each run is printed, and the median of the runs is judged.
"""
import os
import statistics
import sys
import tempfile

from selenium import webdriver

RAW = "window.webkit.messageHandlers.nimbrel_raw.postMessage"


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def judge(name, ratios, goal, at_most=True):
    median = statistics.median(ratios)
    met = median <= goal if at_most else median >= goal
    print("%-28s ratio %.2f (runs: %s)  goal %s %.1fx  %s"
          % (name, median, ", ".join("%.2f" % r for r in ratios), "<=" if at_most else ">=", goal,
             "met" if met else "NOT MET"))
    return met


def main():
    app = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    home = tempfile.mkdtemp(prefix="nimbrel-bench-")
    os.environ.update({"HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CACHE_HOME": home + "/cache",
                       "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "ASAN_OPTIONS": "detect_leaks=0",
                       "SPDLOG_LEVEL": "warn"})
    options = webdriver.WebKitGTKOptions()
    options.binary_location = app
    options.add_argument("--automation")
    options.set_capability("browserName", "nimbrel")
    driver = webdriver.WebKitGTK(options=options, service_log_path=os.path.join(home, "driver.log"))
    driver.set_script_timeout(300)
    try:
        run = driver.execute_script
        # Warm-up of both paths (JIT, allocators, threads).
        run("for (let i = 0; i < 2000; i++) { await window.nimbrel.invoke('test_echo', {value: i});"
            "  await %s(['test_echo', {value: i}]); } return 0;" % RAW)

        calls = 2000
        one_by_one = ("for (let i = 0; i < arguments[0]; i++) await %s; return 0;")
        p50s, p99s = [], []
        for attempt in range(runs):
            figures = {}
            for label, call, bare in (("reference", RAW + "(['test_echo', {value: i}])", True),
                                      ("bridge", "window.nimbrel.invoke('test_echo', {value: i})", False)):
                run(one_by_one % call, calls)
                arrivals = run("return window.nimbrel.invoke('test_bridge_arrivals', {bare: arguments[0]});",
                               bare)[-calls:]
                if not bare:
                    arrivals = arrivals[:-1]  # the arrivals query itself
                gaps = [(b - a) / 1000.0 for a, b in zip(arrivals, arrivals[1:])]
                figures[label] = (percentile(gaps, 0.5), percentile(gaps, 0.99))
            (r50, r99), (b50, b99) = figures["reference"], figures["bridge"]
            print("one at a time, run %d: reference p50 %.3f ms p99 %.3f ms; bridge p50 %.3f ms p99 %.3f ms"
                  % (attempt + 1, r50, r99, b50, b99))
            p50s.append(b50 / r50)
            p99s.append(b99 / r99)

        total = 20000
        window = ("const total = arguments[0], window_ = 50; let sent = 0, done = 0; const t = performance.now();"
                  "await new Promise(resolve => {"
                  "  const next = () => { if (sent >= total) return; const i = ++sent;"
                  "    %s.then(() => { if (++done === total) resolve(); else next(); }); };"
                  "  for (let k = 0; k < window_; k++) next(); });"
                  "return performance.now() - t;")
        rates = []
        for attempt in range(runs):
            ref = total / run(window % (RAW + "(['test_echo', {value: i}])"), total) * 1000
            got = total / run(window % "window.nimbrel.invoke('test_echo', {value: i})", total) * 1000
            print("50 outstanding, run %d: reference %.0f calls/s, bridge %.0f calls/s" % (attempt + 1, ref, got))
            rates.append(got / ref)

        big = ("const big = 'x'.repeat(10 * 1024 * 1024); const out = [];"
               "for (let i = 0; i < 8; i++) { const t = performance.now();"
               "  const n = await %s;"
               "  if (arguments[0] && n !== big.length) throw new Error('wrong length');"
               "  out.push(performance.now() - t); } return out;")
        bigs = []
        for attempt in range(runs):
            ref = run(big % (RAW + "(['test_length', {data: big}])"), False)
            got = run(big % "window.nimbrel.invoke('test_length', {data: big})", True)
            print("10 MiB argument, run %d: reference median %.0f ms (%s), bridge median %.0f ms (%s)"
                  % (attempt + 1, statistics.median(ref), ", ".join("%.0f" % t for t in ref),
                     statistics.median(got), ", ".join("%.0f" % t for t in got)))
            bigs.append(statistics.median(got) / statistics.median(ref))

        print()
        results = [judge("one at a time, p50", p50s, 1.2),
                   judge("one at a time, p99", p99s, 2.0),
                   judge("50 outstanding, calls/s", rates, 0.7, at_most=False),
                   judge("10 MiB argument", bigs, 1.3)]
        print("all goals met" if all(results) else "some goals not met")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
