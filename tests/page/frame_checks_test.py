#!/usr/bin/python3
"""Accessibility of the frame's own screens and dialogs."""
import harness
import records
from harness import PageCase, frame_routes

class Accessibility(PageCase):
    def test_welcome_screen_the_static_screens_and_the_popover(self):
        self.open_page()
        self.axe("document")
        for tab in ("feed", "myposts", "people", "messages", "settings"):
            with self.subTest(tab):
                # The screen as the static document holds it, with every
                # block that its scripts show.
                self.js("document.querySelector('.tab[data-tab=' + arguments[0] + ']').click();", tab)
                self.tick(20)
                self.js("for (const id of ['circles-body', 'discover-body', 'connect-body', 'persona-select',"
                        "                  'circle-select', 'persona-filter-row'])"
                        "  document.getElementById(id).classList.remove('hidden');")
                self.axe("#view-" + tab)
        self.js("document.getElementById('popover-title').textContent = 'Network';"
                "document.getElementById('popover-body').innerHTML = '<p>Connections</p>';"
                "document.getElementById('popover-overlay').classList.remove('hidden');")
        self.axe("#popover-overlay")

    def test_start_up_dialogs_and_the_banner(self):
        two = [records.identity_info(), records.identity_info(nodeId=records.NODE_B)]
        cases = [
            ("first-run chooser", frame_routes(get_node_info=records.node_info(hasProfile=False)), 0,
             ".image-lightbox"),
            ("setup overlay", frame_routes(get_node_info=records.node_info(hasProfile=False), list_identities=two),
             0, "#setup-overlay"),
            ("duplicate banner", frame_routes(get_node_info=records.node_info(duplicateDetected=True)), 10000,
             ".dup-banner"),
        ]
        for label, routes, wait, context in cases:
            with self.subTest(label):
                self.open_page(routes)
                if wait:
                    self.tick(wait)
                self.assertTrue(self.shown(context))
                self.axe(context)


if __name__ == "__main__":
    harness.main()
