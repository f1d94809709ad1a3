#!/usr/bin/python3
"""The Settings screen and the Profiles dialog on the stand-in: text size,
updates and the upgrade banner, identities and their dialogs, the
Notifications popover, the cache card, the reset, and the profile."""
from selenium.common.exceptions import WebDriverException

import harness
import records
from harness import PageCase, routes_with
from screens import BOB, ME, args_of, enter, route, toast


def settings_routes(*extra, **values):
    base = [route("get_update_channel", "stable"), route("check_release_announcement", None),
            route("get_setting", None), route("set_setting", None), route("get_cache_stats", records.cache_stats()),
            route("get_public_visible", True), route("set_update_channel", None)]
    return routes_with(*(base + list(extra)), **values)


class Entry(PageCase):
    def test_entry_reads_every_card(self):
        self.open_page(settings_routes(route("list_identities", []), route("get_public_visible", False)))
        self.settle()
        self.clear_calls()
        enter(self, "settings")
        self.settle()
        self.assertEqual(sorted(c["name"] for c in self.calls()),
                         ["check_release_announcement", "get_cache_stats", "get_public_visible", "get_setting",
                          "get_update_channel", "list_identities", "list_posting_identities"])
        self.assertIn("loadPersonas", [h["name"] for h in self.js("return window.__stub.hooks();")])
        self.assertEqual(self.text("identities-list"), "No identities")
        self.assertFalse(self.js("return document.getElementById('public-visible-check').checked;"))


class TextSize(PageCase):
    def test_applied_from_local_storage_before_start(self):
        # (stored copy, root size, button marked)
        for stored, size, active in (("xsmall", "75%", ["xsmall"]), ("small", "100%", ["small"]),
                                     ("normal", "125%", ["normal"]), ("large", "150%", ["large"]),
                                     ("xlarge", "200%", ["xlarge"]), (None, "125%", ["normal"]),
                                     ("huge", "125%", [])):
            with self.subTest(stored=stored):
                self.js("if (arguments[0] === null) localStorage.removeItem('text_size');"
                        "else localStorage.setItem('text_size', arguments[0]);", stored)
                self.open_page(settings_routes())
                self.assertEqual(self.js("return window.__stub.firstCallRootSize();"), size)
                self.assertEqual(self.js("return [...document.querySelectorAll('.text-size-opt.active')]"
                                         ".map(b => b.dataset.size);"), active)
        self.js("localStorage.removeItem('text_size');")

    def test_click_sets_size_storage_and_setting(self):
        self.open_page(settings_routes({"name": "set_setting", "answers": [{"error": "read-only"}]}))
        enter(self, "settings")
        self.click('.text-size-opt[data-size="large"]')
        self.settle()
        self.assertEqual(self.js("return [document.documentElement.style.fontSize, localStorage.getItem('text_size'),"
                                 " [...document.querySelectorAll('.text-size-opt.active')].map(b => b.dataset.size)];"),
                         ["150%", "large", ["large"]])
        self.assertEqual(args_of(self, "set_setting"), [{"key": "text_size", "value": "large"}])
        self.assertEqual(toast(self), "Text size updated")
        self.js("localStorage.removeItem('text_size');")


