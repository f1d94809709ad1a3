#!/usr/bin/python3
"""The network diagnostics popover and the Redundancy dialog on the
stand-in: what opening asks, the timers and their end, the sections, the
actions, the activity log, and the redundancy colours."""
import datetime

import harness
import records
from harness import DEFAULT_NOW, PageCase, routes_with
from screens import BOB, CARL, args_of, enter, route, toast

NOW = DEFAULT_NOW


def diag_routes(*extra):
    summary = records.network_summary(totalConnections=5, preferredCount=1, localCount=2, wideCount=2,
                                      n2Distinct=7, n3Distinct=9)
    events = [records.activity_event(timestampMs=NOW - 60000, level="info", category="growth", message="first",
                                     peerId=BOB),
              records.activity_event(timestampMs=NOW - 1000, level="warn", category="anchor", message="second")]
    return routes_with(route("get_network_summary", summary), route("get_activity_log", records.activity_log(events=events)),
                       route("list_connections", []), *extra)


def local_time(ms):
    return datetime.datetime.fromtimestamp(ms / 1000).strftime("%H:%M:%S")


class Opening(PageCase):
    def open_diag(self, *extra):
        self.open_page(diag_routes(*extra))
        self.settle()
        self.clear_calls()
        self.click("#net-indicator")
        self.settle()

    def names(self):
        return sorted(c["name"] for c in self.calls())

    def test_opening_asks_summary_and_log_and_timers_run_until_closed(self):
        self.open_diag()
        self.assertEqual(self.names(), ["get_activity_log", "get_network_summary"])
        self.assertEqual(self.text("popover-title"), "Network Diagnostics")
        ids = self.js("return [...document.querySelectorAll('#popover-body [id]')].map(e => e.id);")
        self.assertEqual(ids, ["network-summary", "diag-refresh-btn", "diag-sync-btn", "rebalance-btn",
                               "request-referrals-btn", "show-ourinfo-btn", "show-connections-btn", "show-anchors-btn",
                               "ourinfo-section", "ourinfo-content", "connections-section", "connections-list",
                               "anchors-section", "diag-known-anchors-list", "activity-log"])
        tiles = self.js("return [...document.querySelectorAll('#network-summary .diag-tile')].map(t => "
                        "[t.querySelector('.diag-label').textContent, t.querySelector('.diag-value').textContent]);")
        self.assertEqual(tiles, [["Connections", "5"], ["Preferred", "1"], ["Mesh", "2"], ["Non-mesh N1", "2"],
                                 ["N2 Reach", "7"], ["N3 Reach", "9"]])
        self.axe("#popover-overlay")
        # The log every 3 s, everything every 10 s (indicator refresh aside).
        self.clear_calls()
        self.tick(10000)
        logs = [c["at"] - NOW for c in self.calls("get_activity_log")]
        self.assertEqual(len(logs), 4)  # at 3, 6, 9 and 10 s
        for how in ("close", "tab"):
            with self.subTest(how):
                if how == "close":
                    self.click("#popover-close-btn")
                else:
                    self.click("#net-indicator")
                    self.settle()
                    self.js("document.querySelector('.tab[data-tab=people]').click();")
                    self.tick(20)
                self.clear_calls()
                self.tick(30000)
                self.assertEqual(self.calls("get_activity_log"), [])
                self.assertEqual(self.js("return window.__stub.calls().filter(c => c.name === 'list_connections')"
                                         ".length;"), 0)

    def test_sections_connections_our_info_anchors(self):
        conns = [records.connection(nodeId=BOB, displayName="Bob", slotKind="Local", connectedAt=NOW - 120000),
                 records.connection(nodeId=CARL, slotKind="Wide", connectedAt=0),
                 records.connection(nodeId="a1" * 32, slotKind="Preferred"),
                 records.connection(nodeId="a2" * 32, slotKind="Relay")]
        info = records.our_info(natType="easy", deviceRole="Available", upnp=True, httpAddr=None, addresses=[
            records.address_info(addr="192.0.2.1:4433", family="IPv4", status="Public"),
            records.address_info(addr="198.51.100.2:4433", family="IPv4", status="UPnP mapped"),
            records.address_info(addr="10.0.0.2:4433", family="IPv4", status="LAN"),
            records.address_info(addr="[2001:db8::1]:4433", family="IPv6", status="hole punchable")])
        anchors = [records.known_anchor(nodeId=BOB, displayName="Anchor", addresses=["203.0.113.5:4433", "x"]),
                   records.known_anchor(nodeId=CARL)]
        self.open_diag(route("list_connections", conns), route("get_our_info", info),
                       {"name": "list_known_anchors", "answers": [{"value": anchors}, {"error": "x"}]})
        self.click("#show-connections-btn")
        self.settle()
        self.assertEqual(self.text("show-connections-btn"), "Hide Connections")
        cards = self.js("return [...document.querySelectorAll('#connections-list .peer-card')].map(c => ["
                        " c.querySelector('.peer-label').textContent, c.querySelector('.slot-badge').textContent,"
                        " c.querySelector('.slot-badge').classList[1], c.querySelector('.peer-last-online').textContent]);")
        self.assertEqual(cards, [["Bob (%s)" % BOB[:6], "Mesh", "slot-local", "2m ago"],
                                 [CARL[:12] + "...", "Non-mesh N1", "slot-wide", ""],
                                 ["a1a1a1a1a1a1...", "Preferred", "slot-preferred", ""],
                                 ["a2a2a2a2a2a2...", "Relay", "slot-local", ""]])
        # Each full refresh reloads it while shown; hidden, it is not asked.
        self.clear_calls()
        self.tick(10000)
        self.assertEqual(len(self.calls("list_connections")), 1)
        self.click("#show-connections-btn")
        self.clear_calls()
        self.tick(10000)
        self.assertEqual(len(self.calls("list_connections")), 0)

        self.click("#show-ourinfo-btn")
        self.settle()
        self.assertEqual(self.text("show-ourinfo-btn"), "Hide Our Info")
        content = self.js("const c = document.getElementById('ourinfo-content');"
                          "return [[...c.querySelectorAll('.diag-tile')].map(t => t.textContent),"
                          " c.querySelector('.ourinfo-line').textContent,"
                          " [...c.querySelectorAll('.ourinfo-status')].map(s => [s.textContent, getComputedStyle(s).color]),"
                          " c.querySelector('.ourinfo-node').textContent];")
        self.assertEqual(content, [["easyNAT Type", "AvailableRole", "YesUPnP"], "HTTP: No",
                                   [["IPv4 \u00b7 Public", "rgb(127, 219, 202)"],
                                    ["IPv4 \u00b7 UPnP mapped", "rgb(91, 141, 239)"],
                                    ["IPv4 \u00b7 LAN", "rgb(136, 136, 136)"],
                                    ["IPv6 \u00b7 hole punchable", "rgb(127, 219, 202)"]],
                                   "Node: " + records.NODE_A[:16] + "\u2026"])
        self.click("#show-ourinfo-btn")
        self.assertEqual(self.text("show-ourinfo-btn"), "Our Info")

        self.click("#show-anchors-btn")
        self.settle()
        self.assertEqual(self.text("show-anchors-btn"), "Hide Anchors")
        rows = self.js("return [...document.querySelectorAll('#diag-known-anchors-list .anchor-row')].map(r => r.textContent);")
        self.assertEqual(rows, ["Anchor (%s)203.0.113.5:4433" % BOB[:6], CARL[:12] + "..."])
        # A failed read leaves the list as it was.
        self.click("#show-anchors-btn")
        self.click("#show-anchors-btn")
        self.settle()
        self.assertEqual(len(self.js("return [...document.querySelectorAll('#diag-known-anchors-list .anchor-row')];")), 2)
        self.axe("#popover-overlay")

    def test_activity_log_order_time_and_peer_toggle(self):
        self.open_diag()
        entries = self.js("return [...document.querySelectorAll('#activity-log .activity-entry')].map(e => ["
                          " e.className, e.querySelector('.activity-time').textContent,"
                          " e.querySelector('.activity-badge').className, e.querySelector('.activity-msg').textContent,"
                          " (e.querySelector('.activity-peer') || {}).textContent || null]);")
        self.assertEqual(entries, [
            ["activity-entry level-warn", local_time(NOW - 1000), "activity-badge badge-anchor", "second", None],
            ["activity-entry level-info", local_time(NOW - 60000), "activity-badge badge-growth", "first", BOB[:8]]])
        self.click("#activity-log .activity-peer")
        self.assertEqual(self.js("return [...document.querySelectorAll('.activity-peer-full')].map(e => e.textContent);"),
                         [BOB])
        self.click("#activity-log .activity-peer")
        self.assertEqual(self.js("return document.querySelectorAll('.activity-peer-full').length;"), 0)
        self.click("#activity-log .activity-peer")
        self.tick(3000)
        self.assertEqual(self.js("return document.querySelectorAll('.activity-peer-full').length;"), 0)
        self.route("get_activity_log", {"value": records.activity_log()})
        self.tick(3000)
        self.assertEqual(self.text("activity-log"), "No activity yet")
        self.route("get_activity_log", {"error": "gone"})
        self.route("get_network_summary", {"error": "gone"})
        self.tick(4000)
        self.assertEqual((self.text("activity-log"), self.text("network-summary")),
                         ("Error: gone", "Could not load network summary"))


