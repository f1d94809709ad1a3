#!/usr/bin/python3
"""Main-loop stalls of the real application around a 10 MiB image (run by
hand, release build):

    cmake --preset release
    cmake --build --preset release -j4 --target nimbrel
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
        /usr/bin/python3 bench/bridge_stall.py build/release [runs]

The application runs in test mode on its loopback test configuration, driven
by WebKitWebDriver. Its stall probe (a 1 ms timer of high priority on the
window's main loop, shell/test_hooks.hpp) keeps the longest gap between its
ticks: the longest time anything held the loop. Figures, each against a
reference measured in the same run, `runs` times (default 10) alternating,
medians judged:

- the post: the composer posts a PNG of just under 10 MiB (chosen through
  the real file input, audience Friends), from the click on Post to the
  toast "Posted!" (about 14 MB of arguments); reference: the bare message
  handler beside the bridge receiving a text of the same size and answering
  a short one. Goal <= 1.3x.
- the load back: from "Posted!" until My Posts shows the new card with its
  image loaded; a Friends post's media are not served as files, so the card
  fetches the image with get_blob (about 14 MB of answer; checked: the image
  comes from an object address); reference: the bare handler receiving a
  short text and answering one of the answer's size. Goal <= 1.3x.
- the page's longest animation-frame gap during the post (click to toast),
  against one bare Base64 conversion of the same bytes in the page (the
  bytes joined into one binary text and handed to btoa once). Goal <= 1.5x.

The post is the user's own, so it shows in My Posts (the Feed lists followed
authors); each run deletes its post again, so that every run finds the same
list.
"""
import os
import struct
import sys
import zlib

from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support.ui import Select

from app_fixture import Build, Instance, end_session, verdict
from session import start_session, wait_for, wait_page_ready

TEN_MIB = 10 * 1024 * 1024
POST_ANSWER_CHARS = 2048  # a post record's JSON is well under this

HELPERS = r"""
window.__bench = {
  frames: null,
  startFrames() {
    const s = { max: 0, last: null, on: true };
    const step = (t) => {
      if (!s.on) return;
      if (s.last !== null) s.max = Math.max(s.max, t - s.last);
      s.last = t;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    this.frames = s;
  },
  stopFrames() {
    this.frames.on = false;
    return this.frames.max;
  },
  // Waits a few frames, so that a frame held up by the work is counted.
  settle() {
    return new Promise((resolve) => {
      let n = 0;
      const step = () => (++n >= 3 ? resolve() : requestAnimationFrame(step));
      requestAnimationFrame(step);
    });
  },
  until(predicate, ms) {
    const deadline = performance.now() + ms;
    return new Promise((resolve, reject) => {
      const poll = () => {
        let value;
        try {
          value = predicate();
        } catch (e) {
          reject(e);
          return;
        }
        if (value) resolve(value);
        else if (performance.now() > deadline) reject(new Error('timed out'));
        else setTimeout(poll, 5);
      };
      poll();
    });
  },
  bare(text, answerChars) {
    return window.webkit.messageHandlers.nimbrel_bare.postMessage([text, answerChars]);
  },
};
return true;
"""

