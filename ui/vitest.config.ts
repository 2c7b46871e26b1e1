import { defineConfig } from "vitest/config";

// unit: logic and markup in Node. dist: the built files. e2e: the built pages
// in Chromium behind the stand-in shell (run through e2e/run.mjs).
export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: "unit",
          environment: "node",
          include: [
            "shared/**/*.test.{ts,tsx}",
            "overlay/**/*.test.{ts,tsx}",
            "settings/**/*.test.{ts,tsx}",
            "write-like-me/**/*.test.{ts,tsx}",
            "onboarding/**/*.test.{ts,tsx}",
          ],
        },
      },
      {
        test: {
          name: "dist",
          environment: "node",
          include: ["e2e/dist-files.test.ts"],
        },
      },
      {
        test: {
          name: "e2e",
          environment: "node",
          include: ["e2e/**/*.e2e.ts"],
          testTimeout: 30000,
          hookTimeout: 60000,
        },
      },
    ],
  },
});
