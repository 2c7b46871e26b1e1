// The built front end as the program embeds it: exactly seven files under the
// names the page refers to, and nothing the content security policy refuses.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST_DIR, UI_DIR } from "./support";

const TAG = "[A-Za-z0-9_-]{8}";
const EXPECTED = [
  "index.html",
  `assets/index-${TAG}.css`,
  `assets/index-${TAG}.js`,
  `assets/AtkinsonHyperlegibleNext-Variable-latin-${TAG}.woff2`,
  `assets/AtkinsonHyperlegibleNext-Variable-latin-ext-${TAG}.woff2`,
  `assets/AtkinsonHyperlegibleMono-Variable-latin-${TAG}.woff2`,
  `assets/AtkinsonHyperlegibleMono-Variable-latin-ext-${TAG}.woff2`,
];

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [relative(DIST_DIR, full)];
  });
}

const files = filesUnder(DIST_DIR).sort();
const find = (pattern: string) => files.find((f) => new RegExp(`^${pattern}$`).test(f));
const read = (path: string) => readFileSync(join(DIST_DIR, path), "utf8");
const html = read("index.html");
const script = find(EXPECTED[2])!;
const sheet = find(EXPECTED[1])!;

describe("dist", () => {
  it("holds exactly the page, the script, the style sheet and the four fonts", () => {
    expect(files).toHaveLength(EXPECTED.length);
    for (const pattern of EXPECTED) expect(find(pattern), pattern).toBeDefined();
  });

  it("has a page that loads its script as a module and its style sheet, and nothing inline", () => {
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Quorvane<\/title>/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);

    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/\btype="module"/);
    expect(scripts[0][1]).toContain(`src="/${script}"`);
    expect(scripts[0][2].trim()).toBe("");

    const links = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
    expect(links).toHaveLength(1);
    expect(links[0]).toMatch(/rel="stylesheet"/);
    expect(links[0]).toContain(`href="/${sheet}"`);

    expect(html).not.toMatch(/<style\b/i);
    expect(html).not.toMatch(/\sstyle=/i);
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });

  it("has a style sheet that loads every font from its own file, with no data URLs", () => {
    const css = read(sheet);
    const urls = [...css.matchAll(/url\(\s*["']?([^)"']+)["']?\s*\)/g)].map((m) => m[1]).sort();
    const fonts = files.filter((f) => f.endsWith(".woff2")).map((f) => `/${f}`).sort();
    expect(urls).toEqual(fonts);
    expect(css.match(/@font-face/g)).toHaveLength(4);
    expect(css.match(/font-family:\s*"?Atkinson Hyperlegible Next"?;/g)).toHaveLength(2);
    expect(css.match(/font-family:\s*"?Atkinson Hyperlegible Mono"?;/g)).toHaveLength(2);
  });

  it("ships the published fonts unchanged", () => {
    const packaged = (family: string, subset: string) =>
      readFileSync(
        join(
          UI_DIR,
          `node_modules/@fontsource-variable/atkinson-hyperlegible-${family}/files`,
          `atkinson-hyperlegible-${family}-${subset}-wght-normal.woff2`,
        ),
      );
    for (const family of ["next", "mono"]) {
      for (const subset of ["latin", "latin-ext"]) {
        const name = `AtkinsonHyperlegible${family === "next" ? "Next" : "Mono"}-Variable-${subset}-${TAG}.woff2`;
        const built = readFileSync(join(DIST_DIR, find(`assets/${name}`)!));
        expect(built.equals(packaged(family, subset)), name).toBe(true);
      }
    }
  });

  it("ships a script that needs no eval, which the policy refuses", () => {
    expect(read(script)).not.toMatch(/\beval\(|\bnew Function\(/);
  });
});
