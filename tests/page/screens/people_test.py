#!/usr/bin/python3
"""The People screen and the circles on the stand-in: online and offline
follows, bios, Discover People, connecting, Share My Details, following, the
circles manager and the circle profile editor."""
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.keys import Keys

import harness
import records
from harness import DEFAULT_NOW, PageCase, routes_with
from screens import BOB, CARL, DORA, ME, args_of, badge, enter, route, toast

NOW = DEFAULT_NOW
EVE = "e0" * 32
MINUTE = 60000


def shown_bio(bio):
    return {"avatarCid": None, "bio": bio, "displayName": ""}


class Following(PageCase):
    FOLLOWS = [records.peer(nodeId=ME, displayName="me", isOnline=True),
               records.peer(nodeId=BOB, displayName="Bob", isOnline=True),
               records.peer(nodeId=CARL, lastActivityMs=NOW - 4 * MINUTE),
               records.peer(nodeId=DORA, displayName="Dora", lastActivityMs=NOW - 5 * MINUTE),
               records.peer(nodeId=EVE, displayName="Eve")]

    def test_online_offline_badge_and_bios(self):
        self.open_page(routes_with(route("list_follows", self.FOLLOWS), route("resolve_display", shown_bio("")),
                                   route("resolve_display", shown_bio("Bob's bio"), {"nodeIdHex": BOB}),
                                   {"name": "resolve_display", "answers": [{"error": "gone"}],
                                    "when": {"nodeIdHex": DORA}}))
        enter(self, "people")
        self.settle()
        cards = self.js("return [...document.querySelectorAll('#follows-list .peer-card')].map(c => ["
                        " c.dataset.nodeId, c.querySelector('.peer-name').textContent,"
                        " c.querySelector('.peer-bio').textContent,"
                        " [...c.querySelectorAll('button')].map(b => b.textContent)]);")
        self.assertEqual(cards, [[BOB, "Bob (%s)" % BOB[:6], "Bob's bio", ["Sync", "msg", "Unfollow"]],
                                 [CARL, CARL[:12] + "...", "", ["Sync", "msg", "Unfollow"]]])
        self.assertEqual(self.js("return [...document.querySelectorAll('#follows-list .follow-header')]"
                                 ".map(h => h.textContent);"), ["Following: Online (2)", "Following: Offline (2)"])
        self.assertEqual(badge(self, "people"), "2")
        # One lookup per card, in card order.
        self.assertEqual([a["nodeIdHex"] for a in args_of(self, "resolve_display")], [BOB, CARL])

        # The offline dialog: its bios start empty and fill from the name link.
        self.clear_calls()
        self.click("#follows-list .offline-header")
        dialog = self.js("return [...document.querySelectorAll('.offline-lightbox .peer-card')].map(c => ["
                         " c.dataset.nodeId, (c.querySelector('.peer-last-online') || {}).textContent || null]);")
        self.assertEqual(dialog, [[DORA, "Last online: 5m ago"], [EVE, None]])
        self.assertEqual(self.text("offline-title"), "Following: Offline (2)")
        self.assertEqual(self.calls("resolve_display"), [])
        self.click('.offline-lightbox .peer-card[data-node-id="%s"] .peer-name' % DORA)
        self.settle()
        line = '.offline-lightbox .peer-card[data-node-id="%s"] .peer-bio' % DORA
        self.assertEqual(self.js("const l = document.querySelector(arguments[0]);"
                                 "return [l.textContent, l.classList.contains('bio-expanded')];", line),
                         ["(no bio)", True])
        self.click('.offline-lightbox .peer-card[data-node-id="%s"] .peer-name' % DORA)
        self.assertFalse(self.js("return document.querySelector(arguments[0]).classList.contains('bio-expanded');",
                                 line))
        self.assertEqual(len(self.calls("resolve_display")), 1)
        # Its buttons work as the list's do.
        self.route("sync_from_peer", {"value": "ok"})
        self.click('.offline-lightbox .peer-card[data-node-id="%s"] .sync-btn' % EVE)
        self.settle()
        self.assertEqual((toast(self), args_of(self, "sync_from_peer")), ("Sync complete!", [{"nodeIdHex": EVE}]))
        self.click(".offline-lightbox .offline-close")
        self.assertEqual(self.js("return document.querySelectorAll('.offline-lightbox').length;"), 0)
        # A click on the darkened area beside the dialog closes it too.
        self.click("#follows-list .offline-header")
        self.js("document.querySelector('.offline-lightbox').click();")
        self.assertEqual(self.js("return document.querySelectorAll('.offline-lightbox').length;"), 0)

    def test_only_ourselves_and_failure(self):
        self.open_page(routes_with(route("list_follows", [records.peer(nodeId=ME, isOnline=True)])))
        enter(self, "people")
        self.settle()
        self.assertEqual(self.js("return document.querySelector('#follows-list .empty-state-message').textContent;"),
                         "Not following anyone")
        self.assertIsNone(badge(self, "people"))
        self.route("list_follows", {"error": "db <i>locked</i>"})
        self.tick(10000)
        self.assertEqual(self.text("follows-list"), "Error: db <i>locked</i>")

    def test_follow_unfollow_and_sync(self):
        peers = [records.peer(nodeId=CARL, displayName="Carl", reach="mesh")]
        self.open_page(routes_with(route("list_follows", [records.peer(nodeId=BOB, isOnline=True)]),
                                   route("list_peers", peers), route("resolve_display", shown_bio("")),
                                   {"name": "follow_node", "answers": [{"value": None}, {"error": "refused"}]},
                                   route("unfollow_node", None), route("sync_from_peer", "done")))
        enter(self, "people")
        self.click("#discover-toggle")
        self.settle()
        self.js("window.__stub.clearCalls();")
        self.click("#discover-list .follow-btn")
        self.settle()
        self.assertEqual(toast(self), "Followed! Syncing posts...")
        self.assertEqual(args_of(self, "follow_node"), [{"nodeIdHex": CARL}])
        self.tick(3000)
        feeds = [h["at"] - self.js("return window.__stub.hooks()[0].at;") for h in self.js(
            "return window.__stub.hooks();") if h["name"] == "reloadFeed"]
        self.assertEqual(feeds, [0, 3000])
        self.click("#discover-list .follow-btn")
        self.settle()
        self.assertEqual(toast(self), "Error: refused")
        self.assertFalse(self.js("return document.querySelector('#discover-list .follow-btn').disabled;"))
        self.click("#follows-list .unfollow-btn")
        self.settle()
        self.assertEqual(toast(self), "Unfollowed")
        self.click("#follows-list .sync-btn")
        self.settle()
        self.assertEqual(toast(self), "Sync complete!")
        self.assertEqual(self.js("const b = document.querySelector('#follows-list .sync-btn');"
                                 "return [b.textContent, b.disabled];"), ["Sync", False])


