#!/usr/bin/python3
"""The page runtime's timers on the fake clock: refresh, badges, network
indicator, tickers and toasts, the duplicate banner."""
import harness
import records
from harness import DEFAULT_NOW, PageCase, routes_with, screen_hooks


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
                # (The screens' own loads aside.)
                self.assertEqual(sorted(c["name"] for c in self.calls()
                                        if c["name"] in ("get_network_summary", "get_node_info")),
                                 ["get_network_summary", "get_node_info"])

    def test_message_tick_every_five_seconds_on_every_screen(self):
        self.open_page()
        self.tick(9999)
        self.click('.tab[data-tab="settings"]')
        self.tick(5001)
        ticks = [h["at"] - DEFAULT_NOW for h in self.hook_calls("@messageTick")]
        self.assertEqual(ticks, [5000, 10000, 15000])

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


if __name__ == "__main__":
    harness.main()
