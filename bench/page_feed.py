#!/usr/bin/python3
"""Feed scrolling benchmark on the real page in the real web engine (run by
hand, release build, real timers):

    cmake --preset release && cmake --build --preset release -j8 --target nimbrel_page_host
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
        /usr/bin/python3 bench/page_feed.py build/release/tests/page/nimbrel_page_host [runs]

The page host runs the application's page with a bridge of this script's own
(written to a temporary file and handed to the host as its stand-in): it
answers the feed's pages from a feed of 1,000 posts (five authors, 0 to 7
reactions, every fifth post with a picture whose blob file lies in the
host's asset scope, so that it loads by its asset address), and every other
command with an empty answer. Nothing is timed in the bridge.

Each run reloads the page, then in the same document
- the reference: 1,000 plain rows of the same texts, scrolled from the top to
  the end at a fixed step per animation frame;
- the feed: the Feed entered (after the first 30 s, whose refreshes draw
  the list again whatever it holds) and scrolled the same way to its end,
  pages appended as its sentinel comes near.
Frame intervals are the differences of requestAnimationFrame's timestamps.
Printed per run: p50, p95, p99 and the longest frame of both, the feed's
first page render time (from the frame that enters the screen to the cards
in the list) and the median append (from the sentinel coming near to the
cards in the list). Goals, judged on the median ratio over the runs: p95
within 1.5x and p99 within 2x of the plain rows'.
"""
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "page"))
from session import start_session, wait_page_ready  # noqa: E402

POSTS = 1000
STEP_PX = 120
# A bound on one scroll, so that a list that stops growing still ends the run.
MAX_FRAMES = 6000
AUTHORS = ["%02x" % (0x31 + i) * 32 for i in range(5)]
NAMES = ["Ann", "Bob", "Carl", "Dora", "Emil"]
EMOJI = ["👍", "❤️", "😂", "😢", "🔥", "👏", "🎉", "💯"]

# The bridge: the application's invoke and convertFileSrc, over a feed held
# in the page. Its feed and blob folder are filled in below.
BRIDGE = r"""
(() => {
  'use strict';
  delete window.__nimbrelContract;
  const FEED = __FEED__;
  const BLOBS = __BLOBS__;
  const answers = {
    get_node_info: { nodeId: 'ab'.repeat(32), connectString: '', displayName: 'Me', hasProfile: true,
      duplicateDetected: false, anchors: [] },
    list_identities: [], list_posting_identities: [], get_badge_counts: {}, get_network_summary: {},
  };
  function feedPage(args) {
    const before = args && args.beforeMs;
    const beforeId = args && args.beforeId;
    let start = 0;
    if (before) {
      start = FEED.findIndex((p) => p.timestampMs < before || (p.timestampMs === before && beforeId && p.id < beforeId));
      if (start < 0) start = FEED.length;
    }
    const posts = FEED.slice(start, start + (args.limit || 20));
    const last = posts[posts.length - 1];
    return { posts: JSON.parse(JSON.stringify(posts)), hasMore: start + posts.length < FEED.length,
      oldestMs: last ? last.timestampMs : null, oldestId: last ? last.id : null };
  }
  function invoke(name, args) {
    if (name === 'get_feed_page') return Promise.resolve(feedPage(args || {}));
    if (name === 'get_blob_path') return Promise.resolve(BLOBS + '/' + args.cidHex.slice(0, 2) + '/' + args.cidHex);
    if (Object.prototype.hasOwnProperty.call(answers, name)) return Promise.resolve(answers[name]);
    return Promise.resolve(null);
  }
  const convertFileSrc = (path) => 'asset://localhost/' + encodeURIComponent(String(path));
  Object.defineProperty(window, 'nimbrel', { value: Object.freeze({ invoke, convertFileSrc }), enumerable: false });
  window.__benchFeed = FEED;
})();
"""

