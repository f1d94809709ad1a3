#!/usr/bin/python3
"""Bridge round-trip benchmark on the real window (run by hand, release build):

    cmake --preset release
    cmake --build --preset release -j4 --target nimbrel nimbrel_e2e_node
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
        /usr/bin/python3 bench/bridge_bench.py build/release [runs]

The application runs in test mode on its loopback test configuration, on an
identity that follows another node and holds 10,000 of its public posts
(pulled beforehand by the end-to-end node program). Every figure is set
beside a reference measured in the same run, so that a busy machine shows
in both, and the ratio is printed beside its goal:

- one call at a time: p50 and p99 of the time per call, taken in the
  application as the gap between successive arrivals (the page's clock ticks
  in whole milliseconds), against a bare WebKit message handler that answers
  null at once (no conversion, no dispatcher, no thread hops); goals
  p50 <= 1.2x, p99 <= 2x the reference's;
- 50 calls outstanding: calls per second; goal >= 0.7x the reference's;
- a 10 MiB argument: median time of a call; goal <= 1.3x the reference's;
- get_feed_page of 20 posts, one call at a time, timed as above, against the
  bare handler's time per call plus the same call's in-process dispatch time
  (test_dispatch_time: the call handed to the dispatcher from the window's
  thread, timed to its answer); goals p50 <= 1.2x, p99 <= 2x, each
  percentile against the sum of the two references' same percentile.

Each measurement alternates reference and bridge, `runs` times (default 5);
the ratio of each run is printed, and the median of the runs is judged.
"""
import os
import shutil
import statistics
import sys
import tempfile

from app_fixture import Build, Instance, end_session, fill_followed
from session import start_session, wait_page_ready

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


FEED_POSTS = 10000
FEED_CALLS = 1000


def gaps_of(run, call, count, bare):
    """Makes `count` calls one at a time and answers the gaps between their
    arrivals in the application, in ms."""
    run("for (let i = 0; i < arguments[0]; i++) await %s; return 0;" % call, count)
    arrivals = run("return window.nimbrel.invoke('test_bridge_arrivals', {bare: arguments[0]});", bare)[-count:]
    if not bare:
        arrivals = arrivals[:-1]  # the arrivals query itself
    return [(b - a) / 1000.0 for a, b in zip(arrivals, arrivals[1:])]


def main():
    build = Build(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    build.need(build.app, build.node)
    work = tempfile.mkdtemp(prefix="nimbrel-bridge-bench-")
    instance = None
    launch = None
    try:
        print("load before: %s" % os.popen("uptime").read().strip())
        template, pulled = fill_followed(build.node, work, FEED_POSTS)
        if pulled != FEED_POSTS:
            raise RuntimeError("the identity pulled %d posts, not %d" % (pulled, FEED_POSTS))
        instance = Instance(template)
        instance.enter()
        os.environ["SPDLOG_LEVEL"] = "warn"
        artifacts = instance.path("artifacts")
        os.makedirs(artifacts)
        launch = start_session(build.app, instance.args, artifacts, 1)
        driver = launch.driver
        driver.set_script_timeout(300)
        wait_page_ready(launch, "return !!(window.nimbrel && window.nimbrel.invoke);", 120)
        run = driver.execute_script
        # Warm-up of both paths (JIT, allocators, threads).
        run("for (let i = 0; i < 2000; i++) { await window.nimbrel.invoke('test_echo', {value: i});"
            "  await %s(['test_echo', {value: i}]); } return 0;" % RAW)

        calls = 2000
        p50s, p99s = [], []
        for attempt in range(runs):
            figures = {}
            for label, call, bare in (("reference", RAW + "(['test_echo', {value: i}])", True),
                                      ("bridge", "window.nimbrel.invoke('test_echo', {value: i})", False)):
                gaps = gaps_of(run, call, calls, bare)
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

        feed_call = "window.nimbrel.invoke('get_feed_page', {limit: 20})"
        page = run("return %s;" % feed_call)
        if len(page["posts"]) != 20:
            raise RuntimeError("get_feed_page answered %d posts, not 20" % len(page["posts"]))
        run("for (let i = 0; i < 200; i++) await %s; return 0;" % feed_call)
        feed50s, feed99s = [], []
        for attempt in range(runs):
            bare = gaps_of(run, RAW + "(['test_echo', {value: i}])", FEED_CALLS, True)
            dispatch = [us / 1000.0 for us in run(
                "return window.nimbrel.invoke('test_dispatch_time',"
                " {command: 'get_feed_page', args: {limit: 20}, runs: arguments[0]});", FEED_CALLS)]
            got = gaps_of(run, feed_call, FEED_CALLS, False)
            ref50 = percentile(bare, 0.5) + percentile(dispatch, 0.5)
            ref99 = percentile(bare, 0.99) + percentile(dispatch, 0.99)
            print("get_feed_page, run %d: bare p50 %.3f ms p99 %.3f ms; in-process dispatch p50 %.3f ms p99 %.3f ms;"
                  " through the window p50 %.3f ms p99 %.3f ms"
                  % (attempt + 1, percentile(bare, 0.5), percentile(bare, 0.99), percentile(dispatch, 0.5),
                     percentile(dispatch, 0.99), percentile(got, 0.5), percentile(got, 0.99)))
            feed50s.append(percentile(got, 0.5) / ref50)
            feed99s.append(percentile(got, 0.99) / ref99)
        # Not judged: what the answer's text alone costs to cross, the bare
        # handler answering null against a text as long as the page's JSON.
        length = run("return JSON.stringify(arguments[0]).length;", page)
        mean = ("const t = performance.now(); for (let i = 0; i < 1000; i++)"
                " await window.webkit.messageHandlers.nimbrel_bare.postMessage(['', arguments[0]]);"
                " return (performance.now() - t) / 1000;")
        print("bare handler, mean of 1000: answering null %.3f ms, a text of %d characters %.3f ms"
              % (run(mean, 0), length, run(mean, length)))
        print("load after: %s" % os.popen("uptime").read().strip())

        print()
        results = [judge("one at a time, p50", p50s, 1.2),
                   judge("one at a time, p99", p99s, 2.0),
                   judge("50 outstanding, calls/s", rates, 0.7, at_most=False),
                   judge("10 MiB argument", bigs, 1.3),
                   judge("get_feed_page of 20, p50", feed50s, 1.2),
                   judge("get_feed_page of 20, p99", feed99s, 2.0)]
        print("all goals met" if all(results) else "some goals not met")
    finally:
        end_session(launch)
        if instance:
            instance.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
