#!/usr/bin/python3
"""The Messages screen on the stand-in: which posts are messages and whose,
requests apart from conversations, notifications and the badge, receipts,
the chat popover's opening and closing, the form, and the tiered poll."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import DEFAULT_NOW, PageCase, java_hash, routes_with
from screens import BOB, CARL, DAY, DORA, HOUR, ME, args_of, badge, dm, enter, pid, route, toast

NOW = DEFAULT_NOW


def follow(node, name=None):
    return records.peer(nodeId=node, displayName=name)


class Sorting(PageCase):
    """The data model's cases in one stored state."""

    POSTS = [
        # Ours of intent "unknown" to one recipient: a message to Bob.
        dm(pid(1), mine=True, ts=NOW - 50000, intent="unknown", recipients=[BOB], text="old ours"),
        # Received encrypted for us, intent "unknown": from Bob.
        dm(pid(2), author=BOB, ts=NOW - 40000, intent="unknown", author_name="Bobby", text="theirs one"),
        dm(pid(3), author=BOB, ts=NOW - 30000, text="theirs two"),
        # Carl is not followed: his message is a request, though we wrote to him.
        dm(pid(4), mine=True, ts=NOW - 20000, recipients=[CARL], text="to carl"),
        dm(pid(5), author=CARL, ts=NOW - 10000, text="from carl"),
        # To ourselves and Dora: Dora's conversation.
        dm(pid(6), mine=True, ts=NOW - 5000, recipients=[ME, DORA], text="x" * 90),
        # Not messages.
        records.post(id=pid(7), author=BOB, content="public", timestampMs=NOW - 1000),
        records.post(id=pid(8), author=BOB, timestampMs=NOW - 1000, intentKind="unknown", visibility="public"),
        records.post(id=pid(9), author=ME, isMe=True, timestampMs=NOW - 1000, intentKind="unknown"),
    ]
    FOLLOWS = [follow(BOB, "Bob"), follow(DORA, "Dora")]

    def open(self, *extra, setting="on"):
        self.open_page(routes_with(route("get_all_posts", self.POSTS), route("list_follows", self.FOLLOWS),
                                   route("list_peers", []), route("get_last_read_message", 0),
                                   route("get_setting", setting), route("mark_conversation_read", None),
                                   route("write_message_receipt", None), route("get_message_receipts", []),
                                   *extra))

    def test_conversations_requests_names_and_order(self):
        self.open()
        self.tick(10)
        cards = self.js("return [...document.querySelectorAll('#conversations-list .conversation-card')].map(c => ["
                        " c.dataset.partner, c.querySelector('.conv-name').textContent,"
                        " c.querySelector('.conv-preview').textContent,"
                        " [...c.querySelectorAll('.chat-bubble')].map(b => b.dataset.postId)]);")
        self.assertEqual(cards, [
            [DORA, "Dora (d0d0d0)", "You: " + "x" * 80 + "...", [pid(6)]],
            [CARL, CARL[:12] + "...", "You: to carl", [pid(4)]],
            [BOB, "Bobby (%s)" % BOB[:6], "theirs two", [pid(1), pid(2), pid(3)]],
        ])
        self.assertEqual(self.js("return [...document.querySelectorAll('#message-requests-list .follow-btn')]"
                                 ".map(b => [b.dataset.nodeId, b.textContent]);"), [[CARL, "Follow to accept"]])
        # Two unread in Bob's conversation and Carl's request.
        self.assertEqual(badge(self, "messages"), "2")
        self.assertEqual(self.js("return document.querySelectorAll('#conversations-list .chat-mine').length;"), 3)

    def test_notifications_gate_setting_preview_and_markers(self):
        text = "y" * 99 + "\U0001F600" + "tail"
        posts = [dm(pid(1), author=BOB, ts=NOW - 9000, text=text), dm(pid(2), author=BOB, ts=NOW - 8000, text="b"),
                 dm(pid(3), author=DORA, ts=NOW - 7000, text="d")]
        for setting, bodies in (("preview", [text[:99] + "\U0001F600", "b", "d"]),
                                ("on", ["New message"] * 3), ("off", [])):
            with self.subTest(setting):
                self.open_page(routes_with(
                    route("get_all_posts", posts), route("list_follows", self.FOLLOWS), route("list_peers", []),
                    route("get_setting", setting), route("get_last_read_message", 0),
                    # Dora's read marker is past her message; it is read again for the badge.
                    route("get_last_read_message", NOW - 7000, {"partnerIdHex": DORA})))
                self.tick(10)
                # Before the gate opens nothing is notified.
                self.assertEqual([n for n in self.notifications() if n["op"] == "sendNotification"], [])
                self.tick(6000)
                self.clear_calls()
                enter(self, "messages")
                self.settle()
                sent = [n["args"] for n in self.notifications() if n["op"] == "sendNotification"]
                expected = [("Message from Bob", b, java_hash("msg-" + i)) for b, i in zip(bodies, [pid(1), pid(2)])]
                self.assertEqual([(s["title"], s["body"], s["id"]) for s in sent], expected)
                self.assertEqual(badge(self, "messages"), "1")
                # Notifying and counting each read the markers, one conversation after another.
                markers = [c["args"]["partnerIdHex"] for c in self.calls("get_last_read_message")]
                self.assertEqual(markers, [DORA, BOB] * (1 if setting == "off" else 2))
                if sent:
                    # Opening the conversation takes its notices away.
                    self.click('.conversation-card[data-partner="%s"] .conv-header' % BOB)
                    self.settle()
                    removed = [n["args"][0]["id"] for n in self.notifications() if n["op"] == "removeActive"]
                    self.assertEqual(sorted(removed), sorted(java_hash("msg-" + i) for i in (pid(1), pid(2))))

    def test_follow_to_accept_merges_the_request(self):
        self.open(route("follow_node", None))
        enter(self, "messages")
        self.settle()
        self.assertEqual(self.js("return [...document.querySelectorAll('#message-requests-list .post-card')]"
                                 ".map(c => c.querySelector('.post-content').textContent);"), ["from carl"])
        self.route("list_follows", {"value": self.FOLLOWS + [follow(CARL, "Carl")]})
        self.click("#message-requests-list .follow-btn")
        self.settle()
        self.assertEqual(args_of(self, "follow_node"), [{"nodeIdHex": CARL}])
        self.assertEqual(self.text("message-requests-list"), "No pending requests")
        carl = self.js("const c = document.querySelector('.conversation-card[data-partner=\"' + arguments[0] + '\"]');"
                       "return [...c.querySelectorAll('.chat-bubble')].map(b => b.dataset.postId);", CARL)
        self.assertEqual(carl, [pid(4), pid(5)])
        self.axe("#view-messages")

    def test_an_unchanged_state_is_not_drawn_again(self):
        self.open()
        self.tick(10)
        self.js("document.getElementById('conversations-list').dataset.probe = 'kept';"
                "document.querySelector('#conversations-list .conversation-card').remove();")
        self.tick(5000)  # the first tick polls without force
        self.assertEqual(len(self.calls("get_all_posts")), 2)
        self.assertEqual(self.js("return document.querySelectorAll('#conversations-list .conversation-card').length;"),
                         2)

    def test_load_failure_keeps_requests_and_badge(self):
        self.open()
        self.tick(10)
        self.route("get_all_posts", {"error": "disk <b>gone</b>"})
        enter(self, "messages")
        self.settle()
        self.assertEqual(self.text("conversations-list"), "Error: disk <b>gone</b>")
        self.assertEqual(badge(self, "messages"), "2")
        self.assertEqual(len(self.js("return document.querySelectorAll('#message-requests-list .follow-btn');")), 1)


