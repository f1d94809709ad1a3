#!/usr/bin/python3
"""The page's start-up on the fake clock: the welcome counts, the readiness
wait, the first-run decision and setup; and the stand-in bridge itself."""
import json
import os

from selenium.webdriver.common.keys import Keys

import harness
import records
from images import png_bytes
from harness import DEFAULT_NOW, PageCase, failing, held, routes_with

COUNT_IDS = ["welcome-connections", "welcome-posts", "welcome-messages", "welcome-reacts", "welcome-comments"]


class WelcomeCounts(PageCase):
    def counts(self):
        return [self.text(i) for i in COUNT_IDS]

    def test_one_count_per_two_seconds_in_order_with_values_known_so_far(self):
        badges = records.badge_counts(newFeed=5, newEngagement=6, unreadMessages=7, newReacts=8, newComments=9)
        self.open_page(routes_with(held("get_network_summary"), get_badge_counts=badges))
        self.assertEqual(self.counts(), ["-"] * 5)
        self.tick(1999)
        self.assertEqual(self.counts(), ["-"] * 5)
        self.tick(1)
        # The first fetch has not answered: its count shows 0.
        self.assertEqual(self.counts(), ["0", "-", "-", "-", "-"])
        # The indicator's call came first; the welcome fetch is the second.
        self.assertTrue(self.release("get_network_summary", {"value": records.network_summary()}))
        self.assertTrue(self.release("get_network_summary", {"value": records.network_summary(totalConnections=4)}))
        self.settle()
        self.assertEqual(self.counts(), ["0", "-", "-", "-", "-"], "values are written at the next tick")
        self.route("get_network_summary", {"value": records.network_summary(totalConnections=4)})
        self.tick(2000)
        self.assertEqual(self.counts(), ["4", "5", "-", "-", "-"])
        self.tick(6000)
        self.assertEqual(self.counts(), ["4", "5", "7", "8", "9"])
        # The fetch also set the badges.
        badges_shown = self.js("return [...document.querySelectorAll('.tab')].map("
                               "t => [t.dataset.tab, t.querySelector('.tab-badge')?.textContent || null]);")
        self.assertEqual(dict(badges_shown), {"feed": "5", "myposts": "6", "people": None, "messages": "7",
                                              "settings": None})
        fetches = len(self.calls("get_badge_counts"))
        self.assertEqual(fetches, 5)
        self.assertEqual(self.calls("get_badge_counts")[0]["args"], {"lastFeedViewMs": DEFAULT_NOW})

    def test_the_tick_ends_when_the_welcome_screen_is_left(self):
        self.open_page()
        self.tick(2000)
        self.click('.tab[data-tab="people"]')
        self.tick(100)
        before = len(self.calls("get_badge_counts"))
        self.tick(6000)
        self.assertEqual(len(self.calls("get_badge_counts")), before)
        self.assertEqual(self.text("welcome-posts"), "-")


