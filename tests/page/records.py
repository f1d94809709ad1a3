"""Builders of the application's 30 result records, for the page suites'
routes. Each builder gives a dict with every key of its record in the
application's order, defaults of the right JSON type, and takes overrides by
key (an unknown key is an error, so a test cannot route a misspelt field).
The record contract test compares each builder's keys, order and types with
a sample the application's own writers wrote.

Types: "text", "int", "flag", "list:text", "list:<Record>", "<Record>", and a
trailing "?" for a value that may be null.
"""
import copy

NODE_A = "ab12cd34ef56" + "7" * 52
NODE_B = "cd34ef56ab12" + "8" * 52
POST_A = "9f" * 32
BLOB_A = "b1" * 32

BUILDERS = {}


class Record:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields  # [(key, type, default)]
        self.keys = [key for key, _, _ in fields]
        BUILDERS[name] = self

    def __call__(self, **overrides):
        unknown = set(overrides) - set(self.keys)
        if unknown:
            raise KeyError("%s has no key %s" % (self.name, ", ".join(sorted(unknown))))
        out = {}
        for key, _, default in self.fields:
            out[key] = overrides[key] if key in overrides else copy.deepcopy(default)
        return out

    def types(self):
        return [(key, kind) for key, kind, _ in self.fields]


def type_fits(kind, value):
    """Whether `value` is of the builders' type `kind`."""
    if kind.endswith("?"):
        return value is None or type_fits(kind[:-1], value)
    if kind == "text":
        return isinstance(value, str)
    if kind == "int":
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0
    if kind == "flag":
        return isinstance(value, bool)
    if kind.startswith("list:"):
        return isinstance(value, list) and all(type_fits(kind[5:], v) for v in value)
    if kind in BUILDERS:
        record = BUILDERS[kind]
        return isinstance(value, dict) and list(value) == record.keys and all(
            type_fits(k, value[key]) for key, k in record.types())
    raise ValueError("unknown type " + kind)


attachment = Record("AttachmentDto", [
    ("cid", "text", BLOB_A), ("mimeType", "text", "image/png"), ("sizeBytes", "int", 0)])
reaction_count = Record("ReactionCountDto", [
    ("emoji", "text", "👍"), ("count", "int", 1), ("reactedByMe", "flag", False)])
post = Record("PostDto", [
    ("id", "text", POST_A), ("author", "text", NODE_A), ("authorName", "text?", None),
    ("content", "text", ""), ("timestampMs", "int", 0), ("isMe", "flag", False),
    ("visibility", "text", "public"), ("intentKind", "text", "public"), ("decryptedContent", "text?", None),
    ("attachments", "list:AttachmentDto", []), ("recipients", "list:text", []),
    ("reactionCounts", "list:ReactionCountDto", []), ("commentCount", "int", 0), ("asPersona", "text?", None)])
feed_page = Record("FeedPageDto", [
    ("posts", "list:PostDto", []), ("hasMore", "flag", False), ("oldestMs", "int?", None),
    ("oldestId", "text?", None)])
reaction = Record("ReactionDto", [
    ("reactor", "text", NODE_A), ("emoji", "text", "👍"), ("postId", "text", POST_A), ("timestampMs", "int", 0),
    ("encryptedPayload", "text?", None)])
comment = Record("CommentDto", [
    ("author", "text", NODE_A), ("authorName", "text?", None), ("postId", "text", POST_A),
    ("content", "text", ""), ("timestampMs", "int", 0)])
comment_policy = Record("CommentPolicyDto", [
    ("allowComments", "text", "public"), ("allowReacts", "text", "both"), ("moderation", "text", "authorblocklist"),
    ("blocklist", "list:text", [])])
receipt_slot = Record("ReceiptSlotDto", [
    ("slotIndex", "int", 0), ("nodeId", "text?", None), ("state", "text", "seen"), ("timestampMs", "int", 0),
    ("emoji", "text?", None)])
comment_slot = Record("CommentSlotDto", [
    ("slotIndex", "int", 0), ("author", "text", NODE_A), ("authorName", "text?", None), ("timestampMs", "int", 0),
    ("content", "text", "")])
peer = Record("PeerDto", [
    ("nodeId", "text", NODE_B), ("displayName", "text?", None), ("addresses", "list:text", []),
    ("introducedBy", "text?", None), ("isAnchor", "flag", False), ("lastSeen", "int", 0), ("reach", "text", ""),
    ("isOnline", "flag", False), ("lastActivityMs", "int", 0)])
suggested_peer = Record("SuggestedPeerDto", [
    ("nodeId", "text", NODE_B), ("displayName", "text?", None), ("addresses", "list:text", []),
    ("introducedByName", "text?", None), ("isAnchor", "flag", False)])
