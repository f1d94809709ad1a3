// The My Posts screen: our own posts of get_all_posts_page under the
// composer; the engagement of the posts drawn is marked seen while the screen
// is shown.
import { invoke } from '../runtime/invoke.js';
import { setHook } from '../runtime/registry.js';
import { state } from '../runtime/state.js';
import { filterMyPosts, reactionTotal } from './filters.js';
import { createPostList } from './lists.js';

function markSeen(posts) {
  if (state.currentTab !== 'myposts') return;
  for (const p of posts) {
    const reactCount = reactionTotal(p);
    const commentCount = Number(p.commentCount) || 0;
    if (reactCount === 0 && commentCount === 0) continue;
    invoke('mark_post_seen', { postId: String(p.id), reactCount, commentCount }).catch(() => {});
  }
}

const myPosts = createPostList({
  listId: 'my-posts-list',
  command: 'get_all_posts_page',
  filter: filterMyPosts,
  fingerprintKey: '_myPostsFingerprint',
  sentinelId: 'myposts-scroll-sentinel',
  emptyMessage: 'No posts yet',
  emptyHint: 'Write your first post above!',
  afterRender: markSeen,
});

export const loadMyPosts = (force) => myPosts.load(force);
export const appendMyPostsPage = () => myPosts.append();

setHook('reloadMyPosts', loadMyPosts);
