// Entry of the page: starts the workspace once the document is parsed.
import { startApp } from './app.js';

performance.mark?.('vantor-script-start');

function start() {
  startApp().catch((error) => console.error('Errore avvio:', error));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