circle = Record("CircleDto", [("name", "text", "friends"), ("members", "list:text", []), ("createdAt", "int", 0)])
connection = Record("ConnectionDto", [
    ("nodeId", "text", NODE_B), ("displayName", "text?", None), ("slotKind", "text", "Preferred"),
    ("connectedAt", "int", 0)])
known_anchor = Record("KnownAnchorDto", [
    ("nodeId", "text", NODE_B), ("displayName", "text?", None), ("addresses", "list:text", [])])
worm_result = Record("WormResultDto", [
    ("nodeId", "text", NODE_B), ("addresses", "list:text", []), ("reporter", "text", NODE_A),
    ("freshnessMs", "int", 0), ("foundVia", "text?", None)])
social_route = Record("SocialRouteDto", [
    ("nodeId", "text", NODE_B), ("displayName", "text?", None), ("addresses", "list:text", []),
    ("peerCount", "int", 0), ("relation", "text", "follow"), ("status", "text", "online"),
    ("lastConnectedMs", "int", 0), ("lastSeenMs", "int", 0), ("reachMethod", "text", "direct")])
address_info = Record("AddressInfoDto", [
    ("addr", "text", "192.0.2.1:4433"), ("family", "text", "IPv4"), ("status", "text", "Public")])
our_info = Record("OurInfoDto", [
    ("nodeId", "text", NODE_A), ("addresses", "list:AddressInfoDto", []), ("natType", "text", "unknown"),
    ("deviceRole", "text", "Intermittent"), ("upnp", "flag", False), ("httpCapable", "flag", False),
    ("httpAddr", "text?", None)])
node_info = Record("NodeInfoDto", [
    ("nodeId", "text", NODE_A), ("connectString", "text", NODE_A + "@192.0.2.1:4433"),
    ("displayName", "text?", None), ("hasProfile", "flag", True), ("duplicateDetected", "flag", False),
    ("anchors", "list:text", [])])
profile = Record("ProfileDto", [
    ("nodeId", "text", NODE_A), ("displayName", "text", ""), ("bio", "text", ""), ("anchors", "list:text", [])])
identity_info = Record("IdentityInfoDto", [
    ("nodeId", "text", NODE_A), ("displayName", "text", "My Identity"), ("createdAt", "int", 0),
    ("lastUsedAt", "int", 0), ("isActive", "flag", True)])
posting_identity = Record("PostingIdentityDto", [
    ("nodeId", "text", NODE_A), ("displayName", "text", ""), ("createdAt", "int", 0), ("isDefault", "flag", True)])
activity_event = Record("ActivityEventDto", [
    ("timestampMs", "int", 0), ("level", "text", "info"), ("category", "text", "growth"), ("message", "text", ""),
    ("peerId", "text?", None)])
activity_log = Record("ActivityLogDto", [
    ("events", "list:ActivityEventDto", []), ("rebalanceLastMs", "int", 0), ("rebalanceIntervalSecs", "int", 600),
    ("anchorRegisterLastMs", "int", 0), ("anchorRegisterIntervalSecs", "int", 600)])
release_announcement = Record("ReleaseAnnouncementDto", [
    ("channel", "text", "stable"), ("version", "text", "0.7.0"), ("title", "text", ""), ("body", "text", ""),
    ("downloadUrl", "text", "https://example.invalid/download"), ("timestampMs", "int", 0),
    ("isNewerThanCurrent", "flag", True)])
redundancy_info = Record("RedundancyInfoDto", [
    ("total", "int", 0), ("zeroReplicas", "int", 0), ("oneReplica", "int", 0), ("twoPlusReplicas", "int", 0)])
stats = Record("StatsDto", [("postCount", "int", 0), ("peerCount", "int", 0), ("followCount", "int", 0)])
badge_counts = Record("BadgeCountsDto", [
    ("newFeed", "int", 0), ("newEngagement", "int", 0), ("unreadMessages", "int", 0), ("newReacts", "int", 0),
    ("newComments", "int", 0)])
network_summary = Record("NetworkSummaryDto", [
    ("preferredCount", "int", 0), ("localCount", "int", 0), ("wideCount", "int", 0), ("totalConnections", "int", 0),
    ("n2Distinct", "int", 0), ("n3Distinct", "int", 0), ("hasPublicV6", "flag", False),
    ("hasPublicV4", "flag", False), ("hasUpnp", "flag", False)])
cache_stats = Record("CacheStatsDto", [
    ("usedBytes", "int", 0), ("maxBytes", "int", 1073741824), ("blobCount", "int", 0)])

assert len(BUILDERS) == 30, sorted(BUILDERS)