class Updates(PageCase):
    def test_up_to_date_then_beta_announcement(self):
        beta = records.release_announcement(channel="beta", version="0.7.0", title="", body="")
        self.open_page(settings_routes(route("check_release_announcement", beta, {"channel": "beta"}),
                                       route("open_url_external", None)))
        self.settle()
        self.assertFalse(self.shown("#upgrade-banner"))
        enter(self, "settings")
        self.settle()
        self.assertEqual(self.text("update-status"), "You're up to date on the stable channel.")
        self.assertTrue(self.js("return document.getElementById('channel-stable').checked;"))
        # Switching to beta writes the channel, then rechecks at once.
        self.route("get_update_channel", {"value": "beta"})
        self.click("#channel-beta")
        self.settle()
        self.assertEqual(args_of(self, "set_update_channel"), [{"channel": "beta"}])
        self.assertEqual(self.text("update-status"), "v0.7.0 available \u2014 Download")
        self.assertEqual((self.text("upgrade-banner-title"), self.text("upgrade-banner-body")),
                         ("v0.7.0 available", "Upgrade to v0.7.0 (beta)."))
        self.assertFalse(self.js("return document.getElementById('upgrade-banner').classList.contains('hidden');"))
        self.assertEqual(self.js("return document.querySelectorAll('#update-status a[href], #upgrade-banner a').length;"), 0)
        self.click("#update-status .update-download")
        self.settle()
        self.assertEqual(args_of(self, "open_url_external"), [{"url": "https://example.invalid/download"}])
        # A failed opening shows its text; the page never opens a window itself.
        self.route("open_url_external", {"error": "no browser"})
        self.js("window.open = () => { window.__opened = true; return null; };")
        self.click("#update-status .update-download")
        self.settle()
        self.assertEqual(toast(self), "Error: no browser")
        self.assertIsNone(self.js("return window.__opened || null;"))
        # A failed channel write goes to the status line.
        self.route("set_update_channel", {"error": "locked"})
        self.click("#channel-stable")
        self.settle()
        self.assertEqual(self.text("update-status"), "Error: locked")

    def test_banner_title_body_and_check_now(self):
        ann = records.release_announcement(title="Big release", body="Lots new")
        self.open_page(settings_routes({"name": "check_release_announcement",
                                        "answers": [{"value": ann}, {"error": "offline"}, {"value": None}]}))
        self.settle()
        self.assertEqual((self.text("upgrade-banner-title"), self.text("upgrade-banner-body")),
                         ("Big release", "Lots new"))
        enter(self, "settings")
        self.settle()
        self.assertEqual(self.text("update-status"), "")  # the check failed
        self.click("#check-updates-btn")
        self.settle()
        self.assertFalse(self.shown("#upgrade-banner"))
        self.assertEqual(self.text("update-status"), "You're up to date on the stable channel.")