class Chat(PageCase):
    def open_chat(self, posts, *extra):
        self.open_page(routes_with(route("get_all_posts", posts), route("list_follows", [follow(BOB, "Bob")]),
                                   route("list_peers", []), route("get_last_read_message", 0),
                                   route("get_setting", "on"), route("mark_conversation_read", None),
                                   route("write_message_receipt", None), route("get_message_receipts", []),
                                   route("create_post", records.post()), *extra))
        enter(self, "messages")
        self.settle()

    def open_conversation(self):
        self.click("#conversations-list .conv-header")
        self.settle()

    def test_receipt_marks(self):
        cases = [
            # (receipts, text, classes, title)
            ([records.receipt_slot(nodeId=ME, state="seen")], "", [], None),
            ([records.receipt_slot(nodeId=BOB, state="delivered"), records.receipt_slot(nodeId=DORA, state="seen")],
             "\u2713\u2713", ["seen"], "Seen"),
            ([records.receipt_slot(nodeId=BOB, state="delivered")], "\u2713", [], "Delivered"),
            ([records.receipt_slot(nodeId=BOB, state="seen"),
              records.receipt_slot(nodeId=DORA, state="reacted", emoji="\U0001F389"),
              records.receipt_slot(nodeId=CARL, state="reacted", emoji="x")], "\U0001F389", ["reacted"], "Reacted"),
            ([records.receipt_slot(nodeId=BOB, state="reacted")], "\u2713\u2713", ["reacted"], "Reacted"),
            ([records.receipt_slot(nodeId=None, state="seen")], "", [], None),
            ([records.receipt_slot(nodeId=BOB, state="empty")], "", [], None),
            ("fail", "", [], None),
        ]
        posts = [dm(pid(i + 1), mine=True, ts=NOW - 1000 * (20 - i), recipients=[BOB]) for i in range(len(cases))]
        extra = []
        for i, (receipts, _, _, _) in enumerate(cases):
            answer = {"error": "no receipts"} if receipts == "fail" else {"value": receipts}
            extra.append({"name": "get_message_receipts", "answers": [answer], "when": {"postId": pid(i + 1)}})
        self.open_chat(posts, *extra)
        self.open_conversation()
        marks = self.js("return [...document.querySelectorAll('#popover-body .receipt-indicator')].map(e => ["
                        " e.dataset.postId, e.textContent, [...e.classList].filter(c => c !== 'receipt-indicator'),"
                        " e.getAttribute('title')]);")
        self.assertEqual(marks, [[pid(i + 1), c[1], c[2], c[3]] for i, c in enumerate(cases)])
        # One message after another, in order.
        self.assertEqual([a["postId"] for a in args_of(self, "get_message_receipts")], [pid(i + 1) for i in range(8)])

    def test_opening_sends_seen_every_time_and_every_close_marks_read(self):
        posts = [dm(pid(1), author=BOB, ts=NOW - 3000), dm(pid(2), mine=True, ts=NOW - 2000),
                 dm(pid(3), author=BOB, ts=NOW - 1000, intent="unknown")]
        self.open_chat(posts)
        closings = [("button", lambda: self.click("#popover-close-btn")),
                    ("backdrop", lambda: self.js("document.getElementById('popover-overlay').click();")),
                    # The overlay covers the tabs: this click goes through the page.
                    ("tab switch", lambda: (self.js("document.querySelector('.tab[data-tab=people]').click();"),
                                            self.tick(20), enter(self, "messages")))]
        for how, close in closings:
            with self.subTest(how):
                self.clear_calls()
                self.open_conversation()
                self.assertEqual(self.text("popover-title"), "Bob (%s)" % BOB[:6])
                self.assertEqual(args_of(self, "write_message_receipt"),
                                 [{"postId": pid(1), "receiptState": "seen"}, {"postId": pid(3), "receiptState": "seen"}])
                self.assertEqual(args_of(self, "mark_conversation_read"), [{"partnerId": BOB}])
                self.tick(100)
                self.assertEqual(self.js("return document.activeElement.id;"), "popover-reply-input")
                close()
                self.settle()
                self.assertFalse(self.shown("#popover-overlay"))
                self.assertEqual(args_of(self, "mark_conversation_read"), [{"partnerId": BOB}] * 2)

    def test_reply_and_react(self):
        posts = [dm(pid(1), author=BOB, ts=NOW - 3000)]
        self.open_chat(posts, {"name": "write_message_receipt", "answers": [{"value": None}],
                               "when": {"receiptState": "seen"}})
        self.open_conversation()
        # React: the prompt's trimmed answer; failure shown.
        self.route("write_message_receipt", [{"value": None}, {"error": "slot full"}], {"receiptState": "reacted"})
        for typed, notice in ((" \U0001F44D ", "Reacted!"), ("x", "Error: slot full")):
            # Shown while the pointer is over its bubble.
            self.js("document.querySelector('#popover-body .chat-react-btn').style.visibility = 'visible';")
            self.click("#popover-body .chat-react-btn")
            self.assertEqual(self.answer_alert(typed=typed), "Emoji reaction:")
            self.settle()
            self.assertEqual(toast(self), notice)
        self.assertEqual(args_of(self, "write_message_receipt")[-2],
                         {"postId": pid(1), "receiptState": "reacted", "emoji": "\U0001F44D"})
        # A failed reply leaves the popover open.
        self.route("create_post", {"error": "offline"})
        self.js("document.getElementById('popover-reply-input').value = '  hello  ';")
        self.click("#popover-reply-btn")
        self.settle()
        self.assertEqual(toast(self), "Error: offline")
        self.assertTrue(self.shown("#popover-overlay"))
        self.assertFalse(self.js("return document.getElementById('popover-reply-btn').disabled;"))
        self.route("create_post", {"value": records.post()})
        self.clear_calls()
        self.click("#popover-reply-btn")
        self.settle()
        self.assertEqual(args_of(self, "create_post"), [{"content": "hello", "visibility": "direct", "recipientHex": BOB}])
        self.assertEqual(toast(self), "Reply sent!")
        self.assertFalse(self.shown("#popover-overlay"))
        self.assertEqual(len(self.calls("get_all_posts")), 1)


