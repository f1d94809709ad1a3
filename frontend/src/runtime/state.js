// Page-wide state, one object that every module reads and writes. Nothing
// here is stored by the page.
export const state = {
  currentTab: 'welcome',
  myNodeId: '',
  connectString: '',
  // When init ran; refreshes in the first 30 s after it are forced.
  startedAtMs: 0,
  _lastFeedViewMs: 0,
  _notifReady: false,
  _feedFingerprint: '',
  _myPostsFingerprint: '',
  _messagesFingerprint: '',
  _lastMsgTimestamp: 0,
  diagnosticsInterval: null,
  activityInterval: null,
  _activeNotificationIds: new Set(),
};

// Stops the diagnostics' two timers (tab switch, popover close).
export function stopDiagnosticsTimers() {
  if (state.diagnosticsInterval) clearInterval(state.diagnosticsInterval);
  if (state.activityInterval) clearInterval(state.activityInterval);
  state.diagnosticsInterval = null;
  state.activityInterval = null;
}
