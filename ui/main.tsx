// The page every window loads: it renders the surface of its window's label.
import "./styles/index.css";
import { type ComponentType, StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { windowLabel } from "./shared/bridge";
import { OnboardingWizard } from "./onboarding/OnboardingWizard";
import { OverlaySurface } from "./overlay/OverlaySurface";
import { SettingsWindow } from "./settings/SettingsWindow";
import { WriteLikeMeWindow } from "./write-like-me/WriteLikeMeWindow";

// A Map, so that a label such as "constructor" finds nothing.
const SURFACES: ReadonlyMap<string, ComponentType> = new Map<string, ComponentType>([
  ["settings", SettingsWindow],
  ["onboarding", OnboardingWizard],
  ["overlay", OverlaySurface],
  ["write-like-me", WriteLikeMeWindow],
]);

const label = windowLabel();
document.documentElement.setAttribute("data-surface", label);
const Surface = SURFACES.get(label);
const root = document.getElementById("root");
if (Surface && root) {
  const reactRoot = createRoot(root);
  // Rendered before the page's load ends, when the shell shows the window:
  // its first frame is the surface, not an empty page.
  flushSync(() =>
    reactRoot.render(
      <StrictMode>
        <Surface />
      </StrictMode>,
    ),
  );
}