class Form(PageCase):
    def test_recipient_groups_and_sending(self):
        follows = [follow(BOB, "Bob"), follow(DORA)]
        peers = [records.peer(nodeId=BOB, displayName="Bob"), records.peer(nodeId=ME, displayName="me"),
                 records.peer(nodeId=CARL, displayName="Carl")]
        self.open_page(routes_with(route("get_all_posts", []), route("list_follows", follows),
                                   route("list_peers", peers), route("mark_conversation_read", None),
                                   route("create_post", records.post())))
        enter(self, "messages")
        self.settle()
        groups = self.js("const s = document.getElementById('dm-recipient-select');"
                         "return [[s.options[0].value, s.options[0].textContent], ...[...s.querySelectorAll('optgroup')]"
                         ".map(g => [g.label, [...g.children].map(o => [o.value, o.textContent])])];")
        self.assertEqual(groups, [["", "(select recipient)"],
                                  ["Following", [[BOB, "Bob"], [DORA, DORA[:12] + "..."]]],
                                  ["Other Peers", [[CARL, "Carl"]]]])
        for value, text, notice in (("", "hi", "Select a recipient"), (CARL, "   ", "Write a message")):
            self.js("document.getElementById('dm-recipient-select').value = arguments[0];"
                    "document.getElementById('dm-content').value = arguments[1];", value, text)
            self.click("#dm-send-btn")
            self.settle()
            self.assertEqual(toast(self), notice)
        self.assertEqual(self.calls("create_post"), [])
        # Ctrl+Enter in the message field sends as the button does.
        self.js("document.getElementById('dm-content').value = ' to carl ';")
        ActionChains(self.d).click(self.d.find_element("css selector", "#dm-content")).key_down(Keys.CONTROL) \
            .send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.settle()
        self.assertEqual(args_of(self, "create_post"), [{"content": "to carl", "visibility": "direct",
                                                         "recipientHex": CARL}])
        self.assertEqual(args_of(self, "mark_conversation_read"), [{"partnerId": CARL}])
        self.assertEqual(toast(self), "Message sent!")
        self.assertEqual(self.js("return [document.getElementById('dm-content').value,"
                                 " document.getElementById('dm-recipient-select').value];"), ["", CARL])

    def test_recipient_failure_and_a_msg_peer_not_offered(self):
        peer = records.peer(nodeId=CARL, displayName="Carl")
        self.open_page(routes_with(route("get_all_posts", []), route("list_follows", []),
                                   {"name": "list_peers", "answers": [{"value": [peer]}, {"value": []}]},
                                   route("resolve_display", {"avatarCid": None, "bio": "", "displayName": ""})))
        enter(self, "people")
        self.click("#discover-toggle")
        self.settle()
        self.click("#discover-list .msg-btn")
        self.tick(20)
        self.settle()
        self.assertEqual(self.classes("view-messages"), ["view", "active"])
        self.assertEqual(self.js("return [document.getElementById('dm-recipient-select').value,"
                                 " document.activeElement.id];"), ["", "dm-content"])
        self.js("document.getElementById('dm-content').value = 'hello';")
        self.click("#dm-send-btn")
        self.settle()
        self.assertEqual(toast(self), "Select a recipient")
        self.route("list_follows", {"error": "db"})
        self.click('.tab[data-tab="people"]')
        self.tick(20)
        enter(self, "messages")
        self.settle()
        self.assertEqual(self.js("return [...document.getElementById('dm-recipient-select').options]"
                                 ".map(o => [o.value, o.textContent]);"), [["", "Error loading"]])


class Poll(PageCase):
    def polls(self):
        return len(self.calls("get_all_posts"))

    def test_interval_by_age_and_screen(self):
        # (age of the newest message at the first poll, interval)
        table = [(None, DAY), (HOUR, 5 * 60000), (2 * DAY, 15 * 60000), (10 * DAY, 4 * HOUR), (40 * DAY, DAY)]
        for age, interval in table:
            with self.subTest(age=age):
                posts = [] if age is None else [dm(pid(1), mine=True, ts=NOW + 5000 - age)]
                self.open_page(routes_with(route("get_all_posts", posts), route("list_follows", []),
                                           route("list_peers", []), route("get_last_read_message", 0)))
                self.settle()
                self.assertEqual(self.polls(), 1, "the start-up load")
                self.tick(5000)
                self.assertEqual(self.polls(), 2, "the first tick polls")
                self.jump(interval - 10000)
                self.tick(5000)
                self.assertEqual(self.polls(), 2)
                self.tick(5000)
                self.assertEqual(self.polls(), 3)
                # On the Messages tab the next tick polls again.
                enter(self, "messages")
                entered = self.polls()
                self.tick(4980)
                self.assertEqual(self.polls(), entered + 1)


if __name__ == "__main__":
    harness.main()
