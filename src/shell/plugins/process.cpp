#include "shell/plugins/process.hpp"

namespace shell::plugins {

std::string ProcessPlugin::page_script() const {
    // A link with target "_blank" to a web, mail or phone address is handed
    // to the open command instead of the window; the capability grants no
    // command of this plugin, so the call is refused and nothing opens.
    return R"JS((() => {
  let calls = 0;
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    event.preventDefault();
    const header = JSON.stringify({ id: 'shell-open-' + (++calls), cmd: 'plugin:shell|open', bytes: false });
    window.dispatchEvent(new CustomEvent('vantor:call', { detail: header + '\n' + JSON.stringify({ path: href }) }));
  }, true);
})();)JS";
}

}  // namespace shell::plugins
