#!/usr/bin/python3
"""The Feed and My Posts lists on the stand-in: the cards, which posts each
screen shows, paging with its prefetch and sentinel, the busy flag, the
fingerprint that decides a redraw, the new-post ticker, marking own posts
seen, and the empty and error states."""
import harness
import records
from harness import PageCase
from posts import (BOB, CARL, ME, answer, card_ids, enter, list_routes, mine, page, pid, post, route, scroll_to_end,
                   shown_ids, texts, wait_js)

FEED = ("feed", "feed-list", "get_feed_page", "feed-scroll-sentinel")
MYPOSTS = ("myposts", "my-posts-list", "get_all_posts_page", "myposts-scroll-sentinel")


def rc(emoji, count, mine=False):
    return records.reaction_count(emoji=emoji, count=count, reactedByMe=mine)


def ids(posts):
    return [p["id"] for p in posts]


def cursor(p, with_id=True):
    out = {"limit": 20, "beforeMs": p["timestampMs"]}
    if with_id:
        out["beforeId"] = p["id"]
    return out


class ListCase(PageCase):
    def open_lists(self, feed=None, myposts=None, *extra):
        self.open_page(list_routes(feed, myposts, *extra))
        self.settle()

    def mark(self, list_id):
        self.js("document.querySelector('#' + arguments[0] + ' .post').__mark = 1;", list_id)

    def marked(self, list_id):
        return self.js("const c = document.querySelector('#' + arguments[0] + ' .post'); return !!c && c.__mark === 1;",
                       list_id)

    def watch_sentinel(self, sentinel_id):
        """The test's own watcher on the sentinel, made after the page's with
        the same margin: once it fired, the page's has fired too."""
        self.js("window.__near = false; new IntersectionObserver((es) => { if (es.some(e => e.isIntersecting))"
                " window.__near = true; }, {rootMargin: '200px'}).observe(document.getElementById(arguments[0]));",
                sentinel_id)

    def scroll_near(self, sentinel_id):
        """Brings the sentinel into view, as scrolling past it would."""
        self.watch_sentinel(sentinel_id)
        self.js("document.getElementById(arguments[0]).scrollIntoView({block: 'center'});", sentinel_id)
        wait_js(self, "return window.__near;")
        self.settle()