# The bare handler: a text in, a text out, with the probe read around it.
BARE = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const text = 'x'.repeat(arguments[0]);
  const invoke = window.nimbrel.invoke;
  await invoke('test_stall_reset');
  const answer = await window.__bench.bare(text, arguments[1]);
  const stall = await invoke('test_stall_read');
  const got = answer === null ? 0 : answer.length;
  if (got !== arguments[1]) throw new Error('bare answer of ' + got + ' characters');
  return stall;
})().then(done, (e) => done({ error: String(e) }));
"""

POST = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const invoke = window.nimbrel.invoke;
  const bench = window.__bench;
  const list = document.getElementById('my-posts-list');
  for (const img of list.querySelectorAll('img')) img.dataset.benchOld = '1';
  const toast = document.getElementById('toast');
  const posted = new Promise((resolve, reject) => {
    const observer = new MutationObserver(() => {
      const text = toast.textContent;
      if (text === 'Posted!') {
        observer.disconnect();
        resolve();
      } else if (text.startsWith('Error')) {
        observer.disconnect();
        reject(new Error(text));
      }
    });
    observer.observe(toast, { childList: true, characterData: true, subtree: true });
  });
  await invoke('test_stall_reset');
  bench.startFrames();
  document.getElementById('post-btn').click();
  await posted;
  const post = await invoke('test_stall_read', { reset: true });
  await bench.settle();
  const frameGap = bench.stopFrames();
  const img = await bench.until(() => {
    const found = [...list.querySelectorAll('img.post-image')].find((i) => !i.dataset.benchOld);
    if (!found) return null;
    if (found.classList.contains('post-image-missing')) throw new Error('the image did not load');
    if (!found.dataset.benchSeen) {
      found.dataset.benchSeen = '1';
      found.scrollIntoView();
    }
    return found.complete && found.naturalWidth > 0 ? found : null;
  }, 120000);
  const load = await invoke('test_stall_read');
  return { post, load, frameGap, postId: img.dataset.postId, fromBlob: img.src.startsWith('blob:'),
           width: img.naturalWidth };
})().then(done, (e) => done({ error: String(e) }));
"""

BTOA = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const bench = window.__bench;
  const bytes = window.__benchBytes;
  bench.startFrames();
  await new Promise((resolve) => setTimeout(resolve, 50));
  const parts = [];
  for (let at = 0; at < bytes.length; at += 8192) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(at, at + 8192)));
  }
  const text = btoa(parts.join(''));
  await bench.settle();
  const frameGap = bench.stopFrames();
  return { frameGap, length: text.length };
})().then(done, (e) => done({ error: String(e) }));
"""


def png_file(path, limit):
    """A PNG of random pixels (so that it does not compress) just under `limit` bytes."""
    width = 1800
    row = width * 3 + 1
    height = (limit - 4096) // row
    raw = bytearray()
    noise = os.urandom(width * 3 * height)
    for y in range(height):
        raw.append(0)
        raw += noise[y * width * 3:(y + 1) * width * 3]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    body = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 0)) + chunk(b"IEND", b""))
    if len(body) > limit:
        raise AssertionError("the image came out %d bytes long" % len(body))
    with open(path, "wb") as f:
        f.write(body)
    return len(body), width


def checked(result):
    if isinstance(result, dict) and "error" in result:
        raise RuntimeError(result["error"])
    return result


def ms(stall):
    if not stall["running"] or stall["ticks"] < 1:
        raise RuntimeError("the stall probe did not tick: %s" % stall)
    return stall["longestGapUs"] / 1000.0


def first_run(driver):
    """Through the first-run chooser and the setup overlay, to My Posts."""
    run = driver.execute_script
    wait_for(lambda: run("return !!document.getElementById('first-run-new')"), timeout=30)
    driver.find_element(By.ID, "first-run-new").click()
    driver.find_element(By.ID, "setup-name").send_keys("Bench")
    driver.find_element(By.ID, "setup-btn").click()
    if not wait_for(lambda: run("return document.getElementById('setup-overlay').classList.contains('hidden')"),
                    timeout=30):
        raise RuntimeError("the setup overlay stayed")
    driver.find_element(By.ID, "welcome-ready-btn").click()
    driver.find_element(By.CSS_SELECTOR, '.tab[data-tab="myposts"]').click()
    if not wait_for(lambda: run("return document.getElementById('view-myposts').classList.contains('active')"),
                    timeout=30):
        raise RuntimeError("My Posts did not open")


def choose_image(driver, image):
    run = driver.execute_script
    driver.find_element(By.ID, "file-input").send_keys(image)
    if not wait_for(lambda: run("return document.querySelectorAll('#attachment-preview .attachment-item').length"),
                    timeout=60):
        raise RuntimeError("the composer did not take the image")


def load_reference_bytes(driver, image):
    """The same bytes in the page, through a file input of this script's own."""
    run = driver.execute_script
    run("const i = document.createElement('input'); i.type = 'file'; i.id = 'bench-bytes';"
        "i.style.position = 'fixed'; i.style.left = '0'; i.style.bottom = '0'; document.body.appendChild(i);")
    driver.find_element(By.ID, "bench-bytes").send_keys(image)
    size = driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; const i = document.getElementById('bench-bytes');"
        "i.files[0].arrayBuffer().then((b) => { window.__benchBytes = new Uint8Array(b); i.remove();"
        " done(window.__benchBytes.length); }, (e) => done(-1));")
    return size


