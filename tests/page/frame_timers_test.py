#!/usr/bin/python3
"""The page runtime's timers on the fake clock: refresh, badges, network
indicator, tickers and toasts, the duplicate banner; tab switching, dialog
layers, the popover and system notifications."""
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import DEFAULT_NOW, PageCase, java_hash, routes_with, screen_hooks


class Timers(PageCase):
    def hook_calls(self, name):
        return [h for h in self.js("return window.__stub.hooks();") if h["name"] == name]

    def test_refresh_is_forced_in_the_first_thirty_seconds(self):
        self.open_page()
        self.click("#welcome-ready-btn")
        for _ in range(5):
            self.tick(10000)
        refreshes = [(h["at"] - DEFAULT_NOW, h["args"]) for h in self.hook_calls("reloadFeed")]
        self.assertEqual(refreshes, [(0, [True]), (10000, [True]), (20000, [True]), (30000, [False]),
                                     (40000, [False]), (50000, [False])])

    def test_refresh_per_screen(self):
        self.open_page()
        for tab, hook, args in (("myposts", "reloadMyPosts", [True]), ("people", "reloadFollows", []),
                                ("messages", None, None), ("settings", None, None)):
            with self.subTest(tab):
                self.click('.tab[data-tab="%s"]' % tab)
                self.tick(20)
                self.js("window.__stub.clearCalls();")
                self.tick(10000 - (self.js("return window.__stub.now();") - DEFAULT_NOW) % 10000)
                self.assertEqual([n for n, _ in screen_hooks(self)], [hook] if hook else [])
                if hook:
                    self.assertEqual(self.hook_calls(hook)[0]["args"], args)
                # Every screen updates the indicator and checks for a duplicate.
                self.assertEqual(sorted(c["name"] for c in self.calls() if c["name"] != "get_badge_counts"),
                                 ["get_network_summary", "get_node_info"])

    def test_badges_skip_the_shown_screen(self):
        counts = records.badge_counts(newFeed=3, newEngagement=2)
        self.open_page(routes_with(get_badge_counts=counts))
        self.click("#welcome-ready-btn")
        self.tick(2000)  # the welcome tick sees the Feed left, and stops
        self.assertEqual(self.badges(), {})
        self.tick(28000)
        self.assertEqual(self.badges(), {"myposts": "2"})
        self.click('.tab[data-tab="myposts"]')
        self.tick(20)
        self.assertEqual(self.badges(), {})
        self.tick(30000)
        self.assertEqual(self.badges(), {"feed": "3"})
        self.assertEqual(self.calls("get_badge_counts")[-1]["args"], {"lastFeedViewMs": DEFAULT_NOW})

    def badges(self):
        return dict(self.js("return [...document.querySelectorAll('.tab-badge')].map("
                            "b => [b.closest('.tab').dataset.tab, b.textContent]);"))


class Indicator(PageCase):
    def dot(self):
        return self.classes("net-dot")

    def test_dot_and_labels(self):
        cases = [
            (0, {}, "net-black", []),
            (1, {"hasPublicV6": True}, "net-red", ["Public"]),
            (2, {"hasPublicV4": True}, "net-yellow", ["Server"]),
            (10, {"hasUpnp": True, "hasPublicV6": True}, "net-yellow", ["Public", "Server"]),
            (11, {}, "net-green", []),
        ]
        for total, flags, colour, labels in cases:
            with self.subTest(total=total):
                summary = records.network_summary(totalConnections=total, **flags)
                self.open_page(routes_with(get_network_summary=summary))
                self.assertEqual(self.dot(), ["net-dot", colour])
                self.assertEqual(self.js("return [...document.querySelectorAll('#net-labels .net-label')]"
                                         ".map(l => l.textContent);"), labels)

    def test_tickers_follow_the_total(self):
        self.open_page(routes_with(get_network_summary=records.network_summary(totalConnections=3)))
        seen = [self.text("status-ticker")]
        # Off the welcome screen, whose counts also ask for the summary.
        self.click('.tab[data-tab="settings"]')
        later = [5, 3, 0, 2, 2]
        self.route("get_network_summary", [{"value": records.network_summary(totalConnections=t)} for t in later])
        for _ in later:
            self.js("document.getElementById('status-ticker').textContent = '';")
            self.tick(10000)
            seen.append(self.text("status-ticker"))
        self.assertEqual(seen, ["3 peers connected", "5 peers connected", "", "Connecting...", "Connected", ""])

    def test_missing_total_counts_zero_and_failures_are_ignored(self):
        self.open_page(routes_with({"name": "get_network_summary", "answers": [{"value": {}}, {"error": "x"}]}))
        self.assertEqual(self.dot(), ["net-dot", "net-black"])
        self.assertEqual(self.text("status-ticker"), "Connecting...")
        self.tick(10000)
        self.assertEqual(self.dot(), ["net-dot", "net-black"])