class Cards(ListCase):
    def test_card_markup(self):
        pdf = records.attachment(cid="f1" * 32, mimeType="application/pdf", sizeBytes=1536)
        attachments = [pdf, records.attachment(cid="a1" * 32, mimeType="audio/ogg"),
                       records.attachment(cid="e1" * 32, mimeType="image/png"),
                       records.attachment(cid="d1" * 32, mimeType="video/webm"),
                       records.attachment(cid="e2" * 32, mimeType="image/jpeg"),
                       records.attachment(cid="f2" * 32, mimeType="application/", sizeBytes=700)]
        posts = [mine(1, asPersona="Work", visibility="encrypted-for-me", recipients=[BOB, CARL],
                      decryptedContent="for you"),
                 post(2, authorName=None, visibility="encrypted", content="cipher"),
                 post(3, visibility="friends", content="line1\nline2"),
                 post(4, attachments=attachments)]
        self.open_lists(page(posts))
        enter(self, "feed")
        self.settle()
        cards = self.js(
            "return [...document.querySelectorAll('#feed-list .post')].map(c => ({"
            " id: c.dataset.postId, author: c.dataset.author, recipients: c.dataset.recipients,"
            " delay: c.style.animationDelay, label: c.querySelector('.post-author-label').textContent,"
            " badge: [...c.querySelectorAll('.vis-badge')].map(b => b.className + ':' + b.textContent),"
            " content: c.querySelector('.post-content').textContent,"
            " placeholder: !!c.querySelector('.post-content .encrypted-placeholder'),"
            " del: [...c.querySelectorAll('.delete-post-btn')].map(b => [b.textContent, b.title, b.dataset.postId]),"
            " link: [...c.querySelectorAll('a.post-author-link')].map(a => [a.title, a.dataset.nodeId]),"
            " idLine: c.querySelector('.post-id').textContent,"
            " thread: [c.querySelector('.comment-thread').id, c.querySelector('.comment-thread').classList.contains('hidden')]}));")
        self.assertEqual([c["id"] for c in cards], ids(posts))
        self.assertEqual([c["delay"] for c in cards], ["0s", "0.04s", "0.08s", "0.12s"])
        self.assertEqual([c["author"] for c in cards], [ME, BOB, BOB, BOB])
        self.assertEqual([c["recipients"] for c in cards], [BOB + "," + CARL, "", "", ""])
        self.assertEqual([c["label"] for c in cards], ["Ann (you) as Work", BOB[:12], "Bob", "Bob"])
        self.assertEqual([c["badge"] for c in cards], [["vis-badge vis-encrypted-mine:encrypted"],
                                                       ["vis-badge vis-encrypted:encrypted"], [], []])
        self.assertEqual([c["content"] for c in cards], ["for you", "(encrypted)", "line1\nline2", "post 4"])
        self.assertEqual([c["placeholder"] for c in cards], [False, True, False, False])
        self.assertEqual(cards[0]["del"], [["x", "Delete post", pid(1)]])
        self.assertEqual([c["del"] for c in cards[1:]], [[], [], []])
        self.assertEqual(cards[0]["link"], [])
        self.assertEqual(cards[1]["link"], [["View in People tab", BOB]])
        self.assertEqual([c["idLine"] for c in cards], [pid(n)[:16] for n in range(1, 5)])
        self.assertEqual(cards[2]["thread"], ["comments-" + pid(3), True])
        # Attachments: images, videos, audio, then the rest, each in record order.
        media = self.js("return [...document.querySelectorAll('.post[data-post-id=\"' + arguments[0] + '\"]"
                        " .post-attachments [data-cid]')].filter(e => !e.classList.contains('video-download'))"
                        ".map(e => [e.tagName, e.dataset.cid.slice(0, 2), e.dataset.postId === arguments[0],"
                        " e.dataset.mime, e.textContent]);", pid(4))
        self.assertEqual(media, [["IMG", "e1", True, "image/png", ""], ["IMG", "e2", True, "image/jpeg", ""],
                                 ["VIDEO", "d1", True, "video/webm", ""], ["AUDIO", "a1", True, "audio/ogg", ""],
                                 ["BUTTON", "f1", True, "application/pdf", "PDF (2 KB)"],
                                 ["BUTTON", "f2", True, "application/", "FILE (1 KB)"]])
        self.assertEqual(texts(self, ".video-download"), ["Download"])


class Filters(ListCase):
    def test_which_posts_each_screen_shows(self):
        # (post, on the Feed, on My Posts)
        table = [
            (post(1), True, False),
            (post(2, intentKind="direct", visibility="encrypted-for-me"), False, False),
            (mine(3, intentKind="direct", visibility="encrypted", recipients=[BOB]), False, False),
            (post(4, intentKind="unknown", visibility="encrypted-for-me"), False, False),
            (mine(5, intentKind="unknown", visibility="encrypted", recipients=[BOB]), False, False),
            (mine(6, intentKind="unknown"), True, True),
            (post(7, intentKind="unknown", visibility="encrypted"), True, False),
            (mine(8), True, True),
            (mine(9, intentKind="friends", visibility="encrypted", recipients=[BOB, CARL]), True, True),
        ]
        everything = page([p for p, _, _ in table])
        self.open_lists(everything, everything)
        enter(self, "feed")
        self.settle()
        self.assertEqual(shown_ids(self, "feed-list"), [p["id"] for p, feed, _ in table if feed])
        enter(self, "myposts")
        self.settle()
        self.assertEqual(shown_ids(self, "my-posts-list"), [p["id"] for p, _, my in table if my])


