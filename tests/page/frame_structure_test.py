#!/usr/bin/python3
"""The page's static document and styling: what the embed serves, the texts
and limits before any script runs, the state at load, the narrow layout,
stacking and the state classes."""
import harness
from harness import PageCase, frame_routes

# The static document as the page's own scripts never see it: parsed from
# the served index.html.
STATIC = (
    "const html = await (await fetch('/index.html')).text();"
    "const doc = new DOMParser().parseFromString(html, 'text/html');"
)

TEXTS = [
    ("#setup-overlay h2", "Welcome to Nimbrel"),
    ("#setup-overlay p", "Pick a display name if you want one — or leave blank to stay anonymous."),
    ("#setup-btn", "Continue"),
    ("header h1", "Nimbrel"),
    ("#view-welcome h2", "Welcome back!"),
    ("#upgrade-banner-btn", "Download upgrade"),
    ("#welcome-ready-btn", "Loading..."),
    ("#profile-lightbox-btn", "Profiles"),
    ("#circles-toggle", "Manage Circles"),
    ("#redundancy-lightbox-btn", "Redundancy"),
    ("#create-circle-btn", "Create"),
    ("#attach-btn", "Attach"),
    ("#char-count", "0/500"),
    ("#post-btn", "Post"),
    ("#view-people h3", "Following"),
    ("#discover-toggle", "Discover People"),
    ("#share-details-btn", "Share my details"),
    ("#connect-toggle", "Add peer manually"),
    ("#connect-btn", "Connect"),
    ("#dm-compose h3", "New Conversation"),
    ("#dm-send-btn", "Send"),
    ("#message-requests-section h3", "Message Requests"),
    ("#check-updates-btn", "Check now"),
    ("#create-identity-btn", "New Identity"),
    ("#import-identity-btn", "Import Key"),
    ("#create-persona-btn", "New Persona"),
    ("#export-btn", "Export"),
    ("#import-btn", "Import"),
    ("#notifications-btn", "Notifications"),
    ("#cache-stats-display", "Loading..."),
    ("label[for=cache-size-select]", "Cache Size Limit"),
    ("#reset-data-btn", "Reset All Data"),
    ("#popover-close-btn", "×"),
    ("#view-welcome .welcome-note", "Connecting and getting updates usually takes a couple minutes."
                                    "New things we've found so far:"),
    ("#discover-body .hint", "People on the network with profiles you can follow."),
    (".compose-left .hint", "Ctrl+Enter to post"),
    (".dm-footer .hint", "Encrypted end-to-end"),
    ("#view-settings > :nth-child(2) > .hint", "Network-wide release announcements are signed by the bootstrap "
                                                "anchor and arrive via the CDN. Choose which channel to follow."),
    ("#view-settings > :nth-child(4) > .hint", "Separate posting identities on this device. Peers see each "
                                                "persona as a distinct author."),
    ("#view-settings > :nth-child(9) > .hint", "Delete all local data. Identity key preserved."),
]

ATTRIBUTES = [
    ("#setup-name", "placeholder", "Display name (optional)"),
    ("#setup-name", "maxlength", "50"),
    ("#circle-name-input", "placeholder", "New circle name"),
    ("#attach-btn", "title", "Attach images or videos"),
    ("#persona-select", "title", "Post as"),
    ("#comment-perm-select", "title", "Comment permission"),
    ("#react-perm-select", "title", "React permission"),
    ("#connect-input", "placeholder", "paste connect string: nodeid@ip:port"),
    ("#dm-content", "placeholder", "Write a private message..."),
    ("#dm-content", "rows", "2"),
    ("#profile-name", "maxlength", "50"),
    ("#profile-bio", "maxlength", "200"),
]

OPTIONS = {
    "visibility-select": [["public", "Public"], ["friends", "Friends"], ["circle", "Circle"]],
    "comment-perm-select": [["public", "Comments: All"], ["followers_only", "Comments: Followers"],
                            ["none", "Comments: Off"]],
    "react-perm-select": [["both", "Reacts: All"], ["public", "Reacts: Public"], ["private", "Reacts: Private"],
                          ["none", "Reacts: Off"]],
    "dm-recipient-select": [["", "(select recipient)"]],
    "cache-size-select": [["268435456", "256 MB"], ["536870912", "512 MB"], ["1073741824", "1 GB (default)"],
                          ["2147483648", "2 GB"], ["5368709120", "5 GB"], ["10737418240", "10 GB"],
                          ["0", "Unlimited"]],
}


class Embed(PageCase):
    def test_only_the_three_built_files_are_served(self):
        self.open_page()
        statuses = self.js(
            "const out = {}; for (const p of arguments[0]) out[p] = (await fetch(p)).status; return out;",
            ["/index.html", "/style.css", "/app.js", "/src/main.js", "/css/base.css", "/src/runtime/state.js",
             "/package.json"])
        self.assertEqual(statuses, {"/index.html": 200, "/style.css": 200, "/app.js": 200, "/src/main.js": 404,
                                    "/css/base.css": 404, "/src/runtime/state.js": 404, "/package.json": 404})