class Readiness(PageCase):
    def bar(self):
        return self.js("return document.getElementById('welcome-ready-bar').style.width;")

    def button(self):
        return self.js("const b = document.getElementById('welcome-ready-btn'); const c = getComputedStyle(b);"
                       "return [b.textContent, b.disabled, b.classList.contains('ready'), c.cursor, c.opacity];")

    def test_bar_grows_three_percent_per_attempt_until_the_application_answers(self):
        info = records.node_info(displayName="Ann")
        self.open_page(routes_with({"name": "get_node_info", "answers": [{"error": "x"}] * 4 + [{"value": info}]}))
        for attempt in range(1, 5):
            self.assertEqual(self.bar(), "%d%%" % (3 * attempt))
            self.assertEqual(self.button(), ["Loading...", True, False, "not-allowed", "0.5"])
            self.tick(299)
            self.assertEqual(self.bar(), "%d%%" % (3 * attempt), "attempts are 300 ms apart")
            self.tick(1)
        self.assertEqual(self.bar(), "100%")
        self.assertEqual(self.button(), ["Ready — Go to Feed", False, True, "pointer", "1"])
        self.assertEqual(len(self.calls("get_node_info")), 6)  # five attempts, then loadNodeInfo

    def test_thirty_failures_leave_the_button_disabled_at_ninety_percent(self):
        self.open_page(routes_with(failing("get_node_info")))
        self.tick(300 * 28)
        self.assertEqual(self.bar(), "87%")
        self.tick(300)
        self.assertEqual(self.bar(), "90%")
        self.tick(1000)
        self.assertEqual(len(self.calls("get_node_info")), 30)
        self.assertEqual(self.bar(), "90%")
        self.assertEqual(self.button(), ["Loading...", True, False, "not-allowed", "0.5"])
        self.assertIn({"level": "error", "text": "Backend not ready after 30 attempts"}, self.console())
        # Tabs still work.
        self.click('.tab[data-tab="settings"]')
        self.tick(20)
        self.assertTrue(self.shown("#view-settings"))

    def test_ready_button_opens_the_feed(self):
        self.open_page(routes_with(get_badge_counts=records.badge_counts(newFeed=3)))
        self.tick(2000)
        self.assertEqual(self.js("return document.querySelector('.tab[data-tab=feed] .tab-badge').textContent;"), "3")
        self.click("#welcome-ready-btn")
        self.assertTrue(self.shown("#view-feed"))
        self.assertFalse(self.shown("#view-welcome"))
        self.assertEqual(self.js("return document.querySelector('.tab.active').dataset.tab;"), "feed")
        self.assertFalse(self.js("return !!document.querySelector('.tab[data-tab=feed] .tab-badge');"))
        self.assertIn({"name": "reloadFeed", "args": [True], "at": DEFAULT_NOW + 2000},
                      self.js("return window.__stub.hooks();"))

    def test_loads_after_the_first_answer_in_order(self):
        self.open_page()
        names = [h["name"] for h in self.js("return window.__stub.hooks();")]
        self.assertEqual(names, ["showCharCount", "loadPersonas", "@readyLoads", "reloadMessages"])
        # The runtime's own calls (the screens' loads, such as the personas', aside).
        frame = ("get_network_summary", "get_node_info")
        self.assertEqual([c["name"] for c in self.calls() if c["name"] in frame][:3],
                         ["get_network_summary", "get_node_info", "get_node_info"])