class Discover(PageCase):
    def test_who_is_offered_and_reach_badges(self):
        peers = [records.peer(nodeId="a1" * 32, displayName=None, reach="mesh"),
                 records.peer(nodeId="a2" * 32, displayName="", reach="mesh"),
                 records.peer(nodeId=BOB, displayName="Bob", reach="mesh"),
                 records.peer(nodeId=ME, displayName="me", reach="mesh"),
                 records.peer(nodeId="a3" * 32, displayName="Known", reach="known"),
                 records.peer(nodeId="a4" * 32, displayName="Mesh", reach="mesh"),
                 records.peer(nodeId="a5" * 32, displayName="Far", reach="n3"),
                 records.peer(nodeId="a6" * 32, displayName="Odd", reach="n9")]
        self.open_page(routes_with(route("list_follows", [records.peer(nodeId=BOB)]), route("list_peers", peers),
                                   route("resolve_display", shown_bio(""))))
        enter(self, "people")
        self.click("#discover-toggle")
        self.settle()
        self.assertEqual(self.text("discover-toggle"), "Hide Discover")
        cards = self.js("return [...document.querySelectorAll('#discover-list .peer-card')].map(c => ["
                        " c.querySelector('.peer-name').textContent,"
                        " [...c.querySelectorAll('.reach-badge')].map(b => b.textContent),"
                        " [...c.querySelectorAll('button')].map(b => b.textContent)]);")
        self.assertEqual(cards, [["Known", [], ["Follow", "msg"]], ["Mesh", ["Mesh"], ["Follow", "msg"]],
                                 ["Far", ["N3"], ["Follow", "msg"]], ["Odd", [], ["Follow", "msg"]]])
        self.axe("#view-people")
        self.route("list_peers", {"value": []})
        self.click("#discover-toggle")
        self.click("#discover-toggle")
        self.settle()
        self.assertEqual(self.js("return document.querySelector('#discover-list .empty-state-message').textContent;"),
                         "No new people found")