class StaticDocument(PageCase):
    def test_head_and_body_order(self):
        self.open_page()
        head = self.js(STATIC + "return [doc.documentElement.lang, doc.characterSet,"
                       " doc.querySelector('meta[name=viewport]').content, doc.title,"
                       " [...doc.querySelectorAll('link[rel=stylesheet]')].map(l => l.getAttribute('href')),"
                       " [...doc.body.children].map(e => e.id || e.tagName.toLowerCase()),"
                       " doc.body.lastElementChild.getAttribute('src'),"
                       " [...doc.querySelectorAll('main > section')].map(s => s.id + ':' + s.className)];")
        self.assertEqual(head, [
            "en", "UTF-8", "width=device-width, initial-scale=1.0, viewport-fit=cover", "Nimbrel", ["style.css"],
            ["setup-overlay", "header", "main", "popover-overlay", "toast", "script"], "app.js",
            ["view-welcome:view active", "view-feed:view", "view-myposts:view", "view-people:view",
             "view-messages:view", "view-settings:view"]])

    def test_texts_attributes_and_options(self):
        self.open_page()
        got = self.js(STATIC + "return arguments[0].map(s => doc.querySelector(s)?.textContent.trim() ?? null);",
                      [s for s, _ in TEXTS])
        self.assertEqual(dict(zip([s for s, _ in TEXTS], got)), dict(TEXTS))
        got = self.js(STATIC + "return arguments[0].map(([s, a]) => doc.querySelector(s)?.getAttribute(a) ?? null);",
                      [[s, a] for s, a, _ in ATTRIBUTES])
        self.assertEqual(got, [v for _, _, v in ATTRIBUTES])
        got = self.js(STATIC + "const out = {}; for (const id of arguments[0]) out[id] ="
                      " [...doc.getElementById(id).options].map(o => [o.value, o.textContent]); return out;",
                      list(OPTIONS))
        self.assertEqual(got, OPTIONS)
        selected = self.js(STATIC + "return arguments[0].map(id => doc.getElementById(id).value);", list(OPTIONS))
        self.assertEqual(selected, ["public", "public", "both", "", "1073741824"])
        self.assertTrue(self.js(STATIC + "return doc.getElementById('setup-name').hasAttribute('autofocus')"
                                " && doc.getElementById('file-input').multiple"
                                " && doc.getElementById('public-visible-check').checked"
                                " && doc.getElementById('channel-stable').checked"
                                " && !doc.getElementById('channel-beta').checked"
                                " && doc.getElementById('welcome-ready-btn').disabled;"))

    def test_tabs_welcome_counts_and_option_buttons(self):
        self.open_page()
        tabs = self.js(STATIC + "return [...doc.querySelectorAll('#tabs .tab')].map(t => [t.dataset.tab,"
                       " t.querySelector('.tab-icon').textContent, t.querySelector('.tab-label').textContent]);")
        self.assertEqual(tabs, [["feed", "📰", "Feed"], ["myposts", "✍", "My Posts"], ["people", "👥", "People"],
                                ["messages", "💬", "Messages"], ["settings", "⚙", "Settings"]])
        counts = self.js(STATIC + "return [...doc.querySelectorAll('#welcome-counts .welcome-count')].map(c =>"
                         " [c.children[0].id, c.children[0].textContent, c.children[1].textContent]);")
        self.assertEqual(counts, [["welcome-connections", "-", "Connections"], ["welcome-posts", "-", "New Posts"],
                                  ["welcome-messages", "-", "Messages"], ["welcome-reacts", "-", "Reacts"],
                                  ["welcome-comments", "-", "Comments"]])
        sizes = self.js(STATIC + "return [...doc.querySelectorAll('#text-size-btns button')].map(b =>"
                        " [b.className, b.dataset.size, b.textContent]);")
        self.assertEqual(sizes, [["notif-opt text-size-opt", "xsmall", "XS"], ["notif-opt text-size-opt", "small", "S"],
                                 ["notif-opt text-size-opt active", "normal", "M"],
                                 ["notif-opt text-size-opt", "large", "L"], ["notif-opt text-size-opt", "xlarge", "XL"]])
        cards = self.js(STATIC + "return [...doc.querySelectorAll('#view-settings > .section-card')].map(c =>"
                        " c.querySelector('h3')?.textContent ?? '');")
        self.assertEqual(cards, ["Updates", "Identities", "Personas", "", "", "Text Size", "Cache Storage",
                                 "Danger Zone"])
        radios = self.js(STATIC + "return [...doc.querySelectorAll('input[name=update-channel]')].map(r =>"
                         " [r.id, r.value, r.parentElement.textContent.trim()]);")
        self.assertEqual(radios, [["channel-stable", "stable", "Stable"], ["channel-beta", "beta", "Beta"]])
        greeting = self.js(STATIC + "return [doc.querySelector('#view-welcome p').textContent,"
                           " doc.getElementById('post-content').placeholder];")
        self.assertEqual(greeting[0], greeting[1])


