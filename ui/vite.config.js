import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The build makes the page's font subsets outside the source tree and names
// their folder here; a plain `vite build` looks in the default build folder.
const FONT_DIR = process.env.VANTOR_FONT_DIR || fileURLToPath(new URL('../build/ui-fonts', import.meta.url));

// The shell replaces this marker in the served page by a fresh nonce on
// every load, and lists the same number in the page's script-src.
const SCRIPT_NONCE = '__VANTOR_SCRIPT_NONCE__';

function scriptNonces() {
  return {
    name: 'vantor-script-nonces',
    enforce: 'post',
    transformIndexHtml(html) {
      return html.replace(/<script(?![^>]*\snonce=)/g, `<script nonce="${SCRIPT_NONCE}"`);
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [scriptNonces()],
  resolve: {
    alias: [{ find: '@vantor-fonts', replacement: FONT_DIR }],
  },
  build: {
    // Fonts stay files of the app origin, never data addresses inside the stylesheet.
    assetsInlineLimit: (file) => (/\.woff2?$/.test(file) ? false : undefined),
    outDir: 'dist',
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/marked/')) return 'marked';
          if (id.includes('node_modules/dompurify/')) return 'dompurify';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    // Safety limits only: a slow or busy machine may take seconds to
    // transform the page's modules or to start a model server, and the
    // tables of hundreds of examples take half a minute on a quiet one; no
    // test measures its speed by them.
    testTimeout: 300000,
    hookTimeout: 60000,
  },
});
