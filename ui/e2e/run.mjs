// Runs the page tests: builds the harness page, then Vitest's e2e project.
// Exits 77 (a skip for CTest) when there is no Chromium to drive.
import { spawnSync } from "node:child_process";
import { accessSync, constants, existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("..", import.meta.url));
const chromium = process.env.QUORVANE_CHROMIUM ?? "/usr/bin/chromium";
try {
  accessSync(chromium, constants.X_OK);
} catch {
  console.log(`SKIP: no Chromium at ${chromium} (Debian package chromium)`);
  process.exit(77);
}
if (!existsSync(new URL("../../dist/index.html", import.meta.url))) {
  console.error("dist/ is not built: run scripts/build-ui.sh");
  process.exit(1);
}
const run = (args) => spawnSync("npx", args, { cwd: ui, stdio: "inherit" }).status ?? 1;
let status = run(["vite", "build", "--mode", "harness", "--logLevel", "warn"]);
if (status === 0) status = run(["vitest", "run", "--project", "e2e", ...process.argv.slice(2)]);
process.exit(status);