class Paging(ListCase):
    def test_first_page_sentinel_and_prefetch(self):
        twenty = [post(i) for i in range(20)]
        mine20 = [mine(i) for i in range(20)]
        # (screen, posts, page options, sentinel after this card or None, the prefetch's arguments or None)
        table = [
            (FEED, twenty, dict(has_more=True), 10, cursor(twenty[-1])),
            (FEED, twenty[:1], dict(has_more=True), 0, cursor(twenty[0])),
            (FEED, twenty[:5], dict(has_more=True), 2, cursor(twenty[4])),
            (FEED, twenty, dict(has_more=True, oldest=False), 10, None),
            (FEED, twenty, dict(has_more=True, oldest=(0, pid(19))), 10, None),
            (FEED, twenty, dict(has_more=True, oldest=(twenty[-1]["timestampMs"], None)), 10,
             cursor(twenty[-1], with_id=False)),
            (FEED, twenty, dict(has_more=False), None, None),
            (MYPOSTS, mine20, dict(has_more=True), 10, cursor(mine20[-1])),
            (MYPOSTS, mine20[:1], dict(has_more=True), 0, cursor(mine20[0])),
            (MYPOSTS, mine20, dict(has_more=False), None, None),
        ]
        for (tab, list_id, command, sentinel, ), posts, options, after, prefetch in table:
            with self.subTest(tab=tab, n=len(posts), options=options):
                first = page(posts, **options)
                # The next page is held: a sentinel already in view starts an
                # append, which then waits for it and leaves the list as drawn.
                held = {"name": command, "when": {"beforeMs": posts[-1]["timestampMs"]}, "answers": [{"held": True}]}
                self.open_lists(first if tab == "feed" else None, first if tab == "myposts" else None, held)
                enter(self, tab)
                self.settle()
                expected = ids(posts)
                if after is not None:
                    expected.insert(after + 1, sentinel)
                self.assertEqual(card_ids(self, list_id), expected)
                self.assertEqual([c["args"] for c in self.calls(command)],
                                 [{"limit": 20}] + ([prefetch] if prefetch else []))

    def test_appending_until_paging_ends(self):
        first = [post(i) for i in range(20)]
        second = [post(i) for i in range(20, 40)]
        # The next page repeats only posts already shown: paging ends.
        again = [post(i) for i in range(35, 40)]
        self.open_lists(page(first, True), None,
                        route("get_feed_page", page(second, True), {"beforeMs": first[-1]["timestampMs"]}),
                        route("get_feed_page", page(again, True), {"beforeMs": second[-1]["timestampMs"]}))
        enter(self, "feed")
        self.settle()
        self.scroll_near("feed-scroll-sentinel")
        wait_js(self, "return document.querySelectorAll('#feed-list .post').length === 40;")
        self.assertEqual(card_ids(self, "feed-list"), ids(first) + ids(second[:11]) + ["feed-scroll-sentinel"]
                         + ids(second[11:]))
        delays = self.js("return [...document.querySelectorAll('#feed-list .post')].map(c => c.style.animationDelay);")
        self.assertEqual([delays[i] for i in (0, 1, 15, 19, 20, 21, 39)],
                         ["0s", "0.04s", "0.6s", "0.6s", "0s", "0.04s", "0.6s"])
        self.assertEqual([c["args"] for c in self.calls("get_feed_page")],
                         [{"limit": 20}, cursor(first[-1]), cursor(second[-1])])
        self.scroll_near("feed-scroll-sentinel")
        wait_js(self, "return !document.getElementById('feed-scroll-sentinel');")
        self.assertEqual(len(card_ids(self, "feed-list")), 40)
        scroll_to_end(self)
        self.js("window.scrollTo(0, 0);")
        scroll_to_end(self)
        self.settle()
        self.assertEqual(len(self.calls("get_feed_page")), 3, "nothing asked after paging ended")

    def test_refresh_during_a_held_append_does_nothing(self):
        first = [post(i) for i in range(20)]
        second = [post(i) for i in range(20, 40)]
        self.open_lists(page(first, True), None,
                        {"name": "get_feed_page", "when": {"beforeMs": first[-1]["timestampMs"]},
                         "answers": [{"held": True}]})
        enter(self, "feed")
        self.settle()
        self.assertEqual(self.js("return window.__stub.heldCount('get_feed_page');"), 1)
        self.scroll_near("feed-scroll-sentinel")
        self.clear_calls()
        # The refresh (forced in the first 30 s) comes while the append waits.
        self.tick(10000)
        self.assertEqual(self.calls("get_feed_page"), [])
        self.assertTrue(self.release("get_feed_page", {"value": page(second, False)}))
        wait_js(self, "return document.querySelectorAll('#feed-list .post').length === 40;")
        self.assertEqual(card_ids(self, "feed-list"), ids(first) + ids(second))

    def test_a_failed_prefetch_is_asked_again_by_the_append(self):
        first = [post(i) for i in range(20)]
        second = [post(i) for i in range(20, 40)]
        for tab, list_id, command, sentinel in (FEED, MYPOSTS):
            with self.subTest(tab=tab):
                mine_or_not = (lambda p: dict(p, isMe=True, author=ME)) if tab == "myposts" else (lambda p: p)
                p1 = page([mine_or_not(p) for p in first], True)
                p2 = page([mine_or_not(p) for p in second], False)
                later = {"name": command, "when": {"beforeMs": first[-1]["timestampMs"]},
                         "answers": [{"error": "offline"}, {"value": p2}]}
                self.open_lists(p1 if tab == "feed" else None, p1 if tab == "myposts" else None, later)
                enter(self, tab)
                self.settle()
                self.scroll_near(sentinel)
                wait_js(self, "return document.querySelectorAll('#' + arguments[0] + ' .post').length === 40;", 20,
                        list_id)
                self.assertEqual([c["args"] for c in self.calls(command)],
                                 [{"limit": 20}, cursor(first[-1]), cursor(first[-1])])

    def test_a_failed_append_changes_nothing(self):
        first = [post(i) for i in range(20)]
        self.open_lists(page(first, True), None,
                        {"name": "get_feed_page", "when": {"beforeMs": first[-1]["timestampMs"]},
                         "answers": [{"error": "offline"}]})
        enter(self, "feed")
        self.settle()
        before = card_ids(self, "feed-list")
        self.scroll_near("feed-scroll-sentinel")
        wait_js(self, "return window.__stub.calls('get_feed_page').length === 3;")
        self.settle()
        self.assertEqual(card_ids(self, "feed-list"), before)
        self.assertIn("Feed page failed: offline", [c["text"] for c in self.console()])