class Notices(PageCase):
    def test_ticker_drops_a_message_within_a_second_and_fades_after_three(self):
        self.open_page(routes_with(get_network_summary=records.network_summary(totalConnections=0)))
        self.tick(5000)
        self.helpers()
        show = "window.__pageHelpers.showTicker(arguments[0]);"
        self.js(show, "first")
        self.tick(999)
        self.js(show, "second")
        self.assertEqual(self.text("status-ticker"), "first")
        self.tick(1)
        self.js(show, "third")
        self.assertEqual(self.text("status-ticker"), "third")
        self.tick(2999)
        self.assertNotIn("faded", self.classes("status-ticker"))
        self.tick(1)
        self.assertIn("faded", self.classes("status-ticker"))

    def test_a_later_toast_gets_its_own_three_seconds(self):
        self.open_page()
        self.helpers()
        self.js("window.__pageHelpers.toast('one');")
        self.tick(2000)
        self.js("window.__pageHelpers.toast('two');")
        self.tick(2000)
        self.assertTrue(self.shown("#toast"))
        self.assertEqual(self.text("toast"), "two")
        self.tick(1000)
        self.assertFalse(self.shown("#toast"))


class Duplicate(PageCase):
    def banners(self):
        return self.js("return document.querySelectorAll('.dup-banner').length;")

    def test_banner_once_per_load(self):
        info = records.node_info(duplicateDetected=True)
        self.open_page(routes_with(get_node_info=info))
        self.assertEqual(self.banners(), 0)
        self.tick(10000)
        self.assertEqual(self.banners(), 1)
        self.assertEqual(self.js("return document.body.firstElementChild.className;"), "dup-banner")
        self.assertEqual(self.js("return document.querySelector('.dup-banner').textContent;"),
                         "This identity may be active on another device. Sync paused.Continue Anyway")
        self.tick(20000)
        self.assertEqual(self.banners(), 1, "shown once, not again while it stands")
        self.clear_calls()
        self.click("#dup-override-btn")
        self.settle()
        self.assertEqual([c["name"] for c in self.calls()], ["clear_duplicate_flag"])
        self.assertEqual(self.banners(), 0)
        self.assertEqual(self.text("toast"), "Sync resumed")
        self.tick(30000)
        self.assertEqual(self.banners(), 0)
        self.assertEqual(len(self.calls("get_node_info")), 0, "the check is not repeated")

    def test_a_failing_clear_still_removes_the_banner(self):
        self.open_page(routes_with({"name": "clear_duplicate_flag", "answers": [{"error": "x"}]},
                                   get_node_info=records.node_info(duplicateDetected=True)))
        self.tick(10000)
        self.click("#dup-override-btn")
        self.settle()
        self.assertEqual(self.banners(), 0)
        self.assertEqual(self.text("toast"), "Sync resumed")


