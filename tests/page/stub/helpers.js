// The page's helpers, exposed to the tests that call them directly in the
// page (run there with execute_script, under the page's fake clock). This is
// a second copy of their modules: state they keep (the ticker's last time,
// the set of shown notifications, the popover's kept onClose) is this copy's
// own.
import { escapeHtml, formatTimeAgo, hashCode, peerLabel, relativeTime } from '../../../frontend/src/runtime/format.js';
import { generateIdenticon } from '../../../frontend/src/pictures/identicon.js';
import { generateQRCodeSVG, qrMatrix } from '../../../frontend/src/pictures/qrcode.js';
import { clearNotifications, maybeNotify } from '../../../frontend/src/runtime/notifications.js';
import { showTicker, toast } from '../../../frontend/src/runtime/notices.js';
import { closePopover, openPopover } from '../../../frontend/src/runtime/popover.js';

window.__pageHelpers = {
  escapeHtml, formatTimeAgo, hashCode, peerLabel, relativeTime, generateIdenticon, generateQRCodeSVG, qrMatrix,
  clearNotifications, maybeNotify, showTicker, toast, openPopover, closePopover,
};
