// Placeholder page script: shows that the command bridge is present.
'use strict';
(() => {
  const status = document.getElementById('status');
  const bridge = window.nimbrel;
  status.textContent = bridge && typeof bridge.invoke === 'function' ? 'Bridge ready.' : 'Bridge missing.';
})();
