#!/usr/bin/python3
"""Bridge round-trip benchmark on the real window (run by hand, release build):

    cmake --preset release && cmake --build --preset release -j8 --target nimbrel
    xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/bridge_bench.py build/release/desktop/nimbrel

Prints p50/p99 of a trivial call made one at a time (timed in the application,
as the gap between successive arrivals at the bridge, since the page's clock
ticks in whole milliseconds), the rate with 50 calls outstanding, and the time
of a call with a 10 MiB argument, each beside a reference measured in the same
run: a bare WebKit message handler that answers null at once (no conversion,
no dispatcher, no thread hops), so that a busy machine shows in both. Goals: p50 < 0.3 ms, p99 < 1 ms;
>= 30,000 calls/s; 10 MiB < 100 ms.
"""
import os
import statistics
import sys
import tempfile

from selenium import webdriver


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    app = os.path.abspath(sys.argv[1])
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
        # Warm-up.
        run("for (let i = 0; i < 2000; i++) await window.nimbrel.invoke('test_echo', {value: i}); return 0;")

        calls = 2000
        raw = "window.webkit.messageHandlers.nimbrel_raw.postMessage(['test_echo', {value: i}])"
        full = "window.nimbrel.invoke('test_echo', {value: i})"
        for attempt in range(3):
            ref = run("const t = performance.now();"
                      "for (let i = 0; i < arguments[0]; i++) await %s;"
                      "return performance.now() - t;" % raw, calls)
            print("reference (bare WebKit handler answering null), run %d: %d calls in %.0f ms = %.3f ms a call"
                  % (attempt + 1, calls, ref, ref / calls))
            ms = run("const t = performance.now();"
                     "for (let i = 0; i < arguments[0]; i++) await window.nimbrel.invoke('test_echo', {value: i});"
                     "return performance.now() - t;", calls)
            arrivals = run("return window.nimbrel.invoke('test_bridge_arrivals');")[-(calls + 1):-1]
            gaps = [(b - a) / 1000.0 for a, b in zip(arrivals, arrivals[1:])]
            print("one at a time, run %d: %d calls in %.0f ms; p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms"
                  % (attempt + 1, calls, ms, percentile(gaps, 0.5), percentile(gaps, 0.9),
                     percentile(gaps, 0.99), max(gaps)))

        total = 20000
        for attempt in range(3):
            ref = run("const total = arguments[0], window_ = 50; let sent = 0, done = 0; const t = performance.now();"
                      "await new Promise(resolve => {"
                      "  const next = () => { if (sent >= total) return; const i = ++sent;"
                      "    %s.then(() => {"
                      "      if (++done === total) resolve(); else next(); }); };"
                      "  for (let k = 0; k < window_; k++) next(); });"
                      "return performance.now() - t;" % raw, total)
            print("reference, 50 outstanding, run %d: %.0f calls/s" % (attempt + 1, total / ref * 1000))
            ms = run("const total = arguments[0], window_ = 50; let sent = 0, done = 0; const t = performance.now();"
                     "await new Promise(resolve => {"
                     "  const next = () => { if (sent >= total) return; sent++;"
                     "    window.nimbrel.invoke('test_echo', {value: sent}).then(() => {"
                     "      if (++done === total) resolve(); else next(); }); };"
                     "  for (let i = 0; i < window_; i++) next(); });"
                     "return performance.now() - t;", total)
            print("50 outstanding, run %d: %d calls in %.0f ms = %.0f calls/s" % (attempt + 1, total, ms,
                                                                                 total / ms * 1000))

        times = run("const big = 'x'.repeat(10 * 1024 * 1024); const out = [];"
                    "for (let i = 0; i < 8; i++) { const t = performance.now();"
                    "  await window.webkit.messageHandlers.nimbrel_raw.postMessage(['test_length', {data: big}]);"
                    "  out.push(performance.now() - t); } return out;")
        print("reference, 10 MiB argument to the bare handler: %s ms (median %.0f ms)"
              % (", ".join("%.0f" % t for t in times), statistics.median(times)))
        times = run("const big = 'x'.repeat(10 * 1024 * 1024); const out = [];"
                    "for (let i = 0; i < 8; i++) { const t = performance.now();"
                    "  const n = await window.nimbrel.invoke('test_length', {data: big});"
                    "  if (n !== big.length) throw new Error('wrong length');"
                    "  out.push(performance.now() - t); } return out;")
        print("10 MiB argument: %s ms (median %.0f ms)" % (", ".join("%.0f" % t for t in times),
                                                           statistics.median(times)))
        times = run("const big = 'é'.repeat(5 * 1024 * 1024); const out = [];"
                    "for (let i = 0; i < 4; i++) { const t = performance.now();"
                    "  await window.nimbrel.invoke('test_length', {data: big}); out.push(performance.now() - t); }"
                    "return out;")
        print("10 MiB argument, two-byte characters: %s ms" % ", ".join("%.0f" % t for t in times))
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