class FirstRun(PageCase):
    def chooser(self):
        return self.js("return [...document.querySelectorAll('.image-lightbox')].length;")

    def overlay(self):
        return not self.js("return document.getElementById('setup-overlay').classList.contains('hidden');")

    def test_decision(self):
        two = [records.identity_info(), records.identity_info(nodeId=records.NODE_B, isActive=False)]
        no_profile = records.node_info(hasProfile=False)
        cases = [
            ("no profile, no identity listed", no_profile, {"value": []}, "chooser"),
            ("no profile, one identity", no_profile, {"value": [records.identity_info()]}, "chooser"),
            ("no profile, two identities", no_profile, {"value": two}, "overlay"),
            ("no profile, the list fails", no_profile, {"error": "locked"}, "overlay"),
            ("a profile", records.node_info(hasProfile=True), {"value": []}, "nothing"),
        ]
        for label, info, identities, expected in cases:
            with self.subTest(label):
                self.open_page(routes_with({"name": "list_identities", "answers": [identities]},
                                           get_node_info=info))
                got = "chooser" if self.chooser() else "overlay" if self.overlay() else "nothing"
                self.assertEqual(got, expected)
                if expected == "overlay":
                    self.assertEqual(self.js("return document.activeElement.id;"), "setup-name")
                if expected == "nothing":
                    self.assertEqual(self.calls("list_identities"), [])

    def test_failing_node_info_counts_as_a_profile(self):
        info = records.node_info(hasProfile=False)
        # The readiness probe answers; loadNodeInfo's call fails.
        self.open_page(routes_with({"name": "get_node_info", "answers": [{"value": info}, {"error": "gone"}]}))
        self.assertEqual(self.chooser(), 0)
        self.assertFalse(self.overlay())

    def open_chooser(self):
        self.open_page(routes_with(get_node_info=records.node_info(hasProfile=False)))
        self.assertEqual(self.chooser(), 1)
        self.assertEqual(self.js("const l = document.querySelector('.image-lightbox');"
                                 "return [l.textContent, getComputedStyle(l).cursor];"),
                         ["Welcome to NimbrelHow would you like to get started?Start FreshImport an Identity",
                          "default"])

    def test_start_fresh_shows_the_setup_overlay(self):
        self.open_chooser()
        self.click("#first-run-new")
        self.assertEqual(self.chooser(), 0)
        self.assertTrue(self.overlay())
        self.assertEqual(self.js("return document.activeElement.id;"), "setup-name")

    def test_import_clicks_the_import_button(self):
        self.open_chooser()
        self.js("window.__imports = 0; document.getElementById('import-btn')"
                ".addEventListener('click', () => window.__imports++);")
        self.click("#first-run-import")
        # The chooser is gone; the layer left is the import wizard the button opened.
        self.assertEqual(self.js("return document.querySelectorAll('.first-run-box').length;"), 0)
        self.assertFalse(self.overlay())
        self.assertEqual(self.js("return window.__imports;"), 1)

    def test_backdrop_and_escape_leave_no_overlay(self):
        for how in ("backdrop", "escape"):
            with self.subTest(how):
                self.open_chooser()
                if how == "backdrop":
                    self.js("document.querySelector('.image-lightbox').click();")
                else:
                    self.d.find_element("css selector", "body").send_keys(Keys.ESCAPE)
                self.assertEqual(self.chooser(), 0)
                self.assertFalse(self.overlay())
                # A click inside the box keeps a chooser open.
        self.open_chooser()
        self.js("document.querySelector('.first-run-line').click();")
        self.assertEqual(self.chooser(), 1)


class Setup(PageCase):
    def open_overlay(self, set_name):
        two = [records.identity_info(), records.identity_info(nodeId=records.NODE_B)]
        self.open_page(routes_with({"name": "set_display_name", "answers": [set_name]},
                                   {"name": "list_identities", "answers": [{"value": two}]},
                                   get_node_info=records.node_info(hasProfile=False)))

    def type_name(self, text):
        field = self.d.find_element("css selector", "#setup-name")
        field.clear()
        field.send_keys(text)

    def test_saved_name_is_trimmed_and_welcomed(self):
        for typed, sent, toast in (("  Ann  ", "Ann", "Welcome, Ann!"), ("   ", "", "Welcome!")):
            with self.subTest(typed=typed):
                self.open_overlay({"value": records.profile(displayName=sent)})
                self.type_name(typed)
                self.click("#setup-btn")
                self.settle()
                self.assertEqual(self.calls("set_display_name")[-1]["args"], {"name": sent})
                self.assertTrue(self.js("return document.getElementById('setup-overlay').classList"
                                        ".contains('hidden');"))
                self.assertEqual(self.text("toast"), toast)
                self.assertTrue(self.shown("#toast"))
                self.tick(3000)
                self.assertFalse(self.shown("#toast"))

    def test_enter_saves_and_the_button_waits_for_the_answer(self):
        self.open_overlay({"held": True})
        self.type_name("Bo" + Keys.ENTER)
        self.assertTrue(self.js("return document.getElementById('setup-btn').disabled;"))
        self.release("set_display_name", {"value": records.profile(displayName="Bo")})
        self.settle()
        self.assertFalse(self.js("return document.getElementById('setup-btn').disabled;"))
        self.assertEqual(self.text("toast"), "Welcome, Bo!")

    def test_failure_keeps_the_overlay(self):
        self.open_overlay({"error": "name too long"})
        self.type_name("Ann")
        self.click("#setup-btn")
        self.settle()
        self.assertFalse(self.js("return document.getElementById('setup-overlay').classList.contains('hidden');"))
        self.assertEqual(self.text("toast"), "Error: name too long")
        self.assertFalse(self.js("return document.getElementById('setup-btn').disabled;"))


