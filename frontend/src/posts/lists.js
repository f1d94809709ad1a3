// A paged list of post cards, as the Feed and My Posts draw theirs: the first
// page drawn again only when its fingerprint changed, the next page fetched
// ahead and appended when the sentinel in the middle of the last page comes
// near, and the cards' media loaded when a card comes near the visible area.
// Each screen makes one list with its command, filter and texts.
import { escapeHtml, renderEmptyState } from '../runtime/format.js';
import { invoke } from '../runtime/invoke.js';
import { state } from '../runtime/state.js';
import { renderPost } from './card.js';
import { pageFingerprint } from './filters.js';
import { loadPostMedia } from './media.js';

export const PAGE_SIZE = 20;
const SCROLL_MARGIN = '200px';
const MEDIA_MARGIN = '400px';

// The card after which a batch of n cards carries the sentinel.
export function sentinelIndex(n) {
  return Math.min(Math.floor(n / 2), n - 1);
}

function mediaPlaying(list) {
  return [...list.querySelectorAll('audio, video')].some((m) => !m.paused && !m.ended);
}

function revokeObjectUrls(list) {
  for (const el of list.querySelectorAll('img, video, audio')) {
    const src = el.getAttribute('src') || '';
    if (src.startsWith('blob:')) URL.revokeObjectURL(src);
  }
}

// cfg: listId, command, filter(posts), fingerprintKey (a key of state),
// sentinelId, emptyMessage, emptyHint; optional onFirstPage(posts, previous
// fingerprint, ids of the previous fingerprint), afterRender(posts),
// afterBatch(cards), onAppendError(error).
export function createPostList(cfg) {
  const s = {
    cursor: null, // { beforeMs, beforeId? } of the last page, or null
    hasMore: true,
    prefetch: null,
    loading: false,
    ids: new Set(),
    fingerprintIds: new Set(),
    scrollObserver: null,
    mediaObserver: null,
  };

  const listEl = () => document.getElementById(cfg.listId);

  function pageArgs() {
    return s.cursor ? { limit: PAGE_SIZE, ...s.cursor } : { limit: PAGE_SIZE };
  }

  function takeCursor(page) {
    const ms = Number(page && page.oldestMs) || 0;
    if (!ms) {
      s.cursor = null;
      return;
    }
    s.cursor = { beforeMs: ms };
    if (page.oldestId) s.cursor.beforeId = String(page.oldestId);
  }

  function startPrefetch() {
    s.prefetch = null;
    if (!s.hasMore || !s.cursor) return;
    s.prefetch = invoke(cfg.command, pageArgs()).catch(() => null);
  }

  function watchSentinel() {
    if (s.scrollObserver) s.scrollObserver.disconnect();
    s.scrollObserver = null;
    const sentinel = document.getElementById(cfg.sentinelId);
    if (!sentinel) return;
    s.scrollObserver = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) append();
    }, { rootMargin: SCROLL_MARGIN });
    s.scrollObserver.observe(sentinel);
  }

  function renewMediaWatcher(list) {
    if (s.mediaObserver) s.mediaObserver.disconnect();
    s.mediaObserver = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const card = entry.target;
        s.mediaObserver.unobserve(card);
        if (card.dataset.mediaLoaded === '1') continue;
        card.dataset.mediaLoaded = '1';
        loadPostMedia(card);
      }
    }, { rootMargin: MEDIA_MARGIN });
    watchCards(list.querySelectorAll('.post'));
  }

  function watchCards(cards) {
    if (!s.mediaObserver) return;
    for (const card of cards) s.mediaObserver.observe(card);
  }

  // The cards of one batch as markup, with the sentinel when more follow.
  function batchMarkup(posts) {
    const at = s.hasMore ? sentinelIndex(posts.length) : -1;
    return posts.map((p, i) => renderPost(p, i)
      + (i === at ? '<div id="' + cfg.sentinelId + '" class="scroll-sentinel"></div>' : '')).join('');
  }

  async function load(force) {
    if (s.loading) return;
    s.loading = true;
    const list = listEl();
    try {
      let page;
      try {
        page = await invoke(cfg.command, { limit: PAGE_SIZE });
      } catch (e) {
        list.innerHTML = '<div class="status-err">Error: ' + escapeHtml(e) + '</div>';
        return;
      }
      const posts = cfg.filter((page && page.posts) || []);
      const fingerprint = pageFingerprint(posts);
      if (!force && fingerprint === state[cfg.fingerprintKey]) return;
      const previous = state[cfg.fingerprintKey];
      const previousIds = s.fingerprintIds;
      state[cfg.fingerprintKey] = fingerprint;
      s.fingerprintIds = new Set(posts.map((p) => String(p.id)));
      if (cfg.onFirstPage) cfg.onFirstPage(posts, previous, previousIds);
      if (mediaPlaying(list)) return;
      revokeObjectUrls(list);
      takeCursor(page);
      s.hasMore = !!(page && page.hasMore);
      s.ids = new Set(posts.map((p) => String(p.id)));
      s.prefetch = null;
      if (posts.length === 0) {
        if (s.scrollObserver) s.scrollObserver.disconnect();
        s.scrollObserver = null;
        list.innerHTML = renderEmptyState(cfg.emptyMessage, cfg.emptyHint);
      } else {
        list.innerHTML = batchMarkup(posts);
        watchSentinel();
        renewMediaWatcher(list);
        if (cfg.afterBatch) cfg.afterBatch();
      }
      if (cfg.afterRender) cfg.afterRender(posts);
      startPrefetch();
    } finally {
      s.loading = false;
    }
  }

  async function append() {
    if (s.loading || !s.hasMore) return;
    s.loading = true;
    try {
      let page = null;
      if (s.prefetch) {
        page = await s.prefetch;
        s.prefetch = null;
      }
      if (!page) page = await invoke(cfg.command, pageArgs());
      const list = listEl();
      const posts = cfg.filter((page && page.posts) || []).filter((p) => !s.ids.has(String(p.id)));
      if (posts.length === 0) {
        s.hasMore = false;
        const old = document.getElementById(cfg.sentinelId);
        if (old) old.remove();
        if (s.scrollObserver) s.scrollObserver.disconnect();
        s.scrollObserver = null;
        return;
      }
      takeCursor(page);
      s.hasMore = !!page.hasMore;
      for (const p of posts) s.ids.add(String(p.id));
      const old = document.getElementById(cfg.sentinelId);
      if (old) old.remove();
      const box = document.createElement('template');
      box.innerHTML = batchMarkup(posts);
      const cards = [...box.content.querySelectorAll('.post')];
      list.append(box.content);
      if (cfg.afterBatch) cfg.afterBatch();
      watchSentinel();
      watchCards(cards);
      startPrefetch();
    } catch (e) {
      if (cfg.onAppendError) cfg.onAppendError(e);
    } finally {
      s.loading = false;
    }
  }

  return { load, append, state: s };
}