class Tabs(PageCase):
    def test_switch_steps(self):
        self.open_page()
        self.js("const l = document.createElement('div'); l.className = 'image-lightbox';"
                "document.body.appendChild(l);"
                "document.getElementById('popover-overlay').classList.remove('hidden');")
        self.clear_calls()
        # Through the page: the dialog layer covers the tab bar.
        self.js("document.querySelector('.tab[data-tab=people]').click();")
        # Before the next frame: layers and popover gone, the tab marked, the
        # old screen leaving.
        self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)
        self.assertFalse(self.shown("#popover-overlay"))
        self.assertEqual(self.classes("view-welcome"), ["view", "view-exit"])
        self.assertEqual(self.js("return [...document.querySelectorAll('.tab.active')].map(t => t.dataset.tab);"),
                         ["people"])
        self.assertNotIn("active", self.classes("view-people"))
        self.tick(16)
        self.assertEqual(self.classes("view-welcome"), ["view"])
        self.assertIn("active", self.classes("view-people"))
        self.assertEqual(self.js("return document.getElementById('follows-list').innerHTML;"),
                         '<div class="loading-state"><span></span><span></span><span></span></div>')
        self.assertEqual(screen_hooks(self), [("reloadFollows", [])])

    def test_the_shown_tab_again_does_nothing(self):
        self.open_page()
        self.click('.tab[data-tab="settings"]')
        self.tick(16)
        self.clear_calls()
        self.click('.tab[data-tab="settings"]')
        self.tick(16)
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.js("return window.__stub.hooks();"), [], "not even the popover is closed again")
        self.assertEqual(self.classes("view-settings"), ["view", "active"])

    def test_entry_loads_per_screen(self):
        self.open_page()
        expected = {"feed": [("reloadFeed", [True])], "myposts": [("reloadMyPosts", [True])],
                    "people": [("reloadFollows", [])], "messages": [("reloadMessages", [True])], "settings": []}
        for tab, hooks in expected.items():
            with self.subTest(tab):
                self.clear_calls()
                self.click('.tab[data-tab="%s"]' % tab)
                self.tick(16)
                self.assertEqual(screen_hooks(self), hooks)


class Layers(PageCase):
    def add_layers(self):
        self.js("for (const n of ['one', 'two']) {"
                "  const l = document.createElement('div'); l.className = 'image-lightbox'; l.id = n;"
                "  l.innerHTML = '<div class=\"box\"><img id=\"img-' + n + '\" alt=\"\"></div>';"
                "  document.body.appendChild(l); }")

    def layer_ids(self):
        return self.js("return [...document.querySelectorAll('.image-lightbox')].map(l => l.id);")

    def test_escape_removes_the_first_layer_and_collapses_a_video(self):
        self.open_page()
        self.add_layers()
        self.js("const v = document.createElement('video'); v.id = 'v'; v.className = 'video-expanded';"
                "document.body.appendChild(v);")
        self.d.find_element("css selector", "body").send_keys(Keys.ESCAPE)
        self.assertEqual(self.layer_ids(), ["two"])
        self.assertEqual(self.classes("v"), [])

    def test_clicks_on_the_backdrop_and_on_images_remove_a_layer(self):
        self.open_page()
        self.add_layers()
        self.js("document.querySelector('#one .box').click();")
        self.assertEqual(self.layer_ids(), ["one", "two"])
        self.js("document.getElementById('img-two').click();")
        self.assertEqual(self.layer_ids(), ["one"])
        self.js("document.getElementById('one').click();")
        self.assertEqual(self.layer_ids(), [])


