#!/usr/bin/python3
"""Outside text on the Messages, People, Settings, diagnostics and wizard
screens: every name, message, bio, status line, select option, command
answer and error text of the table shows as itself and never runs; axe on
the dialogs and popovers not judged elsewhere."""
import json

import harness
import records
from harness import HOSTILE, PageCase, routes_with
from screens import enter, pid, route, toast

N = len(HOSTILE)


def node(i):
    return "%02x" % (0x40 + i) * 32


def each_error(name):
    return {"name": name, "answers": [{"error": t} for t in HOSTILE]}


def each_value(name):
    return {"name": name, "answers": [{"value": t} for t in HOSTILE]}


class Screens(PageCase):
    def texts(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", selector)

    def test_messages(self):
        follows = [records.peer(nodeId=node(i), displayName=t) for i, t in enumerate(HOSTILE)]
        posts = [records.post(id=pid(i + 1), author=node(i), authorName=t, decryptedContent=t, timestampMs=1000 + i,
                              intentKind="direct", visibility="encrypted-for-me") for i, t in enumerate(HOSTILE)]
        requests = [records.post(id=pid(0x80 + i), author="ee" * 32, authorName=t, content=t, intentKind="direct",
                                 visibility="encrypted-for-me", timestampMs=10) for i, t in enumerate(HOSTILE)]
        peers = [records.peer(nodeId=node(0x20 + i), displayName=t) for i, t in enumerate(HOSTILE)]
        self.open_page(routes_with(route("get_all_posts", posts + requests), route("list_follows", follows),
                                   route("list_peers", peers), route("get_last_read_message", 0),
                                   route("get_setting", "preview"), route("mark_conversation_read", None),
                                   route("write_message_receipt", None),
                                   each_error("get_message_receipts"), each_error("create_post")))
        self.tick(6000)
        enter(self, "messages")
        self.settle()
        newest_first = list(reversed(HOSTILE))
        self.assertEqual(self.texts("#conversations-list .conv-preview"),
                         [t if len(t) <= 80 else t[:80] + "..." for t in newest_first])
        self.assertEqual(self.texts("#conversations-list .chat-text"), newest_first)
        self.assertEqual([n[:-9] for n in self.texts("#conversations-list .conv-name")], newest_first)
        self.assertEqual(self.texts("#message-requests-list .post-content"), HOSTILE)
        options = self.js("return [...document.querySelectorAll('#dm-recipient-select option')].map(o => o.textContent);")
        self.assertEqual(options, ["(select recipient)"] + HOSTILE + HOSTILE)
        sent = [n["args"] for n in self.notifications() if n["op"] == "sendNotification"]
        self.assertEqual([(s["title"], s["body"]) for s in sent],
                         [("Message from " + t, t[:100]) for t in newest_first])
        # The chat popover: its title, bubbles, reply errors.
        self.click("#conversations-list .conv-header")
        self.settle()
        self.assertEqual(self.text("popover-title"), HOSTILE[-1] + " (" + node(N - 1)[:6] + ")")
        self.axe("#popover-overlay")
        for t in HOSTILE:
            self.js("document.getElementById('popover-reply-input').value = 'x';")
            self.click("#popover-reply-btn")
            self.settle()
            self.assertEqual(toast(self), "Error: " + t)
        self.route("get_all_posts", [{"error": t} for t in HOSTILE])
        for t in HOSTILE:
            self.js("document.getElementById('popover-close-btn').click();")
            self.click('.tab[data-tab="people"]')
            self.tick(20)
            enter(self, "messages")
            self.settle()
            self.assertEqual(self.text("conversations-list"), "Error: " + t)

    def test_people_and_circles(self):
        follows = [records.peer(nodeId=node(i), displayName=t, isOnline=i % 2 == 0) for i, t in enumerate(HOSTILE)]
        bios = [route("resolve_display", {"avatarCid": None, "bio": t, "displayName": t}, {"nodeIdHex": node(i)})
                for i, t in enumerate(HOSTILE)]
        circles = [records.circle(name=t, members=[node(i)]) for i, t in enumerate(HOSTILE)]
        profiles = [route("get_circle_profile", {"avatarCid": None, "bio": t, "circleName": t, "displayName": t,
                                                 "updatedAt": 1}, {"circleName": t}) for t in HOSTILE]
        self.open_page(routes_with(route("list_follows", follows), route("list_circles", circles), *bios, *profiles,
                                   {"name": "connect_peer", "answers": [{"value": t} for t in HOSTILE]
                                    + [{"error": t} for t in HOSTILE]},
                                   route("list_posting_identities", [records.posting_identity()]),
                                   route("get_public_visible", True)))
        enter(self, "people")
        self.settle()
        online = HOSTILE[0::2]
        self.assertEqual(self.texts("#follows-list .peer-bio"), online)
        self.click("#follows-list .offline-header")
        self.axe(".offline-lightbox")
        for card in self.js("return [...document.querySelectorAll('.offline-lightbox .peer-name')].map(e => e.textContent);"):
            self.assertIn(card[:-9], HOSTILE[1::2])
        self.click(".offline-lightbox .offline-close")
        self.click("#connect-toggle")
        for status in [t for t in HOSTILE] + ["Error: " + t for t in HOSTILE]:
            self.js("document.getElementById('connect-input').value = 'x';")
            self.click("#connect-btn")
            self.settle()
            self.assertEqual(self.text("connect-status"), status)
            self.assertEqual(self.js("return document.getElementById('connect-status').children.length;"), 0)
        enter(self, "myposts")
        self.click("#circles-toggle")
        self.settle()
        self.assertEqual(self.texts("#circles-list .circle-name"), HOSTILE)
        self.assertEqual([m[:-7] for m in self.texts("#circles-list .member-chip")], HOSTILE)
        self.assertEqual(self.js("return [...document.querySelectorAll('#circles-list .remove-member-btn')]"
                                 ".map(b => b.dataset.circle);"), HOSTILE)
        self.click("#profile-lightbox-btn")
        self.settle()
        self.assertEqual(self.js("return [...document.querySelectorAll('.circle-profile-card')].map(c =>"
                                 " [c.dataset.circle, c.querySelector('.cp-name').value, c.querySelector('.cp-bio').value]);"),
                         [[t, t, t] for t in HOSTILE])

    def test_settings(self):
        ids = [records.identity_info(nodeId=node(i), displayName=t, isActive=i == 0) for i, t in enumerate(HOSTILE)]
        anns = [{"value": records.release_announcement(version=t, title=t, body=t)} for t in HOSTILE]
        self.open_page(routes_with(route("list_identities", ids), route("get_update_channel", "stable"),
                                   {"name": "check_release_announcement", "answers": [a for a in anns for _ in (0, 1)]},
                                   route("get_setting", None), route("get_public_visible", True),
                                   route("get_cache_stats", records.cache_stats()),
                                   each_value("reset_data"), each_error("switch_identity"),
                                   each_error("set_setting"), each_error("create_identity")))
        self.settle()
        enter(self, "settings")
        self.settle()
        self.assertEqual(self.texts("#identities-list .identity-name"), HOSTILE)
        self.assertEqual((self.text("upgrade-banner-title"), self.text("upgrade-banner-body")), (HOSTILE[0], HOSTILE[0]))
        self.assertEqual(self.text("update-status"), "v" + HOSTILE[0] + " available \u2014 Download")
        for t in HOSTILE[1:]:
            self.click("#check-updates-btn")
            self.settle()
            self.assertEqual(self.text("upgrade-banner-title"), t)
            self.assertEqual(self.text("update-status"), "v" + t + " available \u2014 Download")
            self.assertEqual(self.js("return document.querySelectorAll('#update-status *').length;"), 2)
        for t in HOSTILE:
            self.click(".identity-switch")
            self.settle()
            self.assertEqual(toast(self), "Error: " + t)
            select = "document.getElementById('cache-size-select')"
            self.js(select + ".value = '0'; " + select + ".dispatchEvent(new Event('change'));")
            self.settle()
            self.assertEqual(toast(self), "Error saving cache size: " + t)
        # The long names push the buttons down: bring them out from under the
        # header and the last notice.
        self.tick(3000)
        self.js("document.getElementById('create-identity-btn').scrollIntoView({block: 'center'});")
        self.click("#create-identity-btn")
        for t in HOSTILE:
            self.js("document.getElementById('new-id-name').value = 'n';")
            self.click("#new-id-create")
            self.settle()
            self.assertEqual(toast(self), "Error: " + t)
        self.click("#new-id-cancel")
        self.tick(3000)
        self.js("document.getElementById('reset-data-btn').scrollIntoView({block: 'center'});")
        for t in HOSTILE:
            self.click("#reset-data-btn")
            self.answer_alert()
            self.answer_alert()
            self.settle()
            self.assertEqual(toast(self), t)
            self.js("const b = document.getElementById('reset-data-btn'); b.disabled = false;")
            self.tick(3000)  # the notice gone from over the button

    def test_diagnostics(self):
        conns = [records.connection(nodeId=node(i), displayName=t, slotKind=t) for i, t in enumerate(HOSTILE)]
        info = records.our_info(natType=HOSTILE[0], deviceRole=HOSTILE[1], httpAddr=HOSTILE[2], addresses=[
            records.address_info(addr=t, family=t, status=t) for t in HOSTILE])
        anchors = [records.known_anchor(nodeId=node(i), displayName=t, addresses=[t]) for i, t in enumerate(HOSTILE)]
        events = [records.activity_event(timestampMs=i, level=t, category=t, message=t, peerId=t)
                  for i, t in enumerate(HOSTILE)]
        self.open_page(routes_with(route("list_connections", conns), route("get_our_info", info),
                                   route("list_known_anchors", anchors),
                                   route("get_activity_log", records.activity_log(events=events)),
                                   each_value("sync_all"), each_value("request_referrals")))
        self.settle()
        self.click("#net-indicator")
        self.settle()
        self.assertEqual(self.texts("#activity-log .activity-msg"), list(reversed(HOSTILE)))
        self.assertEqual(self.texts("#activity-log .activity-badge"), list(reversed(HOSTILE)))
        self.click("#activity-log .activity-peer")
        self.assertEqual(self.texts(".activity-peer-full"), [HOSTILE[-1]])
        for button in ("#show-connections-btn", "#show-ourinfo-btn", "#show-anchors-btn"):
            self.click(button)
            self.settle()
        self.assertEqual(self.texts("#connections-list .slot-badge"), HOSTILE)
        self.assertEqual(self.texts("#ourinfo-content .mono"), HOSTILE)
        self.assertEqual(self.texts("#ourinfo-content .ourinfo-status"), [t + " \u00b7 " + t for t in HOSTILE])
        self.assertEqual(self.text("ourinfo-content").count(HOSTILE[2]), 1 + HOSTILE.count(HOSTILE[2]) * 3)
        self.assertEqual(self.texts("#diag-known-anchors-list .anchor-addr"), HOSTILE)
        for t in HOSTILE:
            self.click("#diag-sync-btn")
            self.settle()
            self.assertEqual(toast(self), t)
            self.click("#request-referrals-btn")
            self.settle()
            self.assertEqual(self.text("request-referrals-btn"), t)
            self.tick(3000)

    def test_wizards(self):
        summaries = [{"value": json.dumps({"node_id": t, "post_count": t, "blob_count": t, "has_identity_key": t,
                                           "has_follows": t, "export_date": t})} for t in HOSTILE]
        self.open_page(routes_with({"name": "import_summary", "answers": summaries},
                                   {"name": "import_as_personas_cmd", "answers": [{"value": t} for t in HOSTILE]
                                    + [{"error": t} for t in HOSTILE]},
                                   {"name": "export_data", "answers": [{"value": t} for t in HOSTILE]
                                    + [{"error": t} for t in HOSTILE]}))
        enter(self, "settings")
        self.click("#export-btn")
        for status in [t for t in HOSTILE] + ["Error: " + t for t in HOSTILE]:
            self.click("#export-go")
            self.settle()
            self.assertEqual(self.text("export-status"), status)
        self.click("#export-cancel")
        self.click("#import-btn")
        self.js("document.getElementById('import-zip-path').value = 'x.zip';")
        for t in HOSTILE:
            self.click("#import-preview")
            self.settle()
            lines = self.texts("#import-summary-box div")
            self.assertEqual(lines[:2], ["Node: " + t[:16] + "...", "Posts: %s Blobs: %s" % (t, t)])
        for status in [t for t in HOSTILE] + ["Error: " + t for t in HOSTILE]:
            self.click("#import-go")
            self.settle()
            self.assertEqual(self.text("import-status"), status)
            self.assertEqual(toast(self), "Import complete!" if not status.startswith("Error: ")
                             else "Import failed: " + status[7:])


if __name__ == "__main__":
    harness.main()