class Actions(PageCase):
    def open_diag(self, *extra):
        self.open_page(diag_routes(*extra))
        self.settle()
        self.click("#net-indicator")
        self.settle()

    def test_refresh_sync_and_rebalance(self):
        self.open_diag({"name": "sync_all", "answers": [{"value": "Synced 3 peers"}, {"error": "offline"}]},
                       {"name": "trigger_rebalance", "answers": [{"value": "Rebalanced"}, {"error": "busy"}]})
        state = "const b = document.getElementById(arguments[0]); return [b.textContent, b.disabled];"
        # Refresh waits for the whole refresh.
        self.route("get_network_summary", {"held": True})
        self.click("#diag-refresh-btn")
        self.assertEqual(self.js(state, "diag-refresh-btn"), ["Refreshing...", True])
        self.route("get_network_summary", {"value": records.network_summary()})
        self.release("get_network_summary", {"value": records.network_summary()})
        self.settle()
        self.assertEqual(toast(self), "Diagnostics refreshed")
        self.assertEqual(self.js(state, "diag-refresh-btn"), ["Refresh", False])
        for button, label, notice in (("diag-sync-btn", "Sync All", "Synced 3 peers"),
                                      ("diag-sync-btn", "Sync All", "Sync error: offline"),
                                      ("rebalance-btn", "Rebalance Now", "Rebalanced"),
                                      ("rebalance-btn", "Rebalance Now", "Error: busy")):
            with self.subTest(notice):
                self.clear_calls()
                self.click("#" + button)
                self.settle()
                self.assertEqual(toast(self), notice)
                self.assertEqual(self.js(state, button), [label, False])
                if notice == "Rebalanced":
                    self.assertEqual(len(self.calls("get_network_summary")), 1)

    def test_sync_all_reloads_the_tab_under(self):
        self.open_page(diag_routes(route("sync_all", "ok")))
        for tab, hooks in (("myposts", ["reloadFeed", "reloadMyPosts"]), ("people", ["reloadFeed", "reloadFollows"]),
                           ("messages", ["reloadFeed", "reloadMessages"]), ("settings", ["reloadFeed"])):
            with self.subTest(tab):
                enter(self, tab)
                self.settle()
                self.click("#net-indicator")
                self.settle()
                self.clear_calls()
                self.click("#diag-sync-btn")
                self.settle()
                self.assertEqual([h["name"] for h in self.js("return window.__stub.hooks();")
                                  if not h["name"].startswith("@") and h["name"] != "forgetDiagnostics"], hooks)
                self.click("#popover-close-btn")

    def test_request_referrals_label(self):
        self.open_diag({"name": "request_referrals", "answers": [{"value": "2 referrals"}, {"error": "none"}]})
        for shown in ("2 referrals", "Failed"):
            with self.subTest(shown):
                self.clear_calls()
                self.click("#request-referrals-btn")
                self.settle()
                state = "const b = document.getElementById('request-referrals-btn'); return [b.textContent, b.disabled];"
                self.assertEqual(self.js(state), [shown, True])
                self.assertEqual(len(self.calls("get_network_summary")), 1, "a full refresh at once")
                self.tick(2999)
                self.assertEqual(self.js(state), [shown, True])
                self.tick(1)
                self.assertEqual(self.js(state), ["Request Referrals", False])


