import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));

// The font files keep the names the embedded table lists, with the build tag.
const FONT_NAMES: Record<string, string> = {
  "atkinson-hyperlegible-next-latin-wght-normal.woff2": "AtkinsonHyperlegibleNext-Variable-latin",
  "atkinson-hyperlegible-next-latin-ext-wght-normal.woff2": "AtkinsonHyperlegibleNext-Variable-latin-ext",
  "atkinson-hyperlegible-mono-latin-wght-normal.woff2": "AtkinsonHyperlegibleMono-Variable-latin",
  "atkinson-hyperlegible-mono-latin-ext-wght-normal.woff2": "AtkinsonHyperlegibleMono-Variable-latin-ext",
};

function assetName(info: { names?: string[]; name?: string }): string {
  const name = info.names?.[0] ?? info.name ?? "";
  const font = FONT_NAMES[name];
  return font ? `assets/${font}-[hash:8][extname]` : "assets/[name]-[hash:8][extname]";
}

// `vite build` writes the product into ../dist; `vite build --mode harness`
// writes the test harness page (e2e/harness) into .harness-dist.
export default defineConfig(({ mode }) => {
  const harness = mode === "harness";
  return {
    root: harness ? `${here}e2e/harness` : here,
    base: "/",
    publicDir: false,
    plugins: [react()],
    build: {
      outDir: harness ? `${here}.harness-dist` : `${here}../dist`,
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      reportCompressedSize: false,
      rollupOptions: {
        output: {
          entryFileNames: "assets/[name]-[hash:8].js",
          chunkFileNames: "assets/[name]-[hash:8].js",
          assetFileNames: assetName,
        },
      },
    },
  };
});