class Harness(PageCase):
    """The stand-in bridge itself, as the page suites rely on it."""

    def invoke(self, name, args=None):
        return self.js("return window.nimbrel.invoke(arguments[0], arguments[1])"
                       ".then(v => ['ok', v], e => ['err', e]);", name, args or {})

    def test_routes_clock_and_records_survive_a_reload(self):
        self.open_page()
        self.tick(5000)
        self.route("get_stats", [{"value": records.stats(postCount=1)}, {"value": records.stats(postCount=2)}])
        self.assertEqual(self.invoke("get_stats"), ["ok", records.stats(postCount=1)])
        self.reload()
        self.assertEqual(self.js("return window.__stub.loads();"), 2)
        self.assertEqual(self.js("return Date.now();"), DEFAULT_NOW + 5000)
        self.assertEqual(self.invoke("get_stats"), ["ok", records.stats(postCount=2)])
        self.assertEqual(len(self.calls("get_stats")), 2)

    def test_late_held_and_matched_answers(self):
        self.open_page()
        self.route("get_setting", {"value": "large", "afterMs": 500}, when={"key": "text_size"})
        self.route("get_setting", {"error": "no such setting"}, when={"key": "other"})
        self.js("window.__late = null; window.nimbrel.invoke('get_setting', {key: 'text_size'})"
                ".then(v => { window.__late = v; });")
        self.tick(499)
        self.assertIsNone(self.js("return window.__late;"))
        self.tick(1)
        self.assertEqual(self.js("return window.__late;"), "large")
        self.assertEqual(self.invoke("get_setting", {"key": "other"}), ["err", "no such setting"])
        self.assertEqual(self.invoke("get_setting", {"key": "third"}), ["err", "no route for get_setting"])
        self.route("get_stats", {"held": True})
        self.js("window.__held = null; window.nimbrel.invoke('get_stats').then(v => { window.__held = v; });")
        self.tick(60000)
        self.assertIsNone(self.js("return window.__held;"))
        self.assertTrue(self.release("get_stats", {"value": records.stats()}))
        self.settle()
        self.assertEqual(self.js("return window.__held;"), records.stats())

    def test_builders_match_the_records_the_application_writes(self):
        self.open_page()
        # As text: the driver does not keep the order of an object's keys.
        samples = json.loads(self.js("return JSON.stringify(window.__stub.contract.records);"))
        self.assertEqual(sorted(samples), sorted(records.BUILDERS))
        for name, build in records.BUILDERS.items():
            with self.subTest(name):
                sample = samples[name]
                self.assertEqual(list(sample), build.keys, "keys and their order")
                for key, kind in build.types():
                    self.assertTrue(records.type_fits(kind, sample[key]), "%s of the writer is not %s" % (key, kind))
                self.assertTrue(records.type_fits(name, build()), "the builder's defaults")
        # A record inside a record, and a list of them.
        page = records.feed_page(posts=[records.post(attachments=[records.attachment()])], oldestMs=1,
                                 oldestId=records.POST_A)
        self.assertTrue(records.type_fits("FeedPageDto", page))
        self.assertFalse(records.type_fits("FeedPageDto", dict(page, hasMore="no")))
        with self.assertRaises(KeyError):
            records.post(autor=records.NODE_A)

    def test_calls_the_table_refuses_are_refused_as_the_dispatcher_refuses_them(self):
        self.open_page()
        cases = [
            ("Get_Feed", {}, "Command Get_Feed not found"),
            ("get_fee", {}, "Command get_fee not found"),
            ("create_post", {}, "invalid args `content` for command `create_post`: "
                                "command create_post missing required key content"),
            ("get_feed_page", {"limit": 20.5}, "invalid args `limit` for command `get_feed_page`: "
                                               "invalid type: floating point `20.5`, expected u64"),
            ("get_feed_page", {"limit": -1}, "invalid args `limit` for command `get_feed_page`: "
                                             "invalid value: integer `-1`, expected u64"),
            ("get_feed_page", {"limit": 2 ** 64}, "invalid args `limit` for command `get_feed_page`: "
                                                 "invalid value: integer `18446744073709551616`, expected u64"),
            ("mark_post_seen", {"postId": "x", "reactCount": 4294967296, "commentCount": 0},
             "invalid args `reactCount` for command `mark_post_seen`: "
             "invalid value: integer `4294967296`, expected u32"),
            ("react_to_post", {"postId": "x", "emoji": "y", "private": "yes"},
             "invalid args `private` for command `react_to_post`: invalid type: string \"yes\", expected a boolean"),
            ("set_anchors", {"anchors": ["a", 1]},
             "invalid args `anchors` for command `set_anchors`: invalid type: integer `1`, expected a string"),
        ]
        for name, args, text in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), ["err", text])
        faults = self.js("return window.__stub.faults();")
        self.assertEqual([f["detail"] for f in faults], [t for _, _, t in cases])
        self.expected_faults = [t for _, _, t in cases]
        # Accepted: an optional argument null or absent, an extra key.
        self.route("get_feed_page", {"value": records.feed_page()})
        self.assertEqual(self.invoke("get_feed_page", {"beforeMs": None, "extra": 1}), ["ok", records.feed_page()])

    def test_object_urls_and_assets_in_the_host_scope(self):
        self.open_page()
        urls = self.js("const a = URL.createObjectURL(new Blob(['a'])); const b = URL.createObjectURL(new Blob(['b']));"
                       "URL.revokeObjectURL(a); return [a, b, window.__stub.objectUrls()];")
        self.assertEqual(urls[2], {"created": urls[:2], "revoked": urls[:1]})
        path = os.path.join(harness.HOST.app_data, "probe.png")
        with open(path, "wb") as f:
            f.write(png_bytes(3, 2))
        self.assertEqual(self.js("const img = new Image(); img.src = window.nimbrel.convertFileSrc(arguments[0]);"
                                 "await img.decode(); return [img.naturalWidth, img.naturalHeight];", path), [3, 2])

    def test_confirm_prompt_and_clipboard_through_the_driver(self):
        self.open_page()
        self.js("const b = document.createElement('button'); b.id = 'probe'; b.textContent = 'probe';"
                "b.onclick = () => { window.__answers = [confirm('Delete it?'), prompt('Name?'), confirm('Sure?')]; };"
                "document.querySelector('main').prepend(b);"
                "const c = document.createElement('button'); c.id = 'copy'; c.textContent = 'copy';"
                "c.onclick = () => { const t = document.createElement('textarea'); t.value = 'ab12@[::1]:4433 é';"
                "  document.body.appendChild(t); t.select(); document.execCommand('copy'); t.remove(); };"
                "document.querySelector('main').prepend(c);")
        self.click("#probe")
        self.assertEqual(self.answer_alert(True), "Delete it?")
        self.assertEqual(self.answer_alert(True, typed="Ann"), "Name?")
        self.assertEqual(self.answer_alert(False), "Sure?")
        self.assertEqual(self.js("return window.__answers;"), [True, "Ann", False])
        self.click("#copy")
        self.assertEqual(self.clipboard(), "ab12@[::1]:4433 é")

    def test_guards_catch_what_the_page_lets_escape(self):
        self.open_page()
        # (A timer's exception comes out of the clock's tick itself, failing
        # the test's tick call.)
        self.js("const b = document.createElement('button'); b.onclick = () => { throw new Error('boom'); };"
                "b.click(); Promise.reject('dropped');")
        self.settle()
        kinds = [f["kind"] for f in self.js("return window.__stub.faults();")]
        self.assertEqual(sorted(kinds), ["exception", "rejection"])
        self.expected_faults = ["boom", "dropped"]


if __name__ == "__main__":
    harness.main()