class Fingerprint(ListCase):
    def test_redraw_only_when_the_first_page_changed(self):
        first = [post(0, reactionCounts=[rc("👍", 3)])] + [post(i) for i in range(1, 20)]
        second = [post(i) for i in range(20, 40)]
        self.open_lists(page(first, True), None,
                        route("get_feed_page", page(second, False), {"beforeMs": first[-1]["timestampMs"]}))
        enter(self, "feed")
        self.settle()
        self.mark("feed-list")
        # In the first 30 s every refresh is forced: drawn again.
        self.tick(10000)
        self.assertFalse(self.marked("feed-list"))
        self.jump(30000)
        self.scroll_near("feed-scroll-sentinel")
        wait_js(self, "return document.querySelectorAll('#feed-list .post').length === 40;")
        self.mark("feed-list")
        # Unchanged, and changed beyond the first page: the list stays as it is.
        self.tick(10000)
        answer(self, "get_feed_page", page(second[:1] + [dict(second[1], commentCount=5)], False),
                   {"beforeMs": first[-1]["timestampMs"]})
        self.tick(10000)
        self.assertTrue(self.marked("feed-list"))
        self.assertEqual(len(card_ids(self, "feed-list")), 40)
        # Three reactions become four: drawn again from the first page.
        changed = [dict(first[0], reactionCounts=[rc("👍", 4)])] + first[1:]
        answer(self, "get_feed_page", page(changed, True))
        answer(self, "get_feed_page", page(second, False), {"beforeMs": first[-1]["timestampMs"]})
        # At the top: the new sentinel stays out of reach, so nothing is appended.
        self.js("window.scrollTo(0, 0);")
        self.tick(10000)
        self.assertFalse(self.marked("feed-list"))
        self.assertEqual(card_ids(self, "feed-list"), ids(first[:11]) + ["feed-scroll-sentinel"] + ids(first[11:]))
        self.assertEqual(texts(self, "#feed-list .post .reaction-pill")[0], "👍 4")

    def test_playing_media_holds_the_redraw_and_urls_are_revoked(self):
        video = records.attachment(cid="d1" * 32, mimeType="video/mp4", sizeBytes=4)
        first = [post(0, attachments=[video], reactionCounts=[rc("👍", 1)]), post(1)]
        self.open_lists(page(first), None, route("get_blob", "AAECAw=="))
        enter(self, "feed")
        self.settle()
        src = wait_js(self, "const v = document.querySelector('#feed-list video');"
                            "return v && v.src.startsWith('blob:') ? v.src : null;")
        self.jump(30000)
        self.mark("feed-list")
        self.js("Object.defineProperty(document.querySelector('#feed-list video'), 'paused',"
                " {configurable: true, get: () => false});")
        changed = [dict(first[0], reactionCounts=[rc("👍", 2)]), first[1]]
        answer(self, "get_feed_page", page(changed))
        self.tick(10000)
        self.assertTrue(self.marked("feed-list"), "no redraw while a video plays")
        self.assertNotIn(src, self.js("return window.__stub.objectUrls().revoked;"))
        # Stopped: the changed page's fingerprint was kept, so no redraw either.
        self.js("delete document.querySelector('#feed-list video').paused;")
        self.tick(10000)
        self.assertTrue(self.marked("feed-list"))
        # A forced load draws again and revokes the replaced card's address.
        enter(self, "people")
        enter(self, "feed")
        self.settle()
        self.assertFalse(self.marked("feed-list"))
        self.assertIn(src, self.js("return window.__stub.objectUrls().revoked;"))
        self.assertEqual(texts(self, "#feed-list .reaction-pill"), ["👍 2"])


