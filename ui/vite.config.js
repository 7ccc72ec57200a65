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

// The page's faces are made by a classic script that runs before the body is
// parsed (src/page_fonts.js says why). The build makes it a file of its own
// and names it in the head, before the page's module and stylesheet; a
// classic script cannot import, so anything that would make it import fails
// the build.
const PAGE_FONTS_SCRIPT = fileURLToPath(new URL('./src/page_fonts_script.js', import.meta.url));
const PAGE_FONTS_CHUNK = 'page-fonts';

function pageFontsScript() {
  return {
    name: 'vantor-page-fonts-script',
    apply: 'build',
    buildStart() {
      this.emitFile({ type: 'chunk', id: PAGE_FONTS_SCRIPT, name: PAGE_FONTS_CHUNK });
    },
    renderChunk(code, chunk) {
      if (chunk.name !== PAGE_FONTS_CHUNK || !chunk.isEntry) return null;
      if (chunk.imports.length || chunk.dynamicImports.length || chunk.exports.length)
        this.error(`${chunk.fileName} must stand alone: it is loaded as a classic script`);
      // Its top-level names stay out of the page's global scope.
      return { code: `(() => {\n${code}})();\n`, map: null };
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.name === PAGE_FONTS_CHUNK);
        if (!chunk) throw new Error('the page fonts script was not built');
        const at = html.indexOf('<script');
        const tag = `<script nonce="${SCRIPT_NONCE}" src="/${chunk.fileName}"></script>\n    `;
        return at < 0 ? html.replace('</head>', `${tag}</head>`) : html.slice(0, at) + tag + html.slice(at);
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [scriptNonces(), pageFontsScript()],
  resolve: {
    alias: [{ find: '@vantor-fonts', replacement: FONT_DIR }],
  },
  // The page's tests read the built font subsets too, from outside this folder.
  server: {
    fs: { allow: [fileURLToPath(new URL('.', import.meta.url)), FONT_DIR] },
  },
  build: {
    // A font loaded by its address stays a file of the app origin, never a data
    // address; the faces the page makes from their bytes import them as such.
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