# In the page: scrolls the window to its end at STEP px per frame, taking
# the frame intervals; for the feed, the end is the end once no sentinel is
# left (the list may still grow while one is).
SCROLL = r"""
const step = arguments[0];
const maxFrames = arguments[2];
const growing = arguments[1] === 'feed';
const more = () => growing && !!document.getElementById('feed-scroll-sentinel');
const frames = [];
await new Promise((done) => {
  let last = null;
  let still = 0;
  function frame(t) {
    if (last !== null) frames.push(t - last);
    last = t;
    if (frames.length >= maxFrames) { done(); return; }
    const end = document.documentElement.scrollHeight - window.innerHeight;
    if (window.scrollY >= end - 1) {
      if (!more() || ++still > 600) { done(); return; }
    } else {
      still = 0;
    }
    window.scrollBy(0, step);
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
});
return frames;
"""


def png(width, height, shade):
    raw = b"".join(b"\x00" + bytes((shade, 255 - shade, 128)) * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def feed(blobs):
    posts = []
    now = int(time.time() * 1000)
    for i in range(POSTS):
        author = i % 5
        attachments = []
        if i % 5 == 0:
            cid = "%064x" % (0xb10b0000 + i)
            folder = os.path.join(blobs, cid[:2])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, cid), "wb") as f:
                f.write(png(160, 90, i % 256))
            attachments.append({"cid": cid, "mimeType": "image/png", "sizeBytes": 0})
        reactions = [{"emoji": EMOJI[k], "count": 1 + (i + k) % 4, "reactedByMe": k == 0 and i % 3 == 0}
                     for k in range(i % 8)]
        posts.append({
            "id": "%064x" % (0xf00d0000 + i), "author": AUTHORS[author], "authorName": NAMES[author],
            "content": "Post %d from %s: a line of text of the kind people write, long enough to wrap once on a "
                       "narrow window." % (i, NAMES[author]),
            "timestampMs": now - i * 60000, "isMe": False, "visibility": "public", "intentKind": "public",
            "decryptedContent": None, "attachments": attachments, "recipients": [], "reactionCounts": reactions,
            "commentCount": i % 3, "asPersona": None})
    return posts


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def figures(frames):
    return {"p50": percentile(frames, 0.5), "p95": percentile(frames, 0.95), "p99": percentile(frames, 0.99),
            "max": max(frames), "frames": len(frames)}


def line(label, f):
    return "%-10s p50 %5.1f ms  p95 %5.1f ms  p99 %5.1f ms  longest %6.1f ms  (%d frames)" % (
        label, f["p50"], f["p95"], f["p99"], f["max"], f["frames"])


def one_run(driver):
    run = driver.execute_script
    # The reference: plain rows of the same texts in the same document.
    run("const box = document.createElement('div'); box.id = 'bench-plain';"
        "box.innerHTML = window.__benchFeed.map(p => '<div class=\"bench-row\">' + p.authorName + ': ' + p.content"
        " + '</div>').join('');"
        "document.getElementById('view-welcome').appendChild(box); window.scrollTo(0, 0);")
    plain = run(SCROLL, STEP_PX, "plain", MAX_FRAMES)
    run("document.getElementById('bench-plain').remove(); window.scrollTo(0, 0);")
    # Refreshes in the first 30 s draw the list again whatever it holds: the
    # feed is entered after them.
    wait_page_ready_for(driver, "return performance.now() > 31000;", 90)
    # The feed: the first page timed from the frame that enters the screen.
    # Each sentinel's coming near is taken at the time its intersection was
    # computed (the entry's own time), not when this observer's callback runs:
    # the page's observer may run first and append within the same task, so
    # a callback's time would fall after the cards it stands for. The two
    # lists are paired after the scroll.
    run("window.__bench = {near: [], added: [], first: null};"
        "const list = document.getElementById('feed-list');"
        "const seen = new WeakSet();"
        "let watched = null;"
        "const near = new IntersectionObserver((es) => { for (const e of es) {"
        "  if (e.isIntersecting && !seen.has(e.target)) {"
        "    seen.add(e.target); window.__bench.near.push(e.time); } } }, {rootMargin: '200px'});"
        "new MutationObserver((records) => {"
        "  const now = performance.now();"
        "  const added = records.some(r => [...r.addedNodes].some(n => n.classList && n.classList.contains('post')));"
        "  if (added && window.__bench.first === null) window.__bench.first = now - window.__bench.start;"
        "  else if (added) window.__bench.added.push(now);"
        "  const s = document.getElementById('feed-scroll-sentinel');"
        "  if (s && s !== watched) { watched = s; near.observe(s); }"
        "}).observe(list, {childList: true});"
        "requestAnimationFrame(() => { window.__bench.start = performance.now(); });"
        "document.querySelector('.tab[data-tab=\"feed\"]').click();")
    wait_page_ready_for(driver, "return window.__bench.first !== null;")
    frames = run(SCROLL, STEP_PX, "feed", MAX_FRAMES)
    bench = run("return [window.__bench.first, window.__bench.near, window.__bench.added,"
                " document.querySelectorAll('#feed-list .post').length,"
                " [...document.querySelectorAll('#feed-list img.post-image')].filter(i => i.src.startsWith('asset:')).length];")
    first, nears, added, cards, by_asset = bench
    return figures(plain), figures(frames), (first, appends_of(nears, added), cards, by_asset)