class Popover(PageCase):
    def test_close_button_and_outside_click_close_it(self):
        self.open_page()
        for how in ("#popover-close-btn", "#popover-overlay"):
            with self.subTest(how):
                self.js("document.getElementById('popover-body').innerHTML = '<p>x</p>';"
                        "document.getElementById('popover-overlay').classList.remove('hidden');")
                self.js("document.querySelector(arguments[0]).click();", how)
                self.assertFalse(self.shown("#popover-overlay"))
                self.assertEqual(self.js("return document.getElementById('popover-body').innerHTML;"), "")
                self.assertIn("forgetDiagnostics", [h["name"] for h in self.js("return window.__stub.hooks();")])
        # A click inside the box keeps it open.
        self.js("document.getElementById('popover-overlay').classList.remove('hidden');"
                "document.getElementById('popover-title').click();")
        self.assertTrue(self.shown("#popover-overlay"))


class Notifications(PageCase):
    def notify(self, tag="msg-1"):
        self.helpers()
        self.js("return window.__pageHelpers.maybeNotify('New message', 'hi there', arguments[0]);", tag)
        self.settle()

    def hash(self, text):
        return java_hash(text)

    def test_roads_in_order(self):
        sent = {"title": "New message", "body": "hi there", "channelId": "default", "id": self.hash("msg-1")}
        cases = [
            ("granted", None, [("isPermissionGranted", None), ("sendNotification", sent)], False),
            ("ask-granted", None,
             [("isPermissionGranted", None), ("requestPermission", None), ("sendNotification", sent)], False),
            ("ask-denied", {"permission": "granted"},
             [("isPermissionGranted", None), ("requestPermission", None),
              ("web:show", {"title": "New message", "options": {"body": "hi there", "tag": "msg-1",
                                                                "silent": False}})], False),
            ("absent", {"permission": "default", "answer": "granted"},
             [("web:requestPermission", None),
              ("web:show", {"title": "New message", "options": {"body": "hi there", "tag": "msg-1",
                                                                "silent": False}})], False),
            ("failing", {"permission": "denied"},
             [("isPermissionGranted", None), ("sendNotification", sent)], True),
            ("absent", {"permission": "default", "answer": "denied"}, [("web:requestPermission", None)], True),
        ]
        for shell, web, expected, falls_back in cases:
            with self.subTest(shell=shell, web=web):
                self.open_page(shell_notifications=shell, web_notification=web)
                self.clear_calls()
                self.notify()
                self.assertEqual([(n["op"], n["args"]) for n in self.notifications()], expected)
                self.assertEqual(self.calls("send_notification"),
                                 [{"name": "send_notification", "args": {"title": "New message", "body": "hi there"},
                                   "at": harness.DEFAULT_NOW}] if falls_back else [])
                self.assertEqual(self.text("status-ticker"), "New message")

    def test_without_a_tag_no_id_is_sent(self):
        self.open_page()
        self.helpers()
        self.js("return window.__pageHelpers.maybeNotify('t', 'b');")
        self.settle()
        self.assertEqual(self.notifications()[-1]["args"], {"title": "t", "body": "b", "channelId": "default"})

    def test_clear_removes_the_tags_with_the_prefix(self):
        self.open_page()
        self.helpers()
        for tag in ("msg-1", "msg-2", "post-1"):
            self.js("return window.__pageHelpers.maybeNotify('t', 'b', arguments[0]);", tag)
        self.clear_calls()
        self.js("return window.__pageHelpers.clearNotifications('msg-');")
        self.assertEqual([(n["op"], n["args"]) for n in self.notifications()],
                         [("removeActive", [{"id": self.hash("msg-1")}]), ("removeActive", [{"id": self.hash("msg-2")}])])
        self.clear_calls()
        self.js("return window.__pageHelpers.clearNotifications('msg-');")
        self.assertEqual(self.notifications(), [])

    def test_clear_needs_a_service_that_removes(self):
        self.open_page(shell_notifications="no-removal")
        self.helpers()
        self.js("return window.__pageHelpers.maybeNotify('t', 'b', 'msg-1');")
        self.clear_calls()
        self.js("return window.__pageHelpers.clearNotifications('msg-');")
        self.assertEqual(self.notifications(), [])


if __name__ == "__main__":
    harness.main()
