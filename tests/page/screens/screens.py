"""What the screens' suites share: node ids, direct-message posts, entering a
screen, and reading the toast and the badges."""
import records

ME = records.NODE_A
BOB = records.NODE_B
CARL = "c0" * 32
DORA = "d0" * 32
HOUR = 3600 * 1000
DAY = 24 * HOUR


def dm(post_id, author=BOB, mine=False, ts=0, text="hi", intent="direct", visibility="encrypted-for-me",
       recipients=None, author_name=None, decrypted=True):
    """A direct message as get_all_posts gives it."""
    return records.post(
        id=post_id, author=ME if mine else author, authorName=author_name, content="" if decrypted else text,
        timestampMs=ts, isMe=mine, visibility=visibility, intentKind=intent,
        decryptedContent=text if decrypted else None,
        recipients=recipients if recipients is not None else ([author] if mine else []))


def route(name, value, when=None):
    """A route answering `value` every time (only for arguments matching `when`)."""
    r = {"name": name, "answers": [{"value": value}]}
    if when:
        r["when"] = when
    return r


def pid(n):
    return "%02x" % n * 32


def enter(case, tab):
    case.click('.tab[data-tab="%s"]' % tab)
    case.tick(20)


def badge(case, tab):
    return case.js("const b = document.querySelector('.tab[data-tab=\"' + arguments[0] + '\"] .tab-badge');"
                   "return b ? b.textContent : null;", tab)


def toast(case):
    return case.text("toast")


def args_of(case, name):
    return [c["args"] for c in case.calls(name)]
