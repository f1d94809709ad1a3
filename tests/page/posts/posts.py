"""What the post suites share: posts and pages, routes for the Feed and My
Posts, entering a screen, waiting in real time for what the web engine does
on its own clock (intersection watchers, media loads), and reading cards."""
import os
import sys

from selenium.webdriver.support.wait import WebDriverWait

import records
from harness import routes_with

# The screens' shared module (its folder's name would otherwise be found first).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "screens"))
from screens import BOB, CARL, ME, enter, route  # noqa: E402

T0 = 1772445600000 - 3600 * 1000


def pid(n):
    """A post id: 64 hex digits naming n."""
    return "%064x" % (0xabc00000 + n)


def post(n, **fields):
    """Post n by Bob, public, one second older than post n-1."""
    base = dict(id=pid(n), author=BOB, authorName="Bob", content="post %d" % n, timestampMs=T0 - n * 1000)
    base.update(fields)
    return records.post(**base)


def mine(n, **fields):
    return post(n, author=ME, authorName="Ann", isMe=True, **fields)


def page(posts, has_more=False, oldest=True):
    """A page; its cursor is the last post's time and id unless `oldest` is
    False (no cursor) or a (ms, id) pair."""
    if oldest is True:
        oldest = (posts[-1]["timestampMs"], posts[-1]["id"]) if posts else None
    ms, oid = oldest if oldest else (None, None)
    return records.feed_page(posts=posts, hasMore=has_more, oldestMs=ms, oldestId=oid)


def list_routes(feed=None, myposts=None, *extra, **values):
    """The frame's routes with a Feed and a My Posts first page (empty unless
    given) and what the lists call besides."""
    base = [route("get_feed_page", feed if feed is not None else page([])),
            route("get_all_posts_page", myposts if myposts is not None else page([])),
            route("mark_post_seen", None), route("list_posting_identities", []),
            route("get_blob_path", None), route("get_blob", "")]
    return routes_with(*(base + list(extra)), **values)


def answer(case, name, value, when=None):
    """Routes `name` to answer `value` from now on (for arguments matching `when`)."""
    case.route(name, [{"value": value}], when)


def wait_js(case, script, timeout=20, *args):
    """Waits, in real time, until `script` returns a true value; the value."""
    return WebDriverWait(case.d, timeout, poll_frequency=0.05).until(
        lambda d: d.execute_script(script, *args))


def card_ids(case, list_id):
    return case.js("return [...document.querySelectorAll('#' + arguments[0] + ' > *')]"
                   ".map(e => e.id || e.dataset.postId);", list_id)


def shown_ids(case, list_id):
    return case.js("return [...document.querySelectorAll('#' + arguments[0] + ' > .post')]"
                   ".filter(e => !e.classList.contains('hidden')).map(e => e.dataset.postId);", list_id)


def texts(case, selector):
    return case.js("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", selector)


def scroll_to_end(case):
    case.js("window.scrollTo(0, document.documentElement.scrollHeight);")


def watch_toasts(case):
    """Records every text the toast shows from now on (window.__toasts)."""
    case.js("window.__toasts = []; const t = document.getElementById('toast');"
            "new MutationObserver((rs) => { for (const r of rs) for (const n of r.addedNodes) window.__toasts.push(n.textContent); })"
            ".observe(t, {childList: true, characterData: true, subtree: true});")


def toasts(case):
    case.settle()
    return case.js("return window.__toasts;")


__all__ = ["BOB", "CARL", "ME", "enter", "route"]
