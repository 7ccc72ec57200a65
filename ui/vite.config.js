import { defineConfig } from 'vite';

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
  build: {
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
  },
});
