// Which posts the Feed and My Posts show, and the fingerprint of a shown page
// by which a refresh decides whether to draw the list again.

const hasRecipients = (post) => (post.recipients || []).length > 0;

// The Feed: no direct messages; no legacy post of unknown kind that is
// encrypted for us or is our own and addressed to someone.
export function filterFeedPosts(posts) {
  return (posts || []).filter((p) => {
    if (p.intentKind === 'direct') return false;
    if (p.intentKind === 'unknown' && (p.visibility === 'encrypted-for-me' || (p.isMe && hasRecipients(p)))) {
      return false;
    }
    return true;
  });
}

// My Posts: our own posts, without direct messages and without addressed
// legacy posts of unknown kind.
export function filterMyPosts(posts) {
  return (posts || []).filter((p) => p.isMe && p.intentKind !== 'direct'
    && !(p.intentKind === 'unknown' && hasRecipients(p)));
}

// "id:👍2,❤️1:3|id:...": each post's reactions and comment count.
export function pageFingerprint(posts) {
  return posts.map((p) => String(p.id) + ':'
    + (p.reactionCounts || []).map((rc) => String(rc.emoji) + rc.count).join(',') + ':'
    + (Number(p.commentCount) || 0)).join('|');
}

export function reactionTotal(post) {
  return (post.reactionCounts || []).reduce((sum, rc) => sum + (Number(rc.count) || 0), 0);
}