class Identities(PageCase):
    IDS = [records.identity_info(nodeId=ME, displayName="Main", isActive=True),
           records.identity_info(nodeId=BOB, displayName="Alt", isActive=False)]

    def open(self, *extra):
        self.open_page(settings_routes(route("list_identities", self.IDS), *extra))
        enter(self, "settings")
        self.settle()

    def rows(self):
        return self.js("return [...document.querySelectorAll('#identities-list .identity-row')].map(r => ["
                       " r.querySelector('.identity-main').textContent,"
                       " [...r.querySelectorAll('button')].map(b => b.textContent)]);")

    def test_rows_and_switch_reloads(self):
        self.open({"name": "switch_identity", "answers": [{"error": "busy"}, {"value": "ok"}]})
        self.assertEqual(self.rows(), [["Main (active)" + ME[:16] + "...", []],
                                       ["Alt" + BOB[:16] + "...", ["Switch", "Delete"]]])
        self.axe("#view-settings")
        self.click(".identity-switch")
        self.settle()
        self.assertEqual(toast(self), "Error: busy")
        self.assertEqual(self.js("const b = document.querySelector('.identity-switch');"
                                 "return [b.textContent, b.disabled];"), ["Switch", False])
        self.click(".identity-switch")
        self.assertEqual(self.js("const b = document.querySelector('.identity-switch');"
                                 "return [b.textContent, b.disabled];"), ["Switching...", True])
        self.settle()
        self.assertEqual(toast(self), "Identity switched \u2014 reloading...")
        self.assertEqual(args_of(self, "switch_identity")[-1], {"nodeIdHex": BOB})
        self.tick(999)
        self.assertEqual(self.js("return window.__stub.loads();"), 1)
        started = len(self.calls("get_node_info"))
        try:
            self.tick(1)
        except WebDriverException:
            pass  # the page went away under the script
        harness.HOST.wait_ready(loads=2)
        # The page starts again: it waits for the application anew.
        self.settle()
        self.assertGreater(len(self.calls("get_node_info")), started)
        self.assertEqual(self.text("welcome-ready-btn"), "Ready — Go to Feed")

    def test_delete_and_the_dialogs(self):
        self.open(route("delete_identity", "ok"), route("create_identity", "f1" * 32),
                  {"name": "import_identity_key", "answers": [{"error": "bad key"}, {"value": "e2" * 32}]})
        self.click(".identity-delete")
        self.assertEqual(self.answer_alert(accept=False), "Delete this identity? This cannot be undone.")
        self.assertEqual(self.calls("delete_identity"), [])
        self.click(".identity-delete")
        self.answer_alert()
        self.settle()
        self.assertEqual(toast(self), "Identity deleted")
        # New Identity: a blank name is refused, a name creates.
        self.click("#create-identity-btn")
        self.axe(".new-id-box")
        self.click("#new-id-create")
        self.assertEqual(toast(self), "Name is required")
        self.d.find_element("css selector", "#new-id-name").send_keys(" Work ")
        self.click("#new-id-create")
        self.settle()
        self.assertEqual(args_of(self, "create_identity"), [{"name": "Work"}])
        self.assertEqual(toast(self), "Identity created: " + "f1" * 6)
        self.assertIsNone(self.js("return document.getElementById('new-id-name');"))
        # Import Key: 63 characters call nothing; an empty name is "Imported".
        self.click("#import-identity-btn")
        self.axe(".import-id-box")
        self.assertEqual(self.js("return document.getElementById('import-id-key').type;"), "password")
        self.js("document.getElementById('import-id-key').value = arguments[0];", "a" * 63)
        self.click("#import-id-go")
        self.assertEqual(toast(self), "Key must be 64 hex characters")
        self.assertEqual(self.calls("import_identity_key"), [])
        self.js("document.getElementById('import-id-key').value = arguments[0];", " " + "a" * 64 + " ")
        self.click("#import-id-go")
        self.settle()
        self.assertEqual(toast(self), "Error: bad key")
        self.assertTrue(self.shown("#import-id-go"))
        self.click("#import-id-go")
        self.settle()
        self.assertEqual(args_of(self, "import_identity_key")[-1], {"keyHex": "a" * 64, "name": "Imported"})
        self.assertEqual(toast(self), "Identity imported: " + "e2" * 6)
        self.click("#create-identity-btn")
        self.click("#new-id-cancel")
        self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)


class Notifications(PageCase):
    def test_popover_defaults_and_writes(self):
        self.open_page(settings_routes(route("get_setting", "preview", {"key": "notif_messages"}),
                                       {"name": "get_setting", "answers": [{"error": "x"}],
                                        "when": {"key": "notif_reacts"}},
                                       {"name": "set_setting", "answers": [{"value": None}, {"error": "ro"}]}))
        enter(self, "settings")
        self.clear_calls()
        self.click("#notifications-btn")
        self.settle()
        self.assertEqual([a["key"] for a in args_of(self, "get_setting")],
                         ["notif_messages", "notif_posts", "notif_reacts", "notif_nearby"])
        self.assertEqual(self.text("popover-title"), "Notifications")
        rows = self.js("return [...document.querySelectorAll('#popover-body .notif-row')].map(r => ["
                       " r.querySelector('.notif-label').textContent,"
                       " [...r.querySelectorAll('.notif-opt')].map(b => b.dataset.key + '=' + b.dataset.value"
                       "   + (b.classList.contains('active') ? '*' : ''))]);")
        self.assertEqual(rows, [
            ["Messages", ["notif_messages=off", "notif_messages=on", "notif_messages=preview*"]],
            ["Posts", ["notif_posts=off*", "notif_posts=follows", "notif_posts=recommended", "notif_posts=popular"]],
            ["Reactions & Comments", ["notif_reacts=off", "notif_reacts=on*"]],
            ["Nearby Users", ["notif_nearby=off", "notif_nearby=on*"]]])
        self.axe("#popover-overlay")
        self.click('#popover-body .notif-opt[data-key="notif_posts"][data-value="popular"]')
        self.settle()
        self.assertEqual(args_of(self, "set_setting"), [{"key": "notif_posts", "value": "popular"}])
        self.assertEqual(toast(self), "Setting saved")
        self.js("document.getElementById('toast').textContent = '';")
        self.click('#popover-body .notif-opt[data-key="notif_nearby"][data-value="off"]')
        self.settle()
        self.assertEqual(toast(self), "")
        self.assertEqual(self.js("return [...document.querySelectorAll('#popover-body .notif-opt.active')]"
                                 ".map(b => b.dataset.value);"), ["preview", "popular", "on", "off"])


