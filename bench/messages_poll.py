#!/usr/bin/python3
"""The Messages screen's poll on a large identity, in the real application
(run by hand, release build):

    cmake --preset release
    cmake --build --preset release -j4 --target nimbrel nimbrel_e2e_node
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
        /usr/bin/python3 bench/messages_poll.py build/release [runs]

The identity holds 10,000 posts, 200 of them direct messages in 20
conversations (10 to each of 20 partners, further identities of the same
data folder so that each has a real key), filled beforehand by the
end-to-end node program. The application runs in test mode on its loopback
test configuration, driven by WebKitWebDriver, with the Messages screen
open and drawn.

The figure is one unchanged poll of the open screen, as its 5 s message
tick runs it: get_all_posts and list_follows together, the conversations
built from the answers and found unchanged. The page's modules keep their
functions to themselves, so the poll is timed in the page through the one
global it goes through: Promise.all, wrapped by this script to note when
the poll's pair of calls starts and, a task after the pair is answered (so
after the poll's own continuation has run), when it ended. Only a pair whose
first answer holds every stored post counts; the conversation list must
not change meanwhile (an unchanged poll draws nothing).

The reference, right after each poll, is one bare get_all_posts through the
same bridge from the same page, timed the same way; the longest main-loop
stall during it (the stall probe, shell/test_hooks.hpp) is printed beside
it, the share of the window's own thread in the call. `runs` (default 10)
of each, alternating; medians; goal <= 1.2x.
"""
import os
import shutil
import sys
import tempfile

from selenium.webdriver.common.by import By

from app_fixture import Build, Instance, end_session, fill_identity, verdict
from session import start_session, wait_for, wait_page_ready

PUBLIC_POSTS = 9800
CONVERSATIONS = 20
MESSAGES_EACH = 10
TOTAL = PUBLIC_POSTS + CONVERSATIONS * MESSAGES_EACH

WRAP = r"""
const total = arguments[0];
window.__polls = [];
window.__listChanges = 0;
new MutationObserver((records) => { window.__listChanges += records.length; })
  .observe(document.getElementById('conversations-list'), { childList: true, subtree: true, characterData: true,
                                                            attributes: true });
const all = Promise.all;
Promise.all = function (items) {
  const started = performance.now();
  const joined = all.call(this, items);
  if (Array.isArray(items) && items.length === 2) {
    joined.then((values) => {
      setTimeout(() => {
        if (Array.isArray(values[0]) && values[0].length === total) {
          window.__polls.push({ started, ended: performance.now() });
        }
      }, 0);
    }, () => {});
  }
  return joined;
};
return true;
"""

NEXT_POLL = r"""
const done = arguments[arguments.length - 1];
const seen = arguments[0];
const deadline = performance.now() + 20000;
const poll = () => {
  if (window.__polls.length > seen) {
    // The list's changes since the last poll waited for.
    done({ poll: window.__polls[seen], changes: window.__listChanges });
    window.__listChanges = 0;
  }
  else if (performance.now() > deadline) done({ error: 'no poll within 20 s' });
  else setTimeout(poll, 20);
};
poll();
"""

BARE = r"""
const done = arguments[arguments.length - 1];
const total = arguments[0];
const invoke = window.nimbrel.invoke;
invoke('test_stall_reset').then(() => {
  const started = performance.now();
  return invoke('get_all_posts').then((posts) => new Promise((resolve) => setTimeout(() => {
    const ended = performance.now();
    if (posts.length !== total) resolve({ error: posts.length + ' posts' });
    else invoke('test_stall_read').then((stall) => resolve({ ms: ended - started, stallUs: stall.longestGapUs }));
  }, 0)));
}).then(done, (e) => done({ error: String(e) }));
"""


def checked(result):
    if isinstance(result, dict) and "error" in result:
        raise RuntimeError(result["error"])
    return result


def open_messages(driver):
    """To the Messages screen, drawn (the identity has its profile, so no
    setup overlay covers the page)."""
    run = driver.execute_script
    if not run("return document.getElementById('setup-overlay').classList.contains('hidden')"):
        raise RuntimeError("the setup overlay is shown")
    driver.find_element(By.ID, "welcome-ready-btn").click()
    driver.find_element(By.CSS_SELECTOR, '.tab[data-tab="messages"]').click()
    if not wait_for(lambda: run("return document.querySelectorAll('#conversations-list .conversation-card').length")
                    == CONVERSATIONS, timeout=60):
        raise RuntimeError("the Messages screen did not show %d conversations" % CONVERSATIONS)


def main():
    build = Build(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    build.need(build.app, build.node)
    work = tempfile.mkdtemp(prefix="nimbrel-messages-poll-")
    instance = None
    launch = None
    try:
        print("load before: %s" % os.popen("uptime").read().strip())
        template, counted = fill_identity(build.node, work, PUBLIC_POSTS, CONVERSATIONS, MESSAGES_EACH, "Bench")
        print("identity filled: %d posts, %d of them direct messages (the node counts %d stored)"
              % (TOTAL, CONVERSATIONS * MESSAGES_EACH, counted["posts"]))
        instance = Instance(template)
        instance.enter()
        artifacts = instance.path("artifacts")
        os.makedirs(artifacts)
        launch = start_session(build.app, instance.args, artifacts, 1)
        driver = launch.driver
        driver.set_script_timeout(120)
        wait_page_ready(launch, "const b = document.getElementById('welcome-ready-btn'); return b && !b.disabled;",
                        120)
        open_messages(driver)
        listed = checked(driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.nimbrel.invoke('get_all_posts').then((p) => done(p.length), (e) => done({error: String(e)}));"))
        if listed < TOTAL:
            raise RuntimeError("get_all_posts lists %d posts, fewer than %d" % (listed, TOTAL))
        driver.execute_script(WRAP, listed)

        polls, bare = [], []
        # One poll first to settle (the loads of the start and of the tab's
        # entry may still be drawing), not counted.
        seen = 0
        checked(driver.execute_async_script(NEXT_POLL, seen))
        seen += 1
        for run in range(runs):
            got = checked(driver.execute_async_script(NEXT_POLL, seen))
            seen += 1
            if got["changes"]:
                raise RuntimeError("the conversation list changed during the polls (%d changes)" % got["changes"])
            polls.append(got["poll"]["ended"] - got["poll"]["started"])
            reference = checked(driver.execute_async_script(BARE, listed))
            bare.append(reference["ms"])
            print("  run %2d: poll %7.1f ms  bare get_all_posts %7.1f ms (longest main-loop stall in it %.1f ms)"
                  "  ratio %.2f" % (run + 1, polls[-1], bare[-1], reference["stallUs"] / 1000.0, polls[-1] / bare[-1]),
                  flush=True)
        print("load after: %s" % os.popen("uptime").read().strip())
        print()
        met = verdict("unchanged Messages poll", bare, polls, 1.2)
        print("all goals met" if met else "some goals not met")
    finally:
        end_session(launch)
        if instance:
            instance.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