class Connect(PageCase):
    def test_connect_string_trimmed_status_colours(self):
        good = BOB + "@192.0.2.7:4433"
        self.open_page(routes_with(
            route("list_follows", []),
            {"name": "connect_peer", "answers": [{"held": True}, {"error": "unreachable"}]}))
        enter(self, "people")
        self.click("#connect-toggle")
        self.assertEqual(self.text("connect-toggle"), "Cancel")
        self.d.find_element("css selector", "#connect-input").send_keys("  " + good + "  ")
        self.click("#connect-btn")
        self.assertEqual((self.text("connect-status"), self.classes("connect-status")), ("Connecting...", ["connect-status"]))
        self.assertTrue(self.js("return document.getElementById('connect-btn').disabled;"))
        self.assertEqual(args_of(self, "connect_peer"), [{"connectString": good}])
        self.release("connect_peer", {"value": "Connected to <b>Bob</b> "})
        self.settle()
        self.assertEqual((self.text("connect-status"), self.classes("connect-status")),
                         ("Connected to <b>Bob</b> ", ["connect-status", "status-ok"]))
        self.assertEqual(self.js("return document.getElementById('connect-input').value;"), "")
        self.js("document.getElementById('connect-input').value = 'bad';")
        self.click("#connect-btn")
        self.settle()
        self.assertEqual((self.text("connect-status"), self.classes("connect-status")),
                         ("Error: unreachable", ["connect-status", "status-err"]))
        self.assertEqual(self.js("return [document.getElementById('connect-input').value,"
                                 " document.getElementById('connect-btn').disabled];"), ["bad", False])
        # An empty field does nothing.
        self.js("document.getElementById('connect-input').value = '   ';")
        self.click("#connect-btn")
        self.assertEqual(len(self.calls("connect_peer")), 2)

    def test_share_my_details(self):
        connect = records.NODE_A + "@192.0.2.1:4433"
        self.open_page(routes_with(route("list_follows", [])))
        self.settle()
        enter(self, "people")
        self.click("#share-details-btn")
        self.assertEqual(self.js("return document.querySelector('.share-box .share-string').textContent;"), connect)
        self.finish_animations()
        self.assertEqual(self.read_qr("share", ".share-box .share-qr svg"), [connect])
        self.axe(".share-box")
        self.click("#share-copy-btn")
        self.settle()
        self.assertEqual(toast(self), "Connect string copied!")
        self.assertEqual(self.clipboard(), connect)
        # A clipboard that refuses: the string offered for copying by hand.
        self.js("navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));")
        self.click("#share-copy-btn")
        alert = self.wait_alert()
        self.assertEqual(alert.text, "Copy your connect string:")
        alert.dismiss()
        self.click("#share-close-btn")
        self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)


class Circles(PageCase):
    def open_circles(self, *extra):
        follows = [records.peer(nodeId=BOB, displayName="Bob"), records.peer(nodeId=CARL)]
        circles = [records.circle(name="Family", members=[BOB, CARL]), records.circle(name="Work", members=[BOB])]
        self.open_page(routes_with(route("list_follows", follows), route("list_circles", circles),
                                   route("remove_circle_member", None), route("revoke_circle_access", 0),
                                   route("delete_circle", None), route("add_circle_member", None),
                                   route("create_circle", records.circle()), *extra))
        enter(self, "myposts")
        self.click("#circles-toggle")
        self.settle()

    def test_cards_and_add_row(self):
        self.open_circles()
        self.assertEqual(self.text("circles-toggle"), "Hide Circles")
        cards = self.js("return [...document.querySelectorAll('#circles-list .circle-card')].map(c => ["
                        " c.querySelector('.circle-head').textContent,"
                        " [...c.querySelectorAll('.member-chip')].map(m => m.textContent),"
                        " [...c.querySelectorAll('.circle-add-select option')].map(o => [o.value, o.textContent])]);")
        self.assertEqual(cards, [["Family(2)Delete", ["Bob Remove", CARL[:12] + "... Remove"], []],
                                 ["Work(1)Delete", ["Bob Remove"], [[CARL, CARL[:12] + "..."]]]])
        self.click("#circles-list .add-member-btn")
        self.settle()
        self.assertEqual(args_of(self, "add_circle_member"), [{"circleName": "Work", "nodeIdHex": CARL}])
        self.assertEqual(toast(self), "Member added")
        self.d.find_element("css selector", "#circle-name-input").send_keys("  Friends  " + Keys.ENTER)
        self.settle()
        self.assertEqual(args_of(self, "create_circle"), [{"name": "Friends"}])
        self.assertEqual(toast(self), "Circle created!")
        self.click("#circles-list .delete-circle-btn")
        self.assertEqual(self.answer_alert(accept=False), 'Delete circle "Family"? This cannot be undone.')
        self.assertEqual(self.calls("delete_circle"), [])
        self.axe("#circles-body")

    def test_removal_and_revocation(self):
        cases = [
            # (answers to the questions, revoke answer, toasts, revoke calls)
            ([False], None, None, 0),
            ([True, False], None, "Member removed", 0),
            ([True, True], {"value": 0}, "Revoked access on 0 posts", 1),
            ([True, True], {"value": 3}, "Revoked access on 3 posts", 1),
            ([True, True], {"error": "no key"}, "Revoke error: no key", 1),
        ]
        for answers, revoke, notice, revokes in cases:
            with self.subTest(answers=answers, revoke=revoke):
                self.open_circles()
                if revoke:
                    self.route("revoke_circle_access", revoke)
                self.click("#circles-list .remove-member-btn")
                texts = [self.answer_alert(accept=a) for a in answers]
                self.settle()
                self.assertEqual(texts, ["Remove this member from the circle?",
                                         "Revoke their access to past circle posts?"][:len(answers)])
                self.assertEqual(len(self.calls("remove_circle_member")), 0 if answers == [False] else 1)
                self.assertEqual(args_of(self, "revoke_circle_access"),
                                 [{"circleName": "Family", "nodeIdHex": BOB}] * revokes)
                if notice:
                    self.assertEqual(toast(self), notice)

    def test_failed_removal_asks_nothing_further(self):
        self.open_circles({"name": "remove_circle_member",
                           "answers": [{"error": "group key rotation failed: no peers"}]})
        self.click("#circles-list .remove-member-btn")
        self.answer_alert()
        self.settle()
        self.assertEqual(toast(self), "Error: group key rotation failed: no peers")
        with self.assertRaises(NoAlertPresentException):
            self.d.switch_to.alert.text
        self.assertEqual(self.calls("revoke_circle_access"), [])


