#!/usr/bin/python3
"""Two real applications, Alice's on 127.0.0.2 and Bob's on 127.0.0.3, each
with fresh folders, driven through their pages as a person drives them:
first run, sharing details, connecting, a post with a picture, reactions and
comments, a direct message with its request and read mark, a circle post,
a second identity, an export and its import, every command bound, the
accessibility of each screen with real data, and a reset of all data
carried out by a restart.

Run inside a network namespace with only loopback up, under one virtual X
server (run_isolated.sh does both):
    scenario_test.py --app <nimbrel> --artifacts <dir> --modules <frontend/node_modules>
Screenshots of both windows after each step land in <dir>, numbered. Every
wait is bounded; one that crosses the network is given 30 s.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "page"))

from app_instance import NETWORK_WAIT_S, Instance, wait  # noqa: E402
from harness import palette_pair  # noqa: E402
from images import png_bytes  # noqa: E402
from session import check_sanitizer_reports, free_udp_port  # noqa: E402

ARGS = None
PNG_RGB = (40, 170, 90)


def pixel(path, x, y):
    """The colour of one pixel of a PNG file."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    sheet = GdkPixbuf.Pixbuf.new_from_file(path)
    data = sheet.get_pixels()
    at = y * sheet.get_rowstride() + x * sheet.get_n_channels()
    return tuple(data[at:at + 3])