class LoadState(PageCase):
    def test_only_the_welcome_screen_at_load(self):
        self.open_page(frame_routes() + [{"name": "get_node_info", "answers": [{"held": True}]}])
        shown = self.js("return [...document.querySelectorAll('main > section')].filter(s =>"
                        " getComputedStyle(s).display !== 'none').map(s => s.id);")
        self.assertEqual(shown, ["view-welcome"])
        self.assertEqual(self.js("return document.querySelectorAll('.tab.active').length;"), 0)
        for selector in ("#setup-overlay", "#popover-overlay", "#upgrade-banner", "#persona-filter-row", "#toast",
                         "#circles-body", "#discover-body", "#connect-body", "#file-input", "#persona-select",
                         "#circle-select", "#attachment-preview"):
            self.assertFalse(self.shown(selector), selector)
        self.assertEqual(self.classes("toast"), ["toast", "hidden"])
        self.assertEqual(self.classes("setup-overlay"), ["overlay", "hidden"])
        self.assertEqual(self.classes("popover-overlay"), ["overlay", "hidden"])

    def test_hidden_beats_every_display_rule(self):
        self.open_page()
        cases = self.js(
            "const out = [];"
            "for (const [id, extra] of [['setup-overlay', ''], ['toast', ''], ['view-feed', 'active'],"
            "                          ['popover-overlay', '']]) {"
            "  const e = document.getElementById(id); if (extra) e.classList.add(extra);"
            "  e.classList.add('hidden'); const hidden = getComputedStyle(e).display;"
            "  e.classList.remove('hidden'); const shown = getComputedStyle(e).display;"
            "  e.classList.add('hidden'); if (extra) e.classList.remove(extra);"
            "  out.push([id, hidden, shown]); }"
            "return out;")
        self.assertEqual(cases, [["setup-overlay", "none", "flex"], ["toast", "none", "block"],
                                 ["view-feed", "none", "block"], ["popover-overlay", "none", "flex"]])