class Redundancy(PageCase):
    def test_tiles_colours_and_failure(self):
        accent, warning, plain = "rgb(127, 219, 202)", "rgb(226, 185, 61)", "rgb(224, 224, 224)"
        for info, colours in ((records.redundancy_info(total=5, zeroReplicas=0, oneReplica=0, twoPlusReplicas=5),
                               [accent, accent, accent, plain]),
                              (records.redundancy_info(total=9, zeroReplicas=3, oneReplica=4, twoPlusReplicas=2),
                               [warning, plain, accent, plain])):
            with self.subTest(info=info):
                self.open_page(routes_with({"name": "get_redundancy_info", "answers": [{"held": True}]}))
                enter(self, "myposts")
                self.click("#redundancy-lightbox-btn")
                self.assertEqual(self.text("lb-redundancy-panel"), "Loading...")
                self.release("get_redundancy_info", {"value": info})
                self.settle()
                tiles = self.js("return [...document.querySelectorAll('#lb-redundancy-panel .diag-tile')].map(t => ["
                                " t.querySelector('.diag-label').textContent, t.querySelector('.diag-value').textContent,"
                                " getComputedStyle(t.querySelector('.diag-value')).color]);")
                values = [info["zeroReplicas"], info["oneReplica"], info["twoPlusReplicas"], info["total"]]
                self.assertEqual(tiles, [[label, str(v), c] for label, v, c in
                                         zip(["Unreplicated", "1 replica", "2+ replicas", "Total posts"], values, colours)])
                self.axe(".redundancy-box")
                self.click("#lb-redundancy-close")
                self.assertEqual(self.js("return document.querySelectorAll('.image-lightbox').length;"), 0)
        self.open_page(routes_with({"name": "get_redundancy_info", "answers": [{"error": "x"}]}))
        enter(self, "myposts")
        self.click("#redundancy-lightbox-btn")
        self.settle()
        self.assertEqual(self.text("lb-redundancy-panel"), "Could not load redundancy info")


if __name__ == "__main__":
    harness.main()