class Scenario(unittest.TestCase):
    """One test, its steps as subtests, one after another; after the first
    step that fails the rest are not run (each needs the ones before)."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="nimbrel-app-")
        os.makedirs(ARGS.artifacts, exist_ok=True)
        for old in os.listdir(ARGS.artifacts):
            if old.endswith((".png", ".log", ".status")):
                os.remove(os.path.join(ARGS.artifacts, old))
        # The HTTP listener takes the QUIC port's number on every address:
        # the two ports must differ.
        ports = [free_udp_port()]
        while len(ports) < 2:
            port = free_udp_port()
            if port not in ports:
                ports.append(port)
        cls.a = Instance("alice", ARGS.app, "127.0.0.2", ports[0], cls.root, ARGS.artifacts)
        cls.b = Instance("bob", ARGS.app, "127.0.0.3", ports[1], cls.root, ARGS.artifacts)
        cls.shot = 0
        try:
            cls.a.start()
            cls.b.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for who in (cls.b, cls.a):
            who.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        check_sanitizer_reports(ARGS.artifacts)

    # Helpers.
    def screenshots(self, step):
        Scenario.shot += 1
        for who in (self.a, self.b):
            try:
                who.screenshot(os.path.join(ARGS.artifacts, "%02d-%s-%s.png" % (Scenario.shot, step, who.name)))
            except Exception as e:  # a dead window fails its own step
                print("screenshot of %s: %s" % (who.name, e), file=sys.stderr)

    def clean(self):
        for who in (self.a, self.b):
            self.assertEqual(who.faults(), [], "%s's page showed faults" % who.name)

    def test_two_people_use_the_application(self):
        steps = [
            ("first-run", self.first_run),
            ("share-details", self.share_details),
            ("connect", self.connect),
            ("post-with-picture", self.post_with_picture),
            ("react-and-comment", self.react_and_comment),
            ("direct-message", self.direct_message),
            ("circle-post", self.circle_post),
            ("second-identity", self.second_identity),
            ("export", self.export),
            ("import", self.import_archive),
            ("every-command-bound", self.every_command_bound),
            ("accessibility", self.accessibility),
            ("reset-and-restart", self.reset_and_restart),
        ]
        for name, step in steps:
            ok = True
            with self.subTest(step=name):
                started = time.monotonic()
                try:
                    step()
                    self.clean()
                except BaseException:
                    ok = False
                    raise
                finally:
                    self.screenshots(name)
                    print("step %s: %s in %.1f s" % (name, "passed" if ok else "FAILED", time.monotonic() - started),
                          file=sys.stderr)
            if not ok:
                break

    # 1. First run.
    def first_run(self):
        for who, name in ((self.a, "Alice"), (self.b, "Bob")):
            who.click("#first-run-new", timeout=60)
            who.wait_shown("#setup-overlay")
            who.type("#setup-name", name)
            who.click("#setup-btn")
            who.wait_toast("Welcome, %s!" % name)
            self.assertFalse(who.shown("#setup-overlay"))
            if not wait(lambda: who.js("const b = document.getElementById('welcome-ready-btn');"
                                       "return !b.disabled && b.textContent === 'Ready \u2014 Go to Feed';"), 30):
                self.fail("%s: the ready button is not enabled" % who.name)
            who.click("#welcome-ready-btn")
            who.wait_shown("#view-feed")
            who.display_name = name

    # 2. Share my details.
    def share_details(self):
        for who in (self.a, self.b):
            who.tab("people")
            who.click("#share-details-btn")
            who.wait_shown(".share-box")
            text = who.text(".share-string")
            self.assertTrue(text.endswith("@%s:%d" % (who.address, who.port)), text)
            codes = who.read_qr(os.path.join(ARGS.artifacts, "qr-%s.png" % who.name), ".share-qr")
            self.assertEqual(codes, [text])
            before = len(who.toasts())
            who.click("#share-copy-btn")
            who.wait_toast("Connect string copied!", since=before, timeout=10)
            self.assertEqual(who.clipboard(), text)
            who.click("#share-close-btn")
            self.assertFalse(who.shown(".share-box"))
            who.connect_string = text
            who.node_id = text.split("@", 1)[0]
            self.assertRegex(who.node_id, r"^[0-9a-f]{64}$")

    # 3. Connect by hand.
    def connect(self):
        for who, other in ((self.a, self.b), (self.b, self.a)):
            who.tab("people")
            if not who.shown("#connect-input"):
                who.click("#connect-toggle")
            who.type("#connect-input", other.connect_string)
            who.click("#connect-btn")
            if not wait(lambda: "status-ok" in who.js("return document.getElementById('connect-status').className;")
                        or "status-err" in who.js("return document.getElementById('connect-status').className;"),
                        NETWORK_WAIT_S):
                self.fail("%s: no answer to the connect within %d s" % (who.name, NETWORK_WAIT_S))
            status = who.text("#connect-status")
            self.assertIn("status-ok", who.js("return document.getElementById('connect-status').className;"), status)
            self.assertIn(status, ("Connected and synced with " + other.display_name,
                                   "Connected and synced with " + other.node_id[:12]))

    # 4. A post with a picture.
    def post_with_picture(self):
        a, b = self.a, self.b
        picture = os.path.join(a.tmp, "green.png")
        with open(picture, "wb") as f:
            f.write(png_bytes(64, 64, PNG_RGB))
        a.tab("myposts")
        a.type("#post-content", "Hello from Alice")
        a.choose_file("#file-input", picture)
        a.wait_shown("#attachment-preview img.attachment-thumb")
        before = len(a.toasts())
        a.click("#post-btn")
        a.wait_toast("Posted!", since=before)
        b.tab("myposts")
        b.type("#post-content", "Hello from Bob")
        before = len(b.toasts())
        b.click("#post-btn")
        b.wait_toast("Posted!", since=before)

        # The post's author is Alice's default persona, not her network id.
        card = '#feed-list .post-card'
        b.tab("feed")

        def loaded():
            return b.js("const c = [...document.querySelectorAll(arguments[0])].find(c =>"
                        "  c.querySelector('.post-content').textContent === 'Hello from Alice');"
                        "const img = c && c.querySelector('img.post-image');"
                        "return !!img && img.complete && img.naturalWidth === 64;", card)
        b.until("Alice's post with its picture loaded", loaded, "feed")
        b.js("const c = [...document.querySelectorAll(arguments[0])].find(c =>"
             "  c.querySelector('.post-content').textContent === 'Hello from Alice');"
             "c.querySelector('img.post-image').scrollIntoView({block: 'center'});", card)
        time.sleep(0.3)
        x, y = b.js("const c = [...document.querySelectorAll(arguments[0])].find(c =>"
                    "  c.querySelector('.post-content').textContent === 'Hello from Alice');"
                    "const r = c.querySelector('img.post-image').getBoundingClientRect();"
                    "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", card)
        shot = b.screenshot(os.path.join(ARGS.artifacts, "picture-bob.png"))
        self.assertEqual(pixel(shot, x, y), PNG_RGB)
        # Alice's default persona, the post's author.
        a.persona = b.js("return %s.dataset.author;" % self.card_of(b, "feed-list", "Hello from Alice"))
        self.assertRegex(a.persona, r"^[0-9a-f]{64}$")
        self.assertNotEqual(a.persona, a.node_id)
        a.tab("feed")
        a.until("Bob's post", lambda: a.js("return !!%s;" % self.card_of(a, "feed-list", "Hello from Bob")), "feed")

    def card_of(self, who, list_id, text):
        """A script expression: the first card of `list_id` showing `text`."""
        return ("[...document.querySelectorAll('#%s .post-card')].find(c => c.querySelector('.post-content')"
                ".textContent === %r)" % (list_id, text))

    # 5. A reaction and a comment.
    def react_and_comment(self):
        a, b = self.a, self.b
        card = self.card_of(b, "feed-list", "Hello from Alice")
        b.click_element(b.js("return %s.querySelector('.react-btn');" % card))
        b.wait_shown(".emoji-picker")
        b.click_element(b.js("return %s.querySelector('.emoji-pick[data-emoji=\"\U0001F44D\"]');" % card))
        if not wait(lambda: b.js("const c = %s; const p = c && c.querySelector('.reaction-pill');"
                                 "return !!p && p.textContent === '\U0001F44D 1';" % card), 20):
            self.fail("Bob's reaction is not shown on his card")
        b.click_element(b.js("return %s.querySelector('.comment-toggle-btn');" % card))
        if not wait(lambda: b.js("const c = %s; return !!c.querySelector('.comment-input');" % card), 20):
            self.fail("Bob's comment field did not open")
        field = b.js("return %s.querySelector('.comment-input');" % card)
        field.send_keys("Nice one")
        b.click_element(b.js("return %s.querySelector('.comment-send-btn');" % card))
        if not wait(lambda: b.js("const c = %s; return [...c.querySelectorAll('.comment-text')]"
                                 ".some(t => t.textContent === 'Nice one');" % card), 20):
            self.fail("Bob's comment is not in his thread")

        mine = self.card_of(a, "my-posts-list", "Hello from Alice")

        def counted():
            return a.js("const c = %s; if (!c) return false;"
                        "const pill = c.querySelector('.reaction-pill');"
                        "const sum = c.querySelector('.reaction-summary');"
                        "const comments = c.querySelector('.comment-toggle-btn');"
                        "return !!pill && pill.textContent === '\U0001F44D 1' && !!sum && sum.textContent === '1 response'"
                        " && comments.textContent === 'Comment (1)';" % mine)
        a.until("Bob's reaction and comment on Alice's card", counted, "myposts")
        a.click_element(a.js("return %s.querySelector('.comment-toggle-btn');" % mine))
        if not wait(lambda: a.js("const c = %s; return [...c.querySelectorAll('.comment-bubble')].some(b =>"
                                 "  b.querySelector('.comment-text').textContent === 'Nice one'"
                                 "  && b.querySelector('.comment-author').textContent === 'Bob');" % mine), 20):
            self.fail("Bob's comment is not in Alice's thread: %r" % a.js(
                "const c = %s; return c.querySelector('.comment-thread').textContent;" % mine))

    # 6. A direct message, its request, and its read mark.
    def direct_message(self):
        a, b = self.a, self.b
        a.tab("messages")
        option = 'optgroup[label="Following"] option[value="%s"]' % b.node_id
        if not wait(lambda: a.js("return !!document.querySelector('#dm-recipient-select ' + arguments[0]);", option), 20):
            self.fail("Bob is not offered under Following")
        a.click("#dm-recipient-select")
        a.click_element(a.find("#dm-recipient-select " + option))
        self.assertEqual(a.js("return document.getElementById('dm-recipient-select').value;"), b.node_id)
        a.type("#dm-content", "Hi Bob, a private word")
        before = len(a.toasts())
        a.click("#dm-send-btn")
        a.wait_toast("Message sent!", since=before)

        request = self.card_of(b, "message-requests-list", "Hi Bob, a private word")
        b.until("the message request", lambda: b.js("return !!%s;" % request), "messages")
        self.assertEqual(b.js("const e = document.querySelector('.tab[data-tab=\"messages\"] .tab-badge');"
                              "return e ? e.textContent : null;"), "1")
        heard = len(b.notifications())
        b.click_element(b.js("return [...document.querySelectorAll('#message-requests-list .follow-btn')]"
                             ".find(f => f.dataset.nodeId === %s.dataset.author);" % request))

        def conversation():
            return b.js("return [...document.querySelectorAll('.conversation-card')].some(c =>"
                        "  c.querySelector('.conv-name').textContent.startsWith('Alice ('));")
        b.until("the conversation under Alice's name", conversation, "messages")
        if not wait(lambda: any(n.get("summary", n.get("title", "")) == "Message from Alice"
                                for n in b.notifications()[heard:]), NETWORK_WAIT_S):
            self.fail("Bob's recorder got no \"Message from Alice\": %r" % b.notifications())
        self.open_chat(b, "return [...document.querySelectorAll('.conversation-card')].find(c =>"
                          "  c.querySelector('.conv-name').textContent.startsWith('Alice ('));")
        if not wait(lambda: b.js("return [...document.querySelectorAll('#popover-body .chat-text')].some(t =>"
                                 "  t.textContent === 'Hi Bob, a private word');"), 20):
            self.fail("Bob's chat does not show the message")
        b.click("#popover-close-btn")

        def seen():
            """Opens Alice's chat with Bob and reads her message's mark; the
            chat is closed again unless the mark is there."""
            if not a.js("return [...document.querySelectorAll('.conversation-card')]"
                        ".some(c => c.dataset.partner === arguments[0]);", b.node_id):
                return False
            self.open_chat(a, "return [...document.querySelectorAll('.conversation-card')]"
                              ".find(c => c.dataset.partner === arguments[0]);", b.node_id)
            marked = wait(lambda: a.js("return [...document.querySelectorAll('#popover-body .chat-mine"
                                       " .receipt-indicator')].some(r => r.title === 'Seen');"), 3)
            if not marked:
                a.click("#popover-close-btn")
            return marked
        a.until("the mark Seen on Alice's message", seen, "messages")
        a.click("#popover-close-btn")

    def open_chat(self, who, find_card, *args):
        who.click_element(who.js(find_card[:-1] + ".querySelector('.conv-header');", *args))
        who.wait_shown("#popover-body .chat-area")

    # 7. A circle and a post to it.
    def circle_post(self):
        a, b = self.a, self.b
        a.tab("myposts")
        if not a.shown("#circle-name-input"):
            a.click("#circles-toggle")
        a.type("#circle-name-input", "Family")
        before = len(a.toasts())
        a.click("#create-circle-btn")
        a.wait_toast("Circle created!", since=before)
        card = "[...document.querySelectorAll('.circle-card')].find(c => c.querySelector('.circle-name')" \
               ".textContent === 'Family')"
        if not wait(lambda: a.js("const c = %s; return !!c && !!c.querySelector('.circle-add-select option[value=\"'"
                                 " + arguments[0] + '\"]');" % card, b.node_id), 20):
            self.fail("Bob is not offered in the circle's Add row")
        select = a.js("return %s.querySelector('.circle-add-select');" % card)
        a.click_element(select)
        a.click_element(a.js("return %s.querySelector('.circle-add-select option[value=\"' + arguments[0] + '\"]');"
                             % card, b.node_id))
        before = len(a.toasts())
        a.click_element(a.js("return %s.querySelector('.add-member-btn');" % card))
        a.wait_toast("Member added", since=before)

        a.type("#post-content", "Family news for the circle")
        a.click("#visibility-select")
        a.click_element(a.find('#visibility-select option[value="circle"]'))
        if not wait(lambda: a.js("return !!document.querySelector('#circle-select option[value=\"Family\"]');"), 20):
            self.fail("the circle is not offered in the composer")
        a.click_element(a.find('#circle-select option[value="Family"]'))
        before = len(a.toasts())
        a.click("#post-btn")
        a.wait_toast("Posted!", since=before)

        post = self.card_of(b, "feed-list", "Family news for the circle")
        b.until("the circle post, readable", lambda: b.js(
            "const c = %s; return !!c && !!c.querySelector('.vis-badge.vis-encrypted-mine')"
            " && c.querySelector('.vis-badge').textContent === 'encrypted';" % post), "feed", away="people")

    # 8. A second identity.
    def second_identity(self):
        a = self.a
        a.tab("settings")
        a.click("#create-identity-btn")
        a.type("#new-id-name", "Work")
        before = len(a.toasts())
        a.click("#new-id-create")
        if not wait(lambda: any(t.startswith("Identity created: ") for t in a.toasts()[before:]), 30):
            self.fail("no identity created: %r" % a.toasts())
        work = "[...document.querySelectorAll('#identities-list .identity-row')].find(r => r.querySelector('.identity-name')" \
               ".textContent === 'Work')"
        if not wait(lambda: a.js("const r = %s; return !!r && !!r.querySelector('.identity-switch');" % work), 20):
            self.fail("Work is not listed with its switch")
        self.switch_and_reload(a, work)
        a.wait_shown("#setup-overlay", timeout=30)
        a.type("#setup-name", "Work")
        a.click("#setup-btn")
        a.wait_toast("Welcome, Work!")
        self.enter_from_welcome(a)
        if not wait(lambda: a.js("return document.querySelectorAll('#feed-list .post-card').length === 0"
                                 " && document.getElementById('feed-list').textContent.includes('Your feed is empty');"),
                    20):
            self.fail("Work's feed is not empty")

        a.tab("settings")
        # The first identity keeps the name it was created under at the
        # first start; "Alice" is its display name.
        alice = "[...document.querySelectorAll('#identities-list .identity-row')].find(r => r.querySelector('.identity-name')" \
                ".textContent === 'My Identity')"
        if not wait(lambda: a.js("const r = %s; return !!r && !!r.querySelector('.identity-switch');" % alice), 20):
            self.fail("Alice is not listed with her switch")
        self.switch_and_reload(a, alice)
        self.enter_from_welcome(a)
        a.until("Bob's post in Alice's feed again",
                lambda: a.js("return !!%s;" % self.card_of(a, "feed-list", "Hello from Bob")), "feed")

    def switch_and_reload(self, who, row):
        before = len(who.toasts())
        who.js("window.__beforeSwitch = true;")
        who.click_element(who.js("return %s.querySelector('.identity-switch');" % row))
        who.wait_toast("Identity switched \u2014 reloading...", since=before)
        if not wait(lambda: self.reloaded(who), 30):
            self.fail("%s: the page did not reload after the switch" % who.name)
        who.wait_loaded()

    @staticmethod
    def reloaded(who):
        try:
            return who.js("return !window.__beforeSwitch && document.readyState === 'complete';")
        except Exception:
            return False

    def enter_from_welcome(self, who):
        if not wait(lambda: who.js("const b = document.getElementById('welcome-ready-btn');"
                                   "return !b.disabled && b.textContent === 'Ready \u2014 Go to Feed';"), 30):
            self.fail("%s: the ready button is not enabled" % who.name)
        who.click("#welcome-ready-btn")
        who.wait_shown("#view-feed")

    # 9. Export.
    def export(self):
        a = self.a
        folder = os.path.join(self.root, "exports")
        os.makedirs(folder)
        a.tab("settings")
        a.click("#export-btn")
        a.wait_shown(".export-box")
        a.click('input[name="export-scope"][value="everything"]')
        a.type("#export-output-dir", folder)
        before = len(a.toasts())
        a.click("#export-go")
        a.wait_toast("Export complete!", since=before, timeout=60)
        name = "nimbrel-export-%s.zip" % a.node_id[:8]
        path = os.path.join(folder, name)
        status = a.text("#export-status")
        self.assertTrue(status.endswith(path), status)
        self.assertTrue(os.path.isfile(path))
        with zipfile.ZipFile(path) as z:
            self.assertIn("nimbrel-export/manifest.json", z.namelist())
        a.click("#export-cancel")
        self.archive = path

    # 10. Import.
    def import_archive(self):
        b = self.b
        b.tab("settings")
        for attempt in (1, 2):
            b.click("#import-btn")
            b.wait_shown(".import-box")
            b.type("#import-zip-path", self.archive)
            b.click("#import-preview")
            if not wait(lambda: b.shown("#import-summary-box"), 30):
                self.fail("no preview: %r" % b.text("#import-status"))
            summary = b.text("#import-summary-box")
            self.assertIn("Has key: Yes", summary)
            posts = int(summary.split("Posts: ", 1)[1].split(" ", 1)[0])
            self.assertGreaterEqual(posts, 2)
            self.assertTrue(b.js("return document.querySelector('input[name=\"import-action\"][value=\"as_personas\"]')"
                                 ".checked;"))
            before = len(b.toasts())
            b.click("#import-go")
            b.wait_toast("Import complete!", since=before, timeout=60)
            status = b.text("#import-status")
            self.assertTrue(status.startswith("Imported "), status)
            # Bob holds Alice's posts already (he synced with her): the
            # first import brings her personas, and no import brings a post
            # twice.
            if attempt == 2:
                self.assertRegex(status, r"^Imported \d+ personas, 0 posts\b")
            b.click("#import-cancel")
        b.tab("myposts")
        b.tab("settings")
        # Personas are listed by the first 16 digits of their ids.
        if not wait(lambda: b.js("return [...document.querySelectorAll('#personas-list .persona-id')]"
                                 ".some(n => n.textContent === arguments[0]);", self.a.persona[:16] + "..."), 20):
            self.fail("Alice's persona %s is not in Bob's list: %r" % (self.a.persona[:16], b.text("#personas-list")))

    # 11. Every command bound.
    def every_command_bound(self):
        for who in (self.a, self.b):
            answer = who.invoke("test_unbound_commands")
            self.assertEqual(answer, {"rows": 99, "unbound": []})

    # 12. Accessibility of every screen with real data.
    def accessibility(self):
        a = self.a
        with open(os.path.join(ARGS.modules, "axe-core", "axe.min.js"), encoding="utf-8") as f:
            axe = f.read()
        for screen in ("feed", "myposts", "people", "messages", "settings"):
            a.tab(screen)
            time.sleep(0.5)
            if not a.js("return !!window.axe;"):
                a.js(axe)
            a.js("await Promise.all(document.getAnimations().filter(x => x.effect"
                 " && x.effect.getComputedTiming().endTime !== Infinity).map(x => x.finished.catch(() => {})));")
            found = a.js("const r = await axe.run(document, {resultTypes: ['violations']});"
                         "return r.violations.map(v => ({id: v.id, impact: v.impact,"
                         "  nodes: v.nodes.map(n => n.target.join(' ') + ': ' + n.failureSummary),"
                         "  colours: v.nodes.map(n => (n.any.find(c => c.data && c.data.fgColor) || {data: {}}).data)}));")
            failing = []
            for v in found:
                if v["id"] == "color-contrast":
                    ours = [n for n, c in zip(v["nodes"], v["colours"]) if not palette_pair(c)]
                    if ours:
                        failing.append((v["id"], ours))
                elif v["impact"] in ("critical", "serious"):
                    failing.append((v["id"], v["nodes"]))
            self.assertEqual(failing, [], "axe on %s" % screen)


    # 13. Bob resets his data and starts the application again.
    def reset_and_restart(self):
        b = self.b
        b.tab("settings")
        b.click("#reset-data-btn")
        for question in ("This will delete all posts, peers, and settings. Your identity key will be preserved. Continue?",
                         "Are you sure? This cannot be undone."):
            alert = b.alert()
            self.assertEqual(alert.text, question)
            alert.accept()
        b.wait_toast("Reset scheduled. Restart the app to apply.")
        self.assertEqual(b.text("#reset-data-btn"), "Restart app to apply")
        b.restart_app()
        # The same key, nothing else: the first run again.
        b.click("#first-run-new", timeout=60)
        b.wait_shown("#setup-overlay")
        b.type("#setup-name", "Bob")
        b.click("#setup-btn")
        b.wait_toast("Welcome, Bob!")
        self.enter_from_welcome(b)
        if not wait(lambda: b.js("return document.querySelectorAll('#feed-list .post-card').length === 0"
                                 " && document.getElementById('feed-list').textContent.includes('Your feed is empty');"),
                    20):
            self.fail("Bob's feed is not empty after the reset")
        b.tab("people")
        b.click("#share-details-btn")
        b.wait_shown(".share-box")
        self.assertEqual(b.text(".share-string"), b.connect_string)
        b.click("#share-close-btn")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--app", "--artifacts", "--modules"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