class Cache(PageCase):
    def test_select_and_usage_lines(self):
        cases = [
            # (stored limit, stats, selected, line)
            ("536870912", records.cache_stats(usedBytes=1536, maxBytes=1073741824, blobCount=3), "536870912",
             "1.5 KB used of 1.0 GB (0.0%) \u2014 3 blobs"),
            ("12345", records.cache_stats(usedBytes=1023, maxBytes=0, blobCount=1), "1073741824",
             "1023 B used of Unlimited \u2014 1 blobs"),
            ("0", records.cache_stats(usedBytes=1048576, maxBytes=2097152, blobCount=0), "0",
             "1.0 MB used of 2.0 MB (50.0%) \u2014 0 blobs"),
            (None, records.cache_stats(usedBytes=0, maxBytes=1073741824, blobCount=0), "1073741824",
             "0 B used of 1.0 GB (0.0%) \u2014 0 blobs"),
        ]
        for stored, stats, selected, line in cases:
            with self.subTest(stored=stored):
                self.open_page(settings_routes(route("get_setting", stored, {"key": "cache_size_bytes"}),
                                               route("get_cache_stats", stats)))
                enter(self, "settings")
                self.settle()
                self.assertEqual(self.js("return document.getElementById('cache-size-select').value;"), selected)
                self.assertEqual(self.text("cache-stats-display"), line)

    def test_choosing_a_limit(self):
        self.open_page(settings_routes({"name": "set_setting", "answers": [{"value": None}, {"error": "full"}]}))
        enter(self, "settings")
        self.settle()
        self.clear_calls()
        select = "document.getElementById('cache-size-select')"
        self.js(select + ".value = '0'; " + select + ".dispatchEvent(new Event('change'));")
        self.settle()
        self.assertEqual(args_of(self, "set_setting"), [{"key": "cache_size_bytes", "value": "0"}])
        self.assertEqual(toast(self), "Cache size updated \u2014 takes effect on next eviction cycle")
        self.assertEqual(len(self.calls("get_cache_stats")), 1)
        self.js(select + ".value = '268435456'; " + select + ".dispatchEvent(new Event('change'));")
        self.settle()
        self.assertEqual(toast(self), "Error saving cache size: full")


class Reset(PageCase):
    def test_two_questions(self):
        for answers in ([False], [True, False], [True, True]):
            with self.subTest(answers=answers):
                self.open_page(settings_routes(route("reset_data", "Reset scheduled. Restart the app to apply.")))
                enter(self, "settings")
                self.click("#reset-data-btn")
                texts = [self.answer_alert(accept=a) for a in answers]
                self.settle()
                self.assertEqual(texts, ["This will delete all posts, peers, and settings. Your identity key will be "
                                         "preserved. Continue?", "Are you sure? This cannot be undone."][:len(answers)])
                done = answers == [True, True]
                self.assertEqual(len(self.calls("reset_data")), 1 if done else 0)
                state = self.js("const b = document.getElementById('reset-data-btn'); return [b.textContent, b.disabled];")
                self.assertEqual(state, ["Restart app to apply", True] if done else ["Reset All Data", False])
                if done:
                    self.assertEqual(toast(self), "Reset scheduled. Restart the app to apply.")

    def test_failure_enables_again(self):
        self.open_page(settings_routes({"name": "reset_data", "answers": [{"error": "denied"}]}))
        enter(self, "settings")
        self.click("#reset-data-btn")
        self.answer_alert()
        self.answer_alert()
        self.settle()
        self.assertEqual(toast(self), "Error: denied")
        self.assertFalse(self.js("return document.getElementById('reset-data-btn').disabled;"))


