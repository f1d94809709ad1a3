#!/usr/bin/python3
"""The engagement bar on the stand-in: pills and their summary, the picker,
reacting and taking a reaction back, the refreshed card, sharing through the
clipboard, and the comment thread with sending, editing and deleting."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import PageCase
from posts import BOB, ME, answer, enter, list_routes, mine, page, pid, post, route, texts

EMOJI = ["👍", "❤️", "😂", "😢", "🔥", "👏", "🎉", "💯", "🤔", "👎"]


def rc(emoji, count, mine=False):
    return records.reaction_count(emoji=emoji, count=count, reactedByMe=mine)


def card(n):
    return '#feed-list .post[data-post-id="%s"]' % pid(n)


class EngagementCase(PageCase):
    def open_feed(self, posts, *extra):
        self.open_page(list_routes(page(posts), None, *extra))
        enter(self, "feed")
        self.settle()

    def bar(self, n):
        return self.js("const c = document.querySelector(arguments[0]);"
                       "return [[...c.querySelectorAll('.reaction-pills > *')].map(e => e.className + '|' + e.textContent),"
                       " [...c.querySelectorAll('.engagement-right button')].map(b => b.className + '|' + b.textContent)];",
                       card(n))


class Bar(EngagementCase):
    def test_pills_summary_and_buttons(self):
        seven = [rc("a", 1), rc("b", 3), rc("c", 2), rc("d", 3), rc("e", 1, True), rc("f", 5), rc("g", 2)]
        # (reactions, comments, visibility, the pills row, the right part)
        table = [
            (seven, 0, "public",
             ["reaction-pill|f 5", "reaction-pill|b 3", "reaction-pill|d 3", "reaction-pill|c 2", "reaction-pill|g 2",
              "reaction-summary|17 responses", "react-btn|\u263a"],
             ["comment-toggle-btn|Comment", "share-btn|Share"]),
            ([rc("👍", 1, True)], 3, "friends", ["reaction-pill reacted|👍 1", "reaction-summary|1 response",
                                                 "react-btn|\u263a"], ["comment-toggle-btn|Comment (3)"]),
            ([rc("👍", 2)], 1, "encrypted", ["reaction-pill|👍 2", "reaction-summary|2 responses", "react-btn|\u263a"],
             ["comment-toggle-btn|Comment (1)"]),
            ([], 0, "public", ["react-btn|\u263a"], ["comment-toggle-btn|Comment", "share-btn|Share"]),
        ]
        self.open_feed([post(i, reactionCounts=r, commentCount=c, visibility=v)
                        for i, (r, c, v, _, _) in enumerate(table)])
        for i, (_, _, _, pills, right) in enumerate(table):
            with self.subTest(i=i):
                self.assertEqual(self.bar(i), [pills, right])

    def test_picker_react_and_the_refreshed_card(self):
        seven = [rc(e, 7 - i) for i, e in enumerate(EMOJI[:7])]
        after = seven + [rc("💯", 1, True)]
        self.open_feed([post(1, reactionCounts=seven), post(2)], route("react_to_post", records.reaction()),
                       route("get_reaction_counts", after), route("get_comments", [records.comment()] * 2))
        self.click(card(1) + " .react-btn")
        picker = self.js("return [...document.querySelectorAll('.emoji-picker .emoji-pick')].map(b =>"
                         " [b.textContent, b.dataset.emoji, b.dataset.postId]);")
        self.assertEqual(picker, [[e, e, pid(1)] for e in EMOJI])
        self.assertEqual(self.js("return document.querySelector('.emoji-picker').parentElement.className;"),
                         "reaction-pills")
        # A second react button replaces the picker; any other click closes it.
        self.click(card(2) + " .react-btn")
        self.assertEqual(self.js("return [...document.querySelectorAll('.emoji-picker')].map(p =>"
                                 " p.closest('.post').dataset.postId);"), [pid(2)])
        self.click("header h1")
        self.assertEqual(self.js("return document.querySelectorAll('.emoji-picker').length;"), 0)
        self.click(card(1) + " .react-btn")
        self.click('.emoji-picker .emoji-pick[data-emoji="💯"]')
        self.settle()
        self.assertEqual(self.js("return document.querySelectorAll('.emoji-picker').length;"), 0)
        self.assertEqual([c["args"] for c in self.calls("react_to_post")],
                         [{"postId": pid(1), "emoji": "💯", "private": False}])
        pills, right = self.bar(1)
        self.assertEqual(pills, ["reaction-pill|%s %d" % (e, 7 - i) for i, e in enumerate(EMOJI[:7])]
                         + ["reaction-pill reacted|💯 1", "react-btn|+"])
        self.assertEqual(right[0], "comment-toggle-btn|Comment (2)")
        self.assertEqual(self.js("return document.querySelector(arguments[0] + ' .react-btn').title;", card(1)), "React")

    def test_own_pill_takes_back_then_adds(self):
        self.open_feed([post(1, reactionCounts=[rc("🔥", 2, True)])], route("react_to_post", records.reaction()),
                       route("remove_reaction", None), route("get_comments", []),
                       {"name": "get_reaction_counts", "answers": [{"value": [rc("🔥", 1)]}, {"value": [rc("🔥", 2, True)]}]})
        self.click(card(1) + " .reaction-pill")
        self.settle()
        self.assertEqual(self.bar(1)[0], ["reaction-pill|🔥 1", "react-btn|+"])
        self.click(card(1) + " .reaction-pill")
        self.settle()
        self.assertEqual(self.bar(1)[0], ["reaction-pill reacted|🔥 2", "react-btn|+"])
        self.assertEqual([c["args"] for c in self.calls("remove_reaction")], [{"postId": pid(1), "emoji": "🔥"}])
        self.assertEqual([c["args"] for c in self.calls("react_to_post")],
                         [{"postId": pid(1), "emoji": "🔥", "private": False}])

    def test_failed_reaction_keeps_the_card(self):
        self.open_feed([post(1, reactionCounts=[rc("🔥", 2)])], {"name": "react_to_post", "answers": [{"error": "closed"}]})
        before = self.bar(1)
        self.click(card(1) + " .reaction-pill")
        self.settle()
        self.assertEqual(self.text("toast"), "Error: closed")
        self.assertEqual(self.bar(1), before)
        self.assertEqual(self.calls("get_reaction_counts"), [])


class Share(EngagementCase):
    def test_share_link(self):
        link = "nimbrel://post/" + pid(1) + "?via=" + ME[:8]
        self.open_feed([post(1)], {"name": "generate_share_link", "answers": [
            {"value": link}, {"value": link}, {"value": ""}, {"error": "no post"}]})
        self.click(card(1) + " .share-btn")
        self.settle()
        self.assertEqual(self.text("toast"), "Share link copied!")
        self.assertEqual(self.clipboard(), link)
        self.js("navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));")
        self.click(card(1) + " .share-btn")
        alert = self.wait_alert()
        self.assertEqual(alert.text, "Copy your share link:")
        alert.dismiss()
        self.click(card(1) + " .share-btn")
        self.settle()
        self.assertEqual(self.text("toast"), "Only public posts can be shared")
        self.click(card(1) + " .share-btn")
        self.settle()
        self.assertEqual(self.text("toast"), "Error: no post")
        self.assertEqual([c["args"] for c in self.calls("generate_share_link")], [{"postIdHex": pid(1)}] * 4)


class Threads(EngagementCase):
    COMMENTS = [records.comment(author=BOB, authorName="Bob", postId=pid(1), content="first", timestampMs=1000),
                records.comment(author=ME, authorName=None, postId=pid(1), content="mine", timestampMs=2000)]

    def thread(self, n=1):
        return self.js("const t = document.getElementById('comments-' + arguments[0]);"
                       "return [t.classList.contains('hidden'), [...t.querySelectorAll('.comment-bubble')].map(b => ["
                       " b.querySelector('.comment-author').textContent, b.querySelector('.comment-text').textContent,"
                       " b.dataset.ts, [...b.querySelectorAll('button')].map(x => x.textContent + ':' + x.title + ':' + x.dataset.ts)])];",
                       pid(n))

    def open_thread(self, *extra):
        self.open_feed([post(1, commentCount=2)], route("get_comment_thread", self.COMMENTS),
                       route("get_reaction_counts", []), route("get_comments", self.COMMENTS), *extra)
        self.click(card(1) + " .comment-toggle-btn")
        self.settle()

    def test_thread_rows_and_toggle(self):
        self.open_thread()
        self.assertEqual(self.thread(), [False, [["Bob", "first", "1000", []],
                                                 [ME[:12], "mine", "2000", ["edit:Edit:2000", "del:Delete:2000"]]]])
        self.assertEqual(self.js("const c = document.querySelector('#comments-' + arguments[0] + ' .comment-compose');"
                                 "return [c.querySelector('input').placeholder, c.querySelector('button').textContent];",
                                 pid(1)), ["Write a comment...", "Send"])
        self.axe("#view-feed")
        self.click(card(1) + " .comment-toggle-btn")
        self.assertTrue(self.thread()[0])
        self.assertEqual([c["args"] for c in self.calls("get_comment_thread")], [{"postId": pid(1)}])

    def test_thread_that_fails_to_load(self):
        self.open_feed([post(1)], {"name": "get_comment_thread", "answers": [{"error": "x"}]})
        self.click(card(1) + " .comment-toggle-btn")
        self.settle()
        self.assertEqual(self.text("comments-" + pid(1)), "Error loading comments")

    def test_send(self):
        self.open_thread(route("comment_on_post", records.comment()))
        input_sel = "#comments-%s .comment-input" % pid(1)
        for blank in ("", "   "):
            self.js("document.querySelector(arguments[0]).value = arguments[1];", input_sel, blank)
            self.click("#comments-%s .comment-send-btn" % pid(1))
            self.settle()
        self.assertEqual(self.calls("comment_on_post"), [])
        answer(self, "get_comments", self.COMMENTS + [records.comment()])
        self.d.find_element("css selector", input_sel).send_keys("  hello  ")
        ActionChains(self.d).key_down(Keys.CONTROL).send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("comment_on_post")], [{"postId": pid(1), "content": "hello"}])
        self.assertEqual(self.js("return document.querySelector(arguments[0]).value;", input_sel), "")
        self.assertEqual(len(self.calls("get_comment_thread")), 2)
        self.assertEqual(self.bar_comment(), "Comment (3)")
        self.route("comment_on_post", {"error": "closed"})
        self.d.find_element("css selector", input_sel).send_keys("again")
        self.click("#comments-%s .comment-send-btn" % pid(1))
        self.settle()
        self.assertEqual(self.text("toast"), "Error: closed")
        self.assertEqual(self.js("return [document.querySelector(arguments[0]).value,"
                                 " document.querySelector('#comments-' + arguments[1] + ' .comment-send-btn').disabled];",
                                 input_sel, pid(1)), ["again", False])

    def bar_comment(self):
        return self.js("return document.querySelector(arguments[0] + ' .comment-toggle-btn').textContent;", card(1))

    def edit_input(self):
        return self.d.find_element("css selector", "#comments-%s .comment-edit-input" % pid(1))

    def test_edit(self):
        self.open_thread(route("edit_comment", None))
        text_sel = '#comments-%s .comment-bubble[data-ts="2000"] .comment-text' % pid(1)
        # (what is typed over the old text, the key that ends it)
        for typed, key in (("", Keys.ENTER), ("   ", Keys.ENTER), ("mine", Keys.ENTER), ("other", Keys.ESCAPE),
                           ("other", None)):
            with self.subTest(typed=typed, key=key):
                self.click('#comments-%s .comment-edit-btn' % pid(1))
                field = self.edit_input()
                self.assertEqual(self.js("return [document.activeElement.className, document.activeElement.value];"),
                                 ["comment-edit-input", "mine"])
                # Emptied by keys: the driver's clear() would move the focus away.
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys(Keys.BACKSPACE)
                if typed:
                    field.send_keys(typed)
                if key:
                    field.send_keys(key)
                else:
                    self.click(card(1) + " .post-content")  # the focus leaves
                self.settle()
                self.assertEqual(self.js("return document.querySelector(arguments[0]).textContent;", text_sel), "mine")
        self.assertEqual(self.calls("edit_comment"), [])
        self.click('#comments-%s .comment-edit-btn' % pid(1))
        self.edit_input().send_keys(Keys.CONTROL, "a")
        self.edit_input().send_keys(Keys.BACKSPACE)
        answer(self, "get_comment_thread", [self.COMMENTS[0], dict(self.COMMENTS[1], content="better")])
        self.edit_input().send_keys(" better " + Keys.ENTER)
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("edit_comment")],
                         [{"postId": pid(1), "timestampMs": 2000, "newContent": "better"}])
        self.assertEqual(self.text("toast"), "Comment edited")
        self.assertEqual(self.thread()[1][1][1], "better")

    def test_delete(self):
        self.open_thread(route("delete_comment", None))
        self.click('#comments-%s .comment-delete-btn' % pid(1))
        self.assertEqual(self.answer_alert(accept=False), "Delete this comment?")
        self.settle()
        self.assertEqual(self.calls("delete_comment"), [])
        answer(self, "get_comment_thread", self.COMMENTS[:1])
        answer(self, "get_comments", self.COMMENTS[:1])
        self.click('#comments-%s .comment-delete-btn' % pid(1))
        self.answer_alert()
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("delete_comment")], [{"postId": pid(1), "timestampMs": 2000}])
        self.assertEqual(self.text("toast"), "Comment deleted")
        self.assertEqual(len(self.thread()[1]), 1)
        self.assertEqual(self.bar_comment(), "Comment (1)")


if __name__ == "__main__":
    harness.main()
