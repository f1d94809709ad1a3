// The page's script: imports every module (a screen registers its loads with
// the runtime when it is evaluated), attaches the page-wide handlers, and
// runs init last, once every element of index.html exists.
import { attachLayerHandlers } from './runtime/layers.js';
import { attachPopoverHandlers } from './runtime/popover.js';
import { attachStartupHandlers, init } from './runtime/startup.js';
import { attachTabHandlers } from './runtime/tabs.js';
import { callHook } from './runtime/registry.js';

// Screens (each import registers the screen with the runtime).

attachTabHandlers();
attachPopoverHandlers();
attachLayerHandlers();
attachStartupHandlers();
document.getElementById('net-indicator').addEventListener('click', () => callHook('openDiagnostics'));

init();
