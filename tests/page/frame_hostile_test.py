#!/usr/bin/python3
"""Hostile text on the frame's own screens and dialogs."""
import harness
import records
from harness import HOSTILE, PageCase, frame_routes

class HostileText(PageCase):
    """Outside text on the frame's screens: names, error texts, titles. Each
    text of the table in turn where one load can show them one after the
    other; all of them in one where a load shows one."""

    def test_node_info_name_and_error_texts(self):
        text = "".join(HOSTILE)
        self.open_page(frame_routes(get_node_info=records.node_info(displayName=text))
                       + [{"name": "get_badge_counts", "answers": [{"error": t} for t in HOSTILE]},
                          {"name": "get_network_summary", "answers": [{"error": t} for t in HOSTILE]}])
        self.tick(30000)
        self.assertEqual(self.js("return document.getElementById('profile-name').value;"), text)
        self.assertEqual(len(self.calls("get_badge_counts")), 16)

    def test_setup_name_and_failure_shown_literally(self):
        two = [records.identity_info(), records.identity_info(nodeId=records.NODE_B)]
        self.open_page(frame_routes(get_node_info=records.node_info(hasProfile=False), list_identities=two)
                       + [{"name": "set_display_name",
                           "answers": [{"error": t} for t in HOSTILE] + [{"value": records.profile()}]}])
        # Each error text, then each name saved and welcomed.
        for toast, text in [("Error: %s", t) for t in HOSTILE] + [("Welcome, %s!", t) for t in HOSTILE]:
            with self.subTest(toast=toast, text=text[:40]):
                self.js("document.getElementById('setup-overlay').classList.remove('hidden');"
                        # The field's own limit cuts typed text at 50; set it whole.
                        "document.getElementById('setup-name').value = arguments[0];", text)
                self.click("#setup-btn")
                self.settle()
                self.assertEqual(self.calls("set_display_name")[-1]["args"], {"name": text.strip()})
                self.assertEqual(self.text("toast"), toast % text)
                self.assertEqual(self.js("return document.getElementById('toast').children.length;"), 0)
                self.assertEqual(self.shown("#setup-overlay"), toast.startswith("Error"))

    def test_notification_ticker_popover_title_and_escaped_markup(self):
        self.open_page()
        self.helpers()
        for text in HOSTILE:
            with self.subTest(text=text[:40]):
                self.tick(1000)  # past the ticker's one-second gap
                self.js("window.__pageHelpers.maybeNotify(arguments[0], arguments[0], 'msg-' + arguments[0]);", text)
                self.settle()
                self.assertEqual(self.text("status-ticker"), text)
                sent = [n for n in self.notifications() if n["op"] == "sendNotification"]
                self.assertEqual((sent[-1]["args"]["title"], sent[-1]["args"]["body"]), (text, text))
                # A popover's title is text; its body markup that the caller escaped.
                escaped = self.js("return window.__pageHelpers.escapeHtml(arguments[0]);", text)
                self.js("window.__pageHelpers.openPopover(arguments[0], '<p>' + arguments[1] + '</p>');", text, escaped)
                self.assertEqual(self.js("const t = document.getElementById('popover-title');"
                                         "const b = document.getElementById('popover-body');"
                                         "return [t.textContent, t.children.length, b.textContent,"
                                         " b.querySelectorAll('*').length];"), [text, 0, text, 1])
                self.js("window.__pageHelpers.closePopover();")
                self.js("document.getElementById('probe')?.remove();"
                        "const d = document.createElement('div'); d.id = 'probe';"
                        "d.innerHTML = '<span title=\"' + arguments[0] + '\">' + arguments[0] + '</span>';"
                        "document.body.appendChild(d);", escaped)
                self.assertEqual(self.js("const s = document.querySelector('#probe span');"
                                         "return [s.textContent, s.getAttribute('title'), s.children.length];"),
                                 [text, text, 0])


if __name__ == "__main__":
    harness.main()