class Ticker(ListCase):
    def ticker(self):
        return self.text("status-ticker")

    def test_new_post_ticker(self):
        a = [post(1)]
        # (the next first page, the ticker's text or None)
        table = [
            ([post(2, author=CARL, authorName=None)] + a, "New post from " + CARL[:8]),
            ([mine(3), post(4, authorName="Dora")] + a, "New post from Dora"),
            ([mine(3)] + a, None),
            ([dict(a[0], commentCount=2)], None),
        ]
        for nxt, expected in table:
            with self.subTest(expected=expected, n=len(nxt)):
                self.open_lists(page(a))
                enter(self, "feed")
                self.settle()
                answer(self, "get_feed_page", page(nxt))
                self.tick(10000)
                self.assertEqual(self.ticker() if expected else None, expected)
                if not expected:
                    self.assertFalse((self.ticker() or "").startswith("New post"))

    def test_no_ticker_before_the_gate_or_without_a_previous_page(self):
        self.open_lists(page([post(1)]))
        self.tick(7000)
        # The gate is open, but no page was drawn before.
        answer(self, "get_feed_page", page([post(2)]))
        enter(self, "feed")
        self.settle()
        self.assertFalse((self.ticker() or "").startswith("New post"))
        # Before the gate opens: a forced load of a new page says nothing.
        self.open_lists(page([post(1)]))
        enter(self, "feed")
        self.settle()
        answer(self, "get_feed_page", page([post(2)]))
        enter(self, "people")
        enter(self, "feed")
        self.settle()
        self.assertEqual(shown_ids(self, "feed-list"), [pid(2)])
        self.assertFalse((self.ticker() or "").startswith("New post"))


class MarkSeen(ListCase):
    def test_marked_only_while_my_posts_is_shown(self):
        posts = [mine(1, reactionCounts=[rc("👍", 2), rc("❤️", 1)]), mine(2, commentCount=4), mine(3)]
        self.open_lists(page(posts), page(posts), route("delete_post", None))
        enter(self, "myposts")
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("mark_post_seen")],
                         [{"postId": pid(1), "reactCount": 3, "commentCount": 0},
                          {"postId": pid(2), "reactCount": 0, "commentCount": 4}])
        enter(self, "feed")
        self.settle()
        self.clear_calls()
        # Deleting from the Feed reloads My Posts too, while it is not shown.
        self.click('#feed-list .delete-post-btn[data-post-id="%s"]' % pid(3))
        self.answer_alert()
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("get_all_posts_page")], [{"limit": 20}])
        self.assertEqual(self.calls("mark_post_seen"), [])


class States(ListCase):
    def test_empty_and_error_states(self):
        self.open_lists()
        # (screen, its list, its command, the empty message, its hint)
        table = [(FEED, "Your feed is empty", "Follow peers on the People tab to see their posts here."),
                 (MYPOSTS, "No posts yet", "Write your first post above!")]
        for (tab, list_id, command, _), message, hint in table:
            with self.subTest(tab=tab):
                enter(self, tab)
                self.settle()
                self.assertEqual(self.js("const l = document.getElementById(arguments[0]);"
                                         "return [l.querySelector('.empty-state-message').textContent,"
                                         " l.querySelector('.empty-state-hint').textContent];", list_id),
                                 [message, hint])
                self.route(command, {"error": "disk <b>gone</b>"})
                enter(self, "people")
                enter(self, tab)
                self.settle()
                self.assertEqual(self.js("const l = document.getElementById(arguments[0]);"
                                         "return [l.querySelector('.status-err').textContent,"
                                         " l.querySelectorAll('b').length];", list_id),
                                 ["Error: disk <b>gone</b>", 0])


if __name__ == "__main__":
    harness.main()