def main():
    build = Build(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    build.need(build.app)
    instance = Instance()
    launch = None
    try:
        instance.enter()
        artifacts = instance.path("artifacts")
        os.makedirs(artifacts)
        image = instance.path("bench-image.png")
        size, width = png_file(image, TEN_MIB)
        base64_chars = 4 * ((size + 2) // 3)
        print("load before: %s" % os.popen("uptime").read().strip())
        print("image: %d bytes (%d wide), %d characters of Base64" % (size, width, base64_chars))

        launch = start_session(build.app, instance.args, artifacts, 1)
        driver = launch.driver
        driver.set_script_timeout(300)
        # Paths go to the file inputs as typed; the driver reads the files itself.
        driver.file_detector = UselessFileDetector()
        wait_page_ready(launch, "const b = document.getElementById('welcome-ready-btn'); return b && !b.disabled;",
                        120)
        first_run(driver)
        driver.execute_script(HELPERS)
        if load_reference_bytes(driver, image) != size:
            raise RuntimeError("the page did not read the image's bytes")

        post_ref, post_got, load_ref, load_got, frames_ref, frames_got = [], [], [], [], [], []
        for run in range(runs):
            # The post's arguments: the Base64 text and a few short fields.
            post_ref.append(ms(checked(driver.execute_async_script(BARE, base64_chars + 64, POST_ANSWER_CHARS))))
            content = "bench post %d" % run
            choose_image(driver, image)
            driver.find_element(By.ID, "post-content").send_keys(content)
            Select(driver.find_element(By.ID, "visibility-select")).select_by_value("friends")
            got = checked(driver.execute_async_script(POST))
            if not got["fromBlob"] or got["width"] != width:
                raise RuntimeError("the image came back another way: %s" % got)
            post_got.append(ms(got["post"]))
            load_got.append(ms(got["load"]))
            frames_got.append(got["frameGap"])
            load_ref.append(ms(checked(driver.execute_async_script(BARE, 16, base64_chars))))
            bare = checked(driver.execute_async_script(BTOA))
            if bare["length"] != base64_chars:
                raise RuntimeError("btoa gave %d characters" % bare["length"])
            frames_ref.append(bare["frameGap"])
            driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "window.nimbrel.invoke('delete_post', {postIdHex: arguments[0]}).then(() => done(true),"
                " (e) => done(String(e)));", got["postId"])
            print("  run %2d: post stall %6.1f ms (bare %6.1f)  load-back stall %6.1f ms (bare %6.1f)  "
                  "frame gap %6.1f ms (btoa %6.1f)"
                  % (run + 1, post_got[-1], post_ref[-1], load_got[-1], load_ref[-1], frames_got[-1],
                     frames_ref[-1]), flush=True)
        print("load after: %s" % os.popen("uptime").read().strip())
        print()
        results = [verdict("main-loop stall, post", post_ref, post_got, 1.3),
                   verdict("main-loop stall, load back", load_ref, load_got, 1.3),
                   verdict("page frame gap, post vs btoa", frames_ref, frames_got, 1.5)]
        print("all goals met" if all(results) else "some goals not met")
    finally:
        end_session(launch)
        instance.remove()


if __name__ == "__main__":
    main()
