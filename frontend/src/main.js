// The page's script: imports every module (a screen registers its loads with
// the runtime when it is evaluated), attaches the page-wide handlers, and
// runs init last, once every element of index.html exists. The text size
// comes first: it is applied before anything else of the page runs.
import './settings/textsize.js';
import { attachLayerHandlers } from './runtime/layers.js';
import { attachPopoverHandlers } from './runtime/popover.js';
import { attachStartupHandlers, init } from './runtime/startup.js';
import { attachTabHandlers } from './runtime/tabs.js';
import { callHook } from './runtime/registry.js';

// Screens (each import registers the screen with the runtime).
import './posts/feed.js';
import './posts/myposts.js';
import './posts/actions.js';
import './engagement/handlers.js';
import './composer/composer.js';
import './composer/personas.js';
import './composer/personadialog.js';
import './messages/screen.js';
import './messages/compose.js';
import './people/follows.js';
import './people/discover.js';
import './people/connect.js';
import './people/circles.js';
import './settings/screen.js';
import './settings/updates.js';
import './settings/identities.js';
import './settings/notifications.js';
import './settings/cache.js';
import './settings/reset.js';
import './settings/profiles.js';
import './diagnostics/popover.js';
import './diagnostics/redundancy.js';
import './wizards/export.js';
import './wizards/import.js';

attachTabHandlers();
attachPopoverHandlers();
attachLayerHandlers();
attachStartupHandlers();
document.getElementById('net-indicator').addEventListener('click', () => callHook('openDiagnostics'));

init();