class Profiles(PageCase):
    PERSONAS = [records.posting_identity(nodeId=BOB, isDefault=False), records.posting_identity(nodeId="f0" * 32)]

    def open(self, *extra):
        self.open_page(settings_routes(route("list_circles", []), route("get_public_visible", False),
                                       route("set_profile", records.profile()), route("set_public_visible", None),
                                       *extra))
        self.settle()
        enter(self, "myposts")
        self.click("#profile-lightbox-btn")

    def state(self):
        return self.js("return [document.getElementById('lb-profile-name').value,"
                       " document.getElementById('lb-profile-bio').value,"
                       " document.getElementById('lb-profile-bio').disabled,"
                       " document.getElementById('lb-profile-save').disabled,"
                       " document.getElementById('lb-profile-status').textContent,"
                       " document.getElementById('lb-public-visible').checked];")

    def test_reads_held_failed_and_answered(self):
        for failing in ("list_posting_identities", "resolve_display"):
            with self.subTest(failing=failing):
                # The first read is the personas' own, at start.
                self.open({"name": "list_posting_identities", "answers": [{"value": []}, {"held": True}]},
                          {"name": "resolve_display", "answers": [{"held": True}]})
                self.settle()
                self.assertEqual(self.state(), ["Ann", "", True, True, "", False])
                if failing == "list_posting_identities":
                    self.release("list_posting_identities", {"error": "db <b>busy</b>"})
                else:
                    self.release("list_posting_identities", {"value": self.PERSONAS})
                    self.settle()
                    self.assertEqual(args_of(self, "resolve_display"), [{"nodeIdHex": "f0" * 32}])
                    self.release("resolve_display", {"error": "db <b>busy</b>"})
                self.settle()
                self.assertEqual(self.state(), ["Ann", "", True, True, "Error: db <b>busy</b>", False])
                self.click("#lb-profile-save")
                self.assertEqual(self.calls("set_profile"), [])
        self.open(route("list_posting_identities", self.PERSONAS),
                  route("resolve_display", {"avatarCid": None, "bio": "my bio", "displayName": "Ann"}))
        self.settle()
        self.assertEqual(self.state(), ["Ann", "my bio", False, False, "", False])
        self.axe(".profiles-box")

    def test_save(self):
        self.open(route("list_posting_identities", self.PERSONAS),
                  route("resolve_display", {"avatarCid": None, "bio": "my bio", "displayName": "Ann"}),
                  {"name": "set_public_visible", "answers": [{"error": "no"}, {"value": None}]})
        self.settle()
        self.js("document.getElementById('lb-profile-name').value = '   ';")
        self.click("#lb-profile-save")
        self.assertEqual(toast(self), "Display name is required")
        self.assertEqual(self.calls("set_profile"), [])
        self.js("document.getElementById('lb-profile-name').value = ' Ann B ';"
                "document.getElementById('lb-profile-bio').value = ' new bio ';")
        self.click("#lb-public-visible")
        self.click("#lb-profile-save")
        self.settle()
        # The second write failed: the dialog stays.
        self.assertEqual(toast(self), "Error: no")
        self.assertTrue(self.shown("#lb-profile-save"))
        self.clear_calls()
        self.click("#lb-profile-save")
        self.settle()
        self.assertEqual([(c["name"], c["args"]) for c in self.calls() if c["name"].startswith("set_")],
                         [("set_profile", {"name": "Ann B", "bio": "new bio"}), ("set_public_visible", {"visible": True})])
        self.assertEqual(toast(self), "Profile saved!")
        self.assertEqual(len(self.calls("get_node_info")), 1)
        self.assertIsNone(self.js("return document.getElementById('lb-profile-save');"))
        self.assertEqual(self.js("return [document.getElementById('profile-bio').value,"
                                 " document.getElementById('public-visible-check').checked];"), ["new bio", True])


if __name__ == "__main__":
    harness.main()
