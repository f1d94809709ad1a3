#!/usr/bin/python3
"""Outside text on the post screens: every name, content, persona, emoji,
comment, file type, circle and error text of the table shows as itself and
never runs, in the cards, threads, download prompt, circle options, persona
picker, personas list and filter pills; axe on the Feed with an open thread
and picker, and on My Posts with attachments in cards and composer."""
import harness
import records
from harness import HOSTILE, PageCase
from posts import ME, enter, list_routes, page, pid, post, route, texts, toasts, wait_js, watch_toasts

N = len(HOSTILE)


def node(i):
    return "%02x" % (0x40 + i) * 32


class Hostile(PageCase):
    def test_cards_threads_and_prompt(self):
        posts = [post(i, author=node(i), authorName=t, content=t, decryptedContent=t if i % 2 else None,
                      asPersona=t, isMe=i % 3 == 0, visibility="encrypted-for-me" if i % 2 else "public",
                      attachments=[records.attachment(cid=("%02x" % i) * 32, mimeType="application/" + t, sizeBytes=9)],
                      reactionCounts=[records.reaction_count(emoji=t, count=2)])
                 for i, t in enumerate(HOSTILE)]
        comments = [records.comment(author=node(i), authorName=t, postId=pid(0), content=t, timestampMs=i)
                    for i, t in enumerate(HOSTILE)]
        self.open_page(list_routes(page(posts), None, route("get_comment_thread", comments),
                                   route("get_reaction_counts", [records.reaction_count(emoji=t) for t in HOSTILE]),
                                   route("get_comments", []),
                                   {"name": "react_to_post", "answers": [{"error": t} for t in HOSTILE]}))
        enter(self, "feed")
        self.settle()
        self.assertEqual(texts(self, "#feed-list .post-content"), HOSTILE)
        labels = [t + " (you) as " + t if i % 3 == 0 else t for i, t in enumerate(HOSTILE)]
        self.assertEqual(texts(self, "#feed-list .post-author-label"), labels)
        self.assertEqual(texts(self, "#feed-list .reaction-pill"), [t + " 2" for t in HOSTILE])
        self.assertEqual(self.js("return [...document.querySelectorAll('#feed-list .file-download')].map(b => b.dataset.ext);"),
                         [t[t.rfind("/") + 1:] or "file" for t in ("application/" + t for t in HOSTILE)])
        # The thread of the first post, and the picker open beside it.
        self.click('.post[data-post-id="%s"] .comment-toggle-btn' % pid(0))
        self.settle()
        self.assertEqual(texts(self, "#comments-%s .comment-text" % pid(0)), HOSTILE)
        self.assertEqual(texts(self, "#comments-%s .comment-author" % pid(0)), HOSTILE)
        self.click('.post[data-post-id="%s"] .react-btn' % pid(0))
        self.axe("#view-feed")
        # Errors of the reactions, one after another.
        watch_toasts(self)
        for i in range(N):
            self.js("document.querySelector(arguments[0]).click();", '.post[data-post-id="%s"] .reaction-pill' % pid(i))
            self.settle()
        self.assertEqual(toasts(self), ["Error: " + t for t in HOSTILE])
        # The download prompt names the author as the card shows it.
        for i in (1, 2):
            self.js("document.querySelector(arguments[0]).click();", '.post[data-post-id="%s"] .file-download' % pid(i))
            self.assertEqual(self.js("return document.querySelector('.download-prompt-from b').textContent;"), HOSTILE[i])
            self.click(".download-prompt-cancel")
        self.assertEqual(self.js("return document.querySelectorAll('#feed-list b, #feed-list script, #feed-list img[src=x]').length;"), 0)

    def test_lists_errors_circles_and_personas(self):
        personas = [records.posting_identity(nodeId=node(i), displayName=t, isDefault=i == 0) for i, t in enumerate(HOSTILE)]
        circles = [records.circle(name=t, members=[ME]) for t in HOSTILE]
        self.open_page(list_routes(None, None, route("list_posting_identities", personas), route("list_circles", circles),
                                   {"name": "get_all_posts_page", "answers": [{"error": t} for t in HOSTILE]}))
        self.settle()
        self.assertEqual(texts(self, "#persona-select option"), [HOSTILE[0] + " (default)"] + HOSTILE[1:])
        self.assertEqual(texts(self, "#persona-filter-row .persona-pill"), ["All"] + HOSTILE)
        for t in HOSTILE:
            enter(self, "myposts")
            self.settle()
            self.assertEqual(self.text("my-posts-list"), "Error: " + t)
            enter(self, "feed")
        enter(self, "myposts")
        self.js("const s = document.getElementById('visibility-select'); s.value = 'circle';"
                "s.dispatchEvent(new Event('change'));")
        self.settle()
        self.assertEqual(texts(self, "#circle-select option"), [t + " (1)" for t in HOSTILE])
        self.assertEqual(self.js("return [...document.querySelectorAll('#circle-select option')].map(o => o.value);"),
                         HOSTILE)
        enter(self, "settings")
        self.settle()
        self.assertEqual(texts(self, "#personas-list .persona-name"), HOSTILE)

    def test_my_posts_with_attachments(self):
        attachments = [records.attachment(cid="e1" * 32, mimeType="image/png"),
                       records.attachment(cid="d1" * 32, mimeType="video/mp4"),
                       records.attachment(cid="a1" * 32, mimeType="audio/mpeg"),
                       records.attachment(cid="f1" * 32, mimeType="application/pdf", sizeBytes=1536)]
        mine = [post(1, author=ME, isMe=True, attachments=attachments, asPersona="Work",
                     reactionCounts=[records.reaction_count()], commentCount=1)]
        self.open_page(list_routes(None, page(mine)))
        enter(self, "myposts")
        self.settle()
        self.js("const input = document.getElementById('file-input'); const dt = new DataTransfer();"
                "dt.items.add(new File([new Uint8Array(8)], 'notes.txt', {type: 'text/plain'}));"
                "input.files = dt.files; input.dispatchEvent(new Event('change'));")
        wait_js(self, "return document.querySelectorAll('#attachment-preview .attachment-item').length === 1;")
        self.axe("#view-myposts")


if __name__ == "__main__":
    harness.main()
