#!/usr/bin/python3
"""Tab switching, dialog layers, the popover and system notifications, on the
fake clock."""
from selenium.webdriver.common.keys import Keys

import harness
from harness import DEFAULT_NOW, PageCase, held, java_hash, routes_with, screen_hooks


class Tabs(PageCase):
    def test_switch_steps(self):
        # The follows held: the dots stay until they answer.
        self.open_page(routes_with(held("list_follows")))
        self.js("for (const c of ['image-lightbox', 'download-prompt-overlay', 'offline-lightbox']) {"
                "  const l = document.createElement('div'); l.className = c; document.body.appendChild(l); }"
                "document.getElementById('popover-overlay').classList.remove('hidden');")
        self.clear_calls()
        # Through the page: the dialog layer covers the tab bar.
        self.js("document.querySelector('.tab[data-tab=people]').click();")
        # Before the next frame: layers and popover gone, the tab marked, the
        # old screen leaving.
        self.assertEqual(self.js("return document.querySelectorAll("
                                 "'.image-lightbox, .download-prompt-overlay, .offline-lightbox').length;"), 0)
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
        # What the screens' own entry loads call in turn.
        screens_hooks = {"settings": [("loadPersonas", [])]}
        for tab, hooks in expected.items():
            with self.subTest(tab):
                self.clear_calls()
                self.click('.tab[data-tab="%s"]' % tab)
                self.tick(16)
                # The runtime's own load, then what the screen registered.
                self.assertEqual([(h["name"], h["args"]) for h in self.js("return window.__stub.hooks();")
                                  if h["name"] != "forgetDiagnostics"],
                                 hooks + [("@tabLoads", [tab])] + screens_hooks.get(tab, []))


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

    def test_open_runs_on_open_and_keeps_only_the_last_on_close(self):
        self.open_page()
        self.helpers()
        self.js("window.__events = []; const h = window.__pageHelpers;"
                "const note = (what) => () => window.__events.push(what);"
                "h.openPopover('First <b>', '<p id=\"pb\">one</p>', {onOpen: note('open 1'), onClose: note('close 1')});"
                "window.__events.push(document.getElementById('pb') ? 'body set' : 'no body');"
                "h.openPopover('Second', '<p>two</p>', {onOpen: note('open 2'), onClose: note('close 2')});")
        self.assertEqual(self.text("popover-title"), "Second")
        self.assertTrue(self.shown("#popover-overlay"))
        # The kept onClose of the first was replaced without running.
        self.assertEqual(self.js("return window.__events;"), ["open 1", "body set", "open 2"])
        self.js("window.__pageHelpers.closePopover(); window.__pageHelpers.closePopover();")
        self.assertEqual(self.js("return window.__events;"), ["open 1", "body set", "open 2", "close 2"])
        self.assertFalse(self.shown("#popover-overlay"))
        self.assertEqual(self.js("return document.getElementById('popover-body').innerHTML;"), "")
        # Opened without an onClose, the popover closes with nothing to run.
        self.js("window.__pageHelpers.openPopover('Third', '', {onClose: () => window.__events.push('close 3')});"
                "window.__pageHelpers.openPopover('Fourth', '');"
                "window.__pageHelpers.closePopover();")
        self.assertEqual(self.js("return window.__events;")[-1], "close 2")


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
                                   "at": DEFAULT_NOW}] if falls_back else [])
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