class CircleProfiles(PageCase):
    def test_editor_in_the_profiles_dialog(self):
        circles = [records.circle(name="Family"), records.circle(name="Work")]
        profile = {"avatarCid": None, "bio": "fam bio", "circleName": "Family", "displayName": "Fam",
                   "updatedAt": 1}
        self.open_page(routes_with(
            route("list_circles", circles), route("get_circle_profile", None),
            route("get_circle_profile", profile, {"circleName": "Family"}),
            route("list_posting_identities", [records.posting_identity()]), route("resolve_display", shown_bio("")),
            route("get_public_visible", True), route("set_circle_profile", profile),
            route("delete_circle_profile", None)))
        enter(self, "myposts")
        self.click("#profile-lightbox-btn")
        self.settle()
        cards = self.js("return [...document.querySelectorAll('#lb-circle-profiles-list .circle-profile-card')].map("
                        "c => [c.dataset.circle, c.querySelector('.cp-name').value, c.querySelector('.cp-bio').value,"
                        " [...c.querySelectorAll('button')].map(b => b.textContent)]);")
        self.assertEqual(cards, [["Family", "Fam", "fam bio", ["Save", "Delete"]], ["Work", "", "", ["Save"]]])
        self.assertEqual([a["circleName"] for a in args_of(self, "get_circle_profile")], ["Family", "Work"])
        self.click('.circle-profile-card[data-circle="Work"] .cp-save')
        self.assertEqual(toast(self), "Display name is required")
        self.assertEqual(self.calls("set_circle_profile"), [])
        self.js("const c = document.querySelector('.circle-profile-card[data-circle=\"Work\"]');"
                "c.querySelector('.cp-name').value = ' Team '; c.querySelector('.cp-bio').value = ' b ';")
        self.click('.circle-profile-card[data-circle="Work"] .cp-save')
        self.settle()
        self.assertEqual(args_of(self, "set_circle_profile"),
                         [{"circleName": "Work", "displayName": "Team", "bio": "b", "avatarCid": None}])
        self.assertEqual(toast(self), 'Circle profile for "Work" saved!')
        self.click('.circle-profile-card[data-circle="Family"] .cp-delete')
        self.assertEqual(self.answer_alert(), 'Delete circle profile for "Family"?')
        self.settle()
        self.assertEqual(toast(self), 'Circle profile for "Family" deleted')
        self.route("list_circles", {"error": "x"})
        self.click("#lb-profile-close")
        self.click("#profile-lightbox-btn")
        self.settle()
        self.assertEqual(self.js("return document.getElementById('lb-circle-profiles-list').textContent;"),
                         "Error loading circles.")


if __name__ == "__main__":
    harness.main()