class Styling(PageCase):
    def style(self, selector, prop):
        return self.js("return getComputedStyle(document.querySelector(arguments[0])).getPropertyValue(arguments[1]);",
                       selector, prop)

    def test_tokens_and_stacking(self):
        self.open_page()
        self.js("const l = document.createElement('div'); l.className = 'image-lightbox'; l.id = 'layer';"
                "document.body.appendChild(l);"
                "const b = document.createElement('div'); b.className = 'dup-banner'; b.id = 'banner';"
                "document.body.appendChild(b);"
                "for (const c of ['download-prompt-overlay', 'offline-lightbox']) {"
                "  const e = document.createElement('div'); e.className = c; e.id = c; document.body.appendChild(e); }")
        cases = [
            ("body", "background-color", "rgb(10, 10, 26)"),
            ("body", "color", "rgb(224, 224, 224)"),
            ("header h1", "color", "rgb(127, 219, 202)"),
            (".section-card", "background-color", "rgb(22, 33, 62)"),
            (".section-card", "border-radius", "8px"),
            ("#post-btn", "background-color", "rgb(15, 52, 96)"),
            ("#reset-data-btn", "color", "rgb(231, 76, 60)"),
            ("#toast", "z-index", "100"),
            ("#setup-overlay", "z-index", "200"),
            ("#setup-overlay", "background-color", "rgba(10, 10, 20, 0.92)"),
            ("header", "z-index", "800"),
            ("#banner", "z-index", "999"),
            ("#layer", "z-index", "999999"),
            ("#layer", "background-color", "rgba(0, 0, 0, 0.95)"),
            ("#layer", "position", "fixed"),
            ("#layer", "cursor", "zoom-out"),
            ("#download-prompt-overlay", "z-index", "999999"),
            ("#download-prompt-overlay", "position", "fixed"),
            ("#download-prompt-overlay", "background-color", "rgba(0, 0, 0, 0.7)"),
            ("#offline-lightbox", "z-index", "999999"),
            ("#offline-lightbox", "position", "fixed"),
            (".text-size-opt.active", "background-color", "rgb(59, 130, 246)"),
            (".welcome-number", "color", "rgb(91, 141, 239)"),
            ("#welcome-ready-bar", "transition-duration", "0.5s"),
            ("#net-dot", "width", "10px"),
            ("#net-dot", "height", "15px"),
        ]
        got = [(s, p, self.style(s, p)) for s, p, _ in cases]
        self.assertEqual(got, cases)

    def test_state_classes_and_animations(self):
        self.open_page()
        # Elements a script would build, each with its state class.
        self.js("const add = (tag, id, cls) => { const e = document.createElement(tag); e.id = id; e.className = cls;"
                "  document.querySelector('main').appendChild(e); return e; };"
                "add('span', 'warn', 'char-warn'); add('span', 'over', 'char-over'); add('div', 'pill', 'reacted');"
                "add('video', 'video', 'video-expanded'); add('img', 'missing', 'post-image-missing');"
                "add('div', 'peer', 'peer-card-highlight'); add('div', 'card', 'post-card');"
                "add('div', 'dots', 'loading-state').innerHTML = '<span></span><span></span><span></span>';"
                "document.getElementById('status-ticker').classList.add('faded');")
        self.finish_animations()
        cases = [
            ("#warn", "color", "rgb(226, 185, 61)"),
            ("#over", "color", "rgb(231, 76, 60)"),
            ("#pill", "background-color", "rgb(26, 58, 58)"),
            ("#pill", "border-color", "rgb(127, 219, 202)"),
            ("#video", "position", "fixed"),
            ("#video", "z-index", "99999"),
            ("#video", "object-fit", "contain"),
            ("#missing", "opacity", "0.4"),
            ("#missing", "min-width", "60px"),
            ("#missing", "min-height", "80px"),
            ("#peer", "animation-duration", "2s"),
            ("#status-ticker", "opacity", "0"),
            ("#status-ticker", "transition-duration", "0.3s"),
            ("#view-welcome", "animation-duration", "0.2s"),
            ("#view-welcome", "animation-timing-function", "ease-out"),
            ("#card", "animation-duration", "0.25s"),
            ("#toast", "animation-duration", "0.25s"),
            ("#dots span", "animation-duration", "1.2s"),
            ("#dots span:nth-child(2)", "animation-delay", "0.15s"),
            ("#dots span:nth-child(3)", "animation-delay", "0.3s"),
            ("#post-btn", "transition-duration", "0.15s, 0.15s, 0.15s, 0.15s"),
            ("#setup-name", "transition-duration", "0.15s, 0.15s"),
        ]
        got = [(s, p, self.style(s, p)) for s, p, _ in cases]
        self.assertEqual(got, cases)
        # The view fades in from 4px lower and transparent.
        frames = self.js("const v = document.getElementById('view-welcome'); v.classList.remove('active');"
                         "void v.offsetWidth; v.classList.add('active');"
                         "return v.getAnimations()[0].effect.getKeyframes().map(k => [k.opacity, k.transform]);")
        self.assertEqual(frames[0], ["0", "translateY(4px)"])

    def test_narrow_window_puts_the_tab_bar_at_the_bottom(self):
        self.open_page(size=(700, 700))
        inner = self.js("return [innerWidth, innerHeight];")
        self.assertLessEqual(inner[0], 768)
        bar = self.js("const r = document.getElementById('tabs').getBoundingClientRect();"
                      "return [r.bottom, getComputedStyle(document.getElementById('tabs')).position,"
                      " getComputedStyle(document.getElementById('tabs')).zIndex];")
        self.assertEqual(bar, [inner[1], "fixed", "900"])
        icon = self.js("const t = document.querySelector('.tab'); return getComputedStyle(t).flexDirection;")
        self.assertEqual(icon, "column")
        # A long screen's first and last items clear the header and the bar.
        self.click('.tab[data-tab="settings"]')
        self.tick(20)
        self.js("window.scrollTo(0, 0);")
        top = self.js("return [document.getElementById('header-row').getBoundingClientRect().bottom,"
                      " document.querySelector('#view-settings > .section-card:not(.hidden)').getBoundingClientRect()"
                      ".top];")
        self.assertLessEqual(top[0], top[1])
        self.js("window.scrollTo(0, document.documentElement.scrollHeight);")
        bottom = self.js("return [document.getElementById('tabs').getBoundingClientRect().top,"
                         " document.querySelector('#view-settings > .section-card:last-child').getBoundingClientRect()"
                         ".bottom];")
        self.assertLessEqual(bottom[1], bottom[0])
        self.assertGreater(self.js("return document.documentElement.scrollHeight;"), inner[1], "a long screen")

    def test_wide_window_keeps_the_tab_bar_under_the_title(self):
        self.open_page(size=(1000, 700))
        bar = self.js("const t = document.getElementById('tabs').getBoundingClientRect();"
                      "const h = document.getElementById('header-row').getBoundingClientRect();"
                      "return [t.top >= h.bottom - 1, t.bottom < innerHeight / 2];")
        self.assertEqual(bar, [True, True])


if __name__ == "__main__":
    harness.main()
