#!/usr/bin/python3
"""The composer and personas on the stand-in: the counter, attachments with
their limits and Base64, the arguments of each audience and persona, the
permissions call, the circle options, the Settings personas list, the New
Persona dialog and the feed's persona filter."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import PageCase
from posts import BOB, ME, answer, enter, list_routes, page, pid, post, route, texts, toasts, wait_js, watch_toasts

WORK = "77" * 32
GARDEN = "66" * 32
MAIN = records.posting_identity(nodeId=ME, displayName="Main", isDefault=True)
WORK_P = records.posting_identity(nodeId=WORK, displayName="Work", isDefault=False)
UNNAMED = records.posting_identity(nodeId=GARDEN, displayName="", isDefault=False)
MIB10 = 10 * 1024 * 1024

CREATED = records.post(id=pid(99), author=ME, isMe=True)


class ComposerCase(PageCase):
    def open_composer(self, *extra, personas=None):
        routes = [route("create_post", CREATED), route("create_post_with_files", CREATED),
                  route("set_comment_policy", None), route("list_circles", [])]
        if personas is not None:
            routes.append(route("list_posting_identities", personas))
        self.open_page(list_routes(None, None, *(routes + list(extra))))
        self.settle()
        enter(self, "myposts")
        self.settle()
        watch_toasts(self)

    def type_text(self, text):
        self.js("const t = document.getElementById('post-content'); t.value = arguments[0];"
                "t.dispatchEvent(new Event('input'));", text)

    def choose(self, files):
        """Chooses files through the file input: (name, size, type or None, 'every' for bytes 0..255 over and over)."""
        self.js("const input = document.getElementById('file-input'); const dt = new DataTransfer();"
                "for (const [name, size, type, fill] of arguments[0]) {"
                "  const bytes = new Uint8Array(size);"
                "  if (fill === 'every') for (let i = 0; i < size; i++) bytes[i] = i & 255;"
                "  dt.items.add(new File([bytes], name, type === null ? {} : {type})); }"
                "input.files = dt.files; input.dispatchEvent(new Event('change'));", files)

    def held_files(self, n):
        wait_js(self, "return document.querySelectorAll('#attachment-preview .attachment-item').length === arguments[0];",
                20, n)
        self.settle()

    def post_now(self):
        self.click("#post-btn")
        self.settle()

    def created(self):
        return [c["args"] for c in self.calls() if c["name"] in ("create_post", "create_post_with_files")]


class Counter(ComposerCase):
    def test_counter_warns_and_never_blocks(self):
        self.open_composer()
        self.assertEqual(self.text("char-count"), "0/500")
        # (length, the counter, warning, over)
        for length, shown, warn, over in ((0, "0/500", False, False), (450, "450/500", False, False),
                                          (451, "451/500", True, False), (499, "499/500", True, False),
                                          (500, "500/500", True, True), (600, "600/500", True, True)):
            with self.subTest(length=length):
                self.type_text("x" * length)
                classes = self.classes("char-count")
                self.assertEqual((self.text("char-count"), "char-warn" in classes, "char-over" in classes),
                                 (shown, warn, over))
        self.type_text("line\n" * 40)
        self.assertGreater(self.js("return document.getElementById('post-content').offsetHeight;"), 60)
        self.type_text("y" * 600)
        self.post_now()
        self.assertEqual(self.created(), [{"content": "y" * 600}])
        self.assertEqual((self.text("char-count"), self.js("return document.getElementById('post-content').style.height;")),
                         ("0/500", ""))


class Attachments(ComposerCase):
    def test_limits(self):
        self.open_composer()
        self.choose([("f%d.txt" % i, 10, "text/plain", None) for i in range(6)])
        self.held_files(4)
        self.assertEqual(toasts(self), ["Max 4 attachments"])
        self.assertEqual(self.js("const i = document.getElementById('file-input'); return [i.value, i.files.length];"),
                         ["", 0])
        self.assertEqual(texts(self, "#attachment-preview .attachment-name"), ["f0.txt", "f1.txt", "f2.txt", "f3.txt"])
        self.click('#attachment-preview .attachment-remove[data-index="1"]')
        self.click('#attachment-preview .attachment-remove[data-index="0"]')
        self.assertEqual(texts(self, "#attachment-preview .attachment-name"), ["f2.txt", "f3.txt"])
        self.choose([("photo.png", MIB10 + 1, "image/png", None), ("ok.png", MIB10, "image/png", None)])
        self.held_files(3)
        self.assertEqual(toasts(self), ["Max 4 attachments", "photo.png exceeds 10MB limit"])
        self.assertEqual(self.js("return [...document.querySelectorAll('#attachment-preview img')].map(i => i.alt);"),
                         ["ok.png"])
        self.axe("#view-myposts")

    def test_every_byte_value_arrives(self):
        self.open_composer()
        self.choose([("all.bin", MIB10, None, "every"), ("clip.mp4", 300, "video/mp4", "every")])
        self.held_files(2)
        self.post_now()
        got = self.js(
            "const call = window.__stub.calls('create_post_with_files')[0];"
            "const bytes = new Uint8Array(arguments[0]); for (let i = 0; i < bytes.length; i++) bytes[i] = i & 255;"
            "const url = await new Promise((ok) => { const r = new FileReader(); r.onload = () => ok(r.result);"
            "  r.readAsDataURL(new Blob([bytes])); });"
            "const expected = url.slice(url.indexOf(',') + 1);"
            "return [Object.keys(call.args), call.args.content, call.args.files.map(f => [f[0].length, f[1]]),"
            " call.args.files[0][0] === expected, atob(call.args.files[1][0]).length];", MIB10)
        self.assertEqual(got, [["content", "files"], "",
                               [[4 * ((MIB10 + 2) // 3), "application/octet-stream"], [400, "video/mp4"]], True, 300])
        self.assertEqual(toasts(self)[-1], "Posted!")
        self.assertEqual(self.js("return document.querySelectorAll('#attachment-preview > *').length;"), 0)

    def test_blank_text_alone_posts_nothing(self):
        self.open_composer()
        self.type_text("   \n  ")
        self.post_now()
        ActionChains(self.d).click(self.d.find_element("css selector", "#post-content")).key_down(Keys.CONTROL) \
            .send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.settle()
        self.assertEqual(self.created(), [])
        self.assertEqual(toasts(self), [])

    def test_failure_keeps_text_and_files(self):
        self.open_composer({"name": "create_post_with_files", "answers": [{"error": "too big"}]})
        self.choose([("a.txt", 3, "text/plain", None)])
        self.held_files(1)
        self.type_text("keep me")
        self.clear_calls()
        self.post_now()
        self.assertEqual(toasts(self), ["Error: too big"])
        self.assertEqual(self.js("return [document.getElementById('post-content').value,"
                                 " document.getElementById('post-btn').disabled];"), ["keep me", False])
        self.assertEqual(texts(self, "#attachment-preview .attachment-name"), ["a.txt"])
        self.assertEqual(self.calls("get_feed_page") + self.calls("get_all_posts_page"), [])


class Audience(ComposerCase):
    def test_each_audience(self):
        family = records.circle(name="Family", members=[BOB, "c0" * 32, "d0" * 32])
        # (audience, list_circles answer, the circle options, what create_post gets or the notice)
        table = [
            ("public", None, None, {"content": "hi"}),
            ("friends", None, None, {"content": "hi", "visibility": "friends"}),
            ("circle", {"value": [family, records.circle(name="Work", members=[])]}, ["Family (3)", "Work (0)"],
             {"content": "hi", "visibility": "circle", "circleName": "Family"}),
            ("circle", {"value": []}, ["(no circles)"], "Select a circle first"),
            ("circle", {"error": "db"}, ["Error"], "Select a circle first"),
        ]
        for audience, circles, options, outcome in table:
            with self.subTest(audience=audience, options=options):
                extra = [{"name": "list_circles", "answers": [circles]}] if circles else []
                self.open_composer(*extra)
                self.js("const s = document.getElementById('visibility-select'); s.value = arguments[0];"
                        "s.dispatchEvent(new Event('change'));", audience)
                self.settle()
                self.assertEqual(self.shown("#circle-select"), audience == "circle")
                if options is not None:
                    self.assertEqual(texts(self, "#circle-select option"), options)
                self.type_text(" hi ")
                self.post_now()
                if isinstance(outcome, dict):
                    self.assertEqual(self.created(), [outcome])
                    self.assertEqual(toasts(self), ["Posted!"])
                    self.assertEqual(self.js("return document.getElementById('visibility-select').value;"), "public")
                    self.assertFalse(self.shown("#circle-select"))
                    self.assertEqual([c["args"] for c in self.calls("get_feed_page")][-1:], [{"limit": 20}])
                else:
                    self.assertEqual(self.created(), [])
                    self.assertEqual(toasts(self), [outcome])
                    self.assertFalse(self.js("return document.getElementById('post-btn').disabled;"))

    def test_permissions(self):
        # (comments, reacts, the policy call or None)
        table = [("public", "both", None), ("none", "both", ("none", "both")), ("public", "private", ("public", "private")),
                 ("followers_only", "none", ("followers_only", "none")), ("public", "public", ("public", "public"))]
        for comments, reacts, policy in table:
            with self.subTest(comments=comments, reacts=reacts):
                self.open_composer({"name": "set_comment_policy", "answers": [{"error": "refused"}]})
                self.js("document.getElementById('comment-perm-select').value = arguments[0];"
                        "document.getElementById('react-perm-select').value = arguments[1];", comments, reacts)
                self.type_text("hello")
                self.post_now()
                names = [c["name"] for c in self.calls() if c["name"] in ("create_post", "set_comment_policy")]
                self.assertEqual(names, ["create_post"] + (["set_comment_policy"] if policy else []))
                if policy:
                    self.assertEqual([c["args"] for c in self.calls("set_comment_policy")],
                                     [{"postId": pid(99), "allowComments": policy[0], "allowReacts": policy[1]}])
                self.assertEqual(toasts(self), ["Posted!"])
                self.assertEqual(self.js("return [document.getElementById('comment-perm-select').value,"
                                         " document.getElementById('react-perm-select').value];"), [comments, reacts])


class Personas(ComposerCase):
    def test_picker_and_what_is_sent(self):
        # (personas, picker shown, its labels, the choice, postingIdHex sent)
        table = [
            ([MAIN], False, [], None, None),
            ([MAIN, WORK_P, UNNAMED], True, ["Main (default)", "Work", GARDEN[:8]], None, None),
            ([MAIN, WORK_P], True, ["Main (default)", "Work"], WORK, WORK),
            ([MAIN, WORK_P], True, ["Main (default)", "Work"], ME, None),
            ([dict(MAIN, isDefault=False), WORK_P], True, ["Main", "Work"], ME, ME),
        ]
        for personas, shown, labels, choice, sent in table:
            with self.subTest(n=len(personas), choice=choice):
                self.open_composer(personas=personas)
                self.assertEqual(self.shown("#persona-select"), shown)
                self.assertEqual(texts(self, "#persona-select option"), labels)
                if shown:
                    first = next((p["nodeId"] for p in personas if p["isDefault"]), personas[0]["nodeId"])
                    self.assertEqual(self.js("return document.getElementById('persona-select').value;"), first)
                if choice:
                    self.js("document.getElementById('persona-select').value = arguments[0];", choice)
                self.type_text("as someone")
                self.post_now()
                expected = {"content": "as someone"}
                if sent:
                    expected["postingIdHex"] = sent
                self.assertEqual(self.created(), [expected])
                if choice:
                    self.assertEqual(self.js("return document.getElementById('persona-select').value;"), choice)

    def rows(self):
        return self.js("return [...document.querySelectorAll('#personas-list .persona-row')].map(r => ["
                       " r.querySelector('.persona-info').textContent, [...r.querySelectorAll('button')].map(b => b.textContent)]);")

    def test_settings_list(self):
        self.open_composer({"name": "set_default_posting_identity", "answers": [{"error": "busy"}, {"value": None}]},
                           route("delete_posting_identity", None), personas=[MAIN, WORK_P, UNNAMED])
        enter(self, "settings")
        self.settle()
        self.assertEqual(self.rows(), [["Main (default)" + ME[:16] + "...", []],
                                       ["Work" + WORK[:16] + "...", ["Set default", "Delete"]],
                                       ["(unnamed)" + GARDEN[:16] + "...", ["Set default", "Delete"]]])
        self.axe("#view-settings")
        set_work = '#personas-list .persona-row[data-index="1"] .persona-set-default'
        self.click(set_work)
        self.settle()
        self.assertEqual(toasts(self)[-1], "Error: busy")
        self.assertFalse(self.js("return document.querySelector(arguments[0]).disabled;", set_work))
        self.clear_calls()
        answer(self, "list_posting_identities", [dict(MAIN, isDefault=False), dict(WORK_P, isDefault=True), UNNAMED])
        self.click(set_work)
        self.settle()
        self.assertEqual(toasts(self)[-1], "Default persona updated (takes effect next restart)")
        self.assertEqual([c["args"] for c in self.calls("set_default_posting_identity")], [{"nodeIdHex": WORK}])
        self.assertEqual(len(self.calls("list_posting_identities")), 1)
        self.assertEqual(self.rows()[1][0], "Work (default)" + WORK[:16] + "...")
        delete = '#personas-list .persona-row[data-index="2"] .persona-delete'
        self.click(delete)
        self.assertEqual(self.answer_alert(accept=False),
                         "Delete this persona? All keys for it will be lost. Past posts under it remain on the network.")
        self.settle()
        self.assertEqual(self.calls("delete_posting_identity"), [])
        answer(self, "list_posting_identities", [])
        self.click(delete)
        self.answer_alert()
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("delete_posting_identity")], [{"nodeIdHex": GARDEN}])
        self.assertEqual(toasts(self)[-1], "Persona deleted")
        self.assertEqual(self.text("personas-list"), "No posting personas yet.")

    def dialog(self):
        return self.js("const d = document.querySelector('.new-persona-box');"
                       "return d && [d.querySelector('h2').textContent, d.querySelector('p').textContent,"
                       " d.querySelector('#new-persona-name').placeholder, d.querySelector('#new-persona-name').maxLength,"
                       " document.activeElement.id, [...d.querySelectorAll('button')].map(b => b.id + ':' + b.textContent)];")

    def open_dialog(self, pointer=True):
        """Opens the dialog by a real click on its button; with `pointer`
        False by the button's own click (see test_new_persona_dialog)."""
        if not pointer:
            self.js("document.getElementById('create-persona-btn').click();")
            return
        # In the middle of the view: at the window's lower edge the driver's click can miss it.
        self.js("document.getElementById('create-persona-btn').scrollIntoView({block: 'center'});")
        self.click("#create-persona-btn")

    def test_new_persona_dialog(self):
        self.open_composer({"name": "create_posting_identity", "answers": [{"error": "taken"}, {"value": WORK_P}]},
                           personas=[MAIN])
        enter(self, "settings")
        self.settle()
        closers = [("cancel", lambda: self.click("#new-persona-cancel")),
                   ("escape", lambda: ActionChains(self.d).send_keys(Keys.ESCAPE).perform()),
                   ("outside", lambda: self.js("document.querySelector('.new-persona-box').parentElement"
                                               ".dispatchEvent(new MouseEvent('click', {bubbles: true}));"))]
        # Only the first opening is a real click. After a dialog layer went
        # without a pointer event (Escape, a script's click), the web engine's
        # driver at times judged the button covered, dispatched no event and
        # scrolled it under the sticky header (or its click left the dialog
        # closed), while the page's own hit test had the button on top. The
        # page answers the button's own click the same every time.
        for n, (name, close) in enumerate(closers):
            with self.subTest(close=name):
                self.open_dialog(pointer=n == 0)
                self.assertEqual(self.dialog(), [
                    "New Persona",
                    "Peers will see this persona as a distinct author. No one can tell which personas belong to the same device.",
                    "Display name (e.g. Work, Garden Club)", 50, "new-persona-name",
                    ["new-persona-create:Create", "new-persona-cancel:Cancel"]])
                close()
                self.assertIsNone(self.dialog())
        self.open_dialog(pointer=False)
        self.axe(".new-persona-box")
        self.d.find_element("css selector", "#new-persona-name").send_keys("   ")
        self.click("#new-persona-create")
        self.settle()
        self.assertEqual(toasts(self)[-1], "Enter a name")
        self.assertIsNotNone(self.dialog())
        self.assertEqual(self.calls("create_posting_identity"), [])
        self.d.find_element("css selector", "#new-persona-name").send_keys(" Work " + Keys.ENTER)
        self.settle()
        self.assertEqual(toasts(self)[-1], "Error: taken")
        self.assertIsNotNone(self.dialog())
        answer(self, "list_posting_identities", [MAIN, WORK_P])
        self.clear_calls()
        self.click("#new-persona-create")
        self.settle()
        self.assertEqual([c["args"] for c in self.calls("create_posting_identity")], [{"displayName": "Work"}])
        self.assertEqual(self.text("toast"), "Persona created: Work")
        self.assertIsNone(self.dialog())
        self.assertEqual(len(self.calls("list_posting_identities")), 1)
        self.assertEqual(texts(self, "#persona-select option"), ["Main (default)", "Work"])

    def test_feed_persona_filter(self):
        posts = [post(1, author=ME, isMe=True), post(2, author=WORK, isMe=True), post(3, recipients=[BOB, WORK]),
                 post(4)]
        self.open_page(list_routes(page(posts), None, route("list_posting_identities", [MAIN, WORK_P]),
                                   route("delete_posting_identity", None)))
        self.settle()
        enter(self, "feed")
        self.settle()
        pills = lambda: self.js("return [...document.querySelectorAll('#persona-filter-row .persona-pill')].map(p =>"
                                " [p.textContent, p.dataset.id, p.classList.contains('active')]);")
        shown = lambda: self.js("return [...document.querySelectorAll('#feed-list .post')].filter(p =>"
                                " getComputedStyle(p).display !== 'none').map(p => p.dataset.postId);")
        self.assertEqual(pills(), [["All", "all", True], ["Main", ME, False], ["Work", WORK, False]])
        self.assertEqual(shown(), [pid(n) for n in (1, 2, 3, 4)])
        self.click('#persona-filter-row .persona-pill[data-id="%s"]' % WORK)
        self.assertEqual(pills(), [["All", "all", False], ["Main", ME, False], ["Work", WORK, True]])
        self.assertEqual(shown(), [pid(2), pid(3)])
        self.axe("#view-feed")
        self.click('#persona-filter-row .persona-pill[data-id="%s"]' % ME)
        self.assertEqual(shown(), [pid(1)])
        # The filter holds for a list drawn again.
        enter(self, "people")
        enter(self, "feed")
        self.settle()
        self.assertEqual(shown(), [pid(1)])
        # The other of two personas deleted: every post again, no pill row.
        enter(self, "settings")
        self.settle()
        answer(self, "list_posting_identities", [MAIN])
        self.click("#personas-list .persona-delete")
        self.answer_alert()
        self.settle()
        enter(self, "feed")
        self.settle()
        self.assertFalse(self.shown("#persona-filter-row"))
        self.assertEqual(self.js("return document.getElementById('persona-filter-row').children.length;"), 0)
        self.assertEqual(shown(), [pid(n) for n in (1, 2, 3, 4)])


if __name__ == "__main__":
    harness.main()
