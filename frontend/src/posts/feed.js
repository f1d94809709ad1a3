// The Feed screen: the posts of get_feed_page, the new-post ticker and the
// persona filter after each batch.
import { applyFeedPersonaFilter } from '../composer/personas.js';
import { showTicker } from '../runtime/notices.js';
import { setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { filterFeedPosts } from './filters.js';
import { createPostList } from './lists.js';

// The first post of another author that the previous first page did not hold.
function tickNewPost(posts, previous, previousIds) {
  if (!state._notifReady || !previous) return;
  const fresh = posts.find((p) => !p.isMe && !previousIds.has(String(p.id)));
  if (fresh) showTicker('New post from ' + (fresh.authorName || String(fresh.author ?? '').slice(0, 8)));
}

const feed = createPostList({
  listId: 'feed-list',
  command: 'get_feed_page',
  filter: filterFeedPosts,
  fingerprintKey: '_feedFingerprint',
  sentinelId: 'feed-scroll-sentinel',
  emptyMessage: 'Your feed is empty',
  emptyHint: 'Follow peers on the People tab to see their posts here.',
  onFirstPage: tickNewPost,
  afterBatch: applyFeedPersonaFilter,
  onAppendError: (e) => console.error('Feed page failed: ' + e),
});

export const loadFeed = (force) => feed.load(force);
export const appendFeedPage = () => feed.append();

setHook('reloadFeed', loadFeed);