def appends_of(nears, added):
    """Each sentinel's coming near paired with the first batch of cards added
    at or after it: the append it started."""
    appends = []
    later = sorted(added)
    for t in sorted(nears):
        batch = next((a for a in later if a >= t), None)
        if batch is None:
            break
        appends.append(batch - t)
        later = [a for a in later if a > batch]
    return appends


def wait_page_ready_for(driver, condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not driver.execute_script(condition):
        if time.monotonic() > deadline:
            raise RuntimeError("timed out: " + condition)
        time.sleep(0.02)


def judge(name, ratios, goal):
    median = statistics.median(ratios)
    print("%-12s ratio %.2f (runs: %s)  goal <= %.1fx  %s" % (
        name, median, ", ".join("%.2f" % r for r in ratios), goal, "met" if median <= goal else "NOT MET"))
    return median <= goal


def main():
    host = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tmp = tempfile.mkdtemp(prefix="nimbrel-page-feed-")
    home = os.path.join(tmp, "home")
    app_data = os.path.join(home, ".local", "share", "net.nimbrel.desktop")
    blobs = os.path.join(app_data, "blobs")
    for d in (app_data, os.path.join(home, ".config"), os.path.join(home, ".cache")):
        os.makedirs(d, exist_ok=True)
    os.environ.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                       "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                       "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "ASAN_OPTIONS": "detect_leaks=0"})
    os.environ.pop("WAYLAND_DISPLAY", None)
    bridge = os.path.join(tmp, "bridge.js")
    with open(bridge, "w", encoding="utf-8") as f:
        f.write(BRIDGE.replace("__FEED__", json.dumps(feed(blobs))).replace("__BLOBS__", json.dumps(blobs)))
    launch = start_session(host, ["--stub", bridge], tmp, 1)
    driver = launch.driver
    driver.set_script_timeout(900)
    driver.set_window_size(800, 700)
    try:
        wait_page_ready(launch, "return document.readyState === 'complete' && !!window.__benchFeed;", 60)
        p95s, p99s = [], []
        for attempt in range(runs):
            driver.refresh()
            wait_page_ready(launch, "return document.readyState === 'complete' && !!window.__benchFeed"
                                    " && !document.getElementById('welcome-ready-btn').disabled;", 60)
            plain, feed_frames, (first, appends, cards, by_asset) = one_run(driver)
            print("run %d" % (attempt + 1))
            print("  " + line("plain rows", plain))
            print("  " + line("feed", feed_frames))
            print("  feed: %d cards, %d pictures by their asset address; first page %.1f ms; median append %.1f ms"
                  " over %d appends" % (cards, by_asset, first, statistics.median(appends) if appends else -1,
                                        len(appends)))
            p95s.append(feed_frames["p95"] / plain["p95"])
            p99s.append(feed_frames["p99"] / plain["p99"])
        ok = judge("p95", p95s, 1.5) & judge("p99", p99s, 2.0)
        return 0 if ok else 1
    finally:
        driver.quit()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
