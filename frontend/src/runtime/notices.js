// The two notices: the toast at the bottom and the status ticker in the header.

const TOAST_MS = 3000;
const TICKER_GAP_MS = 1000;
const TICKER_FADE_MS = 3000;

let toastTimer = null;

// Shows `msg` for three seconds. A later toast restarts the three seconds, so
// that it is not hidden early by the timer of the one it replaced.
export function toast(msg) {
  const el = document.getElementById('toast');
  el.textContent = msg;
  el.classList.remove('hidden');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add('hidden');
  }, TOAST_MS);
}

let lastTickerMs = null;
let tickerTimer = null;

// One-line status; a message less than a second after the last shown one is
// dropped. The ticker fades three seconds after the last shown message.
export function showTicker(msg) {
  const now = Date.now();
  if (lastTickerMs !== null && now - lastTickerMs < TICKER_GAP_MS) return;
  lastTickerMs = now;
  const el = document.getElementById('status-ticker');
  el.textContent = msg;
  el.classList.remove('faded');
  if (tickerTimer) clearTimeout(tickerTimer);
  tickerTimer = setTimeout(() => {
    tickerTimer = null;
    el.classList.add('faded');
  }, TICKER_FADE_MS);
}
