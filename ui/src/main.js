import { invoke } from './shell/core.js';

const out = document.getElementById('diagnostics');
invoke('get_system_diagnostics', {})
  .then((answer) => { out.textContent = JSON.stringify(answer, null, 2); })
  .catch((error) => { out.textContent = String(error); });
