import { callCommand } from "../shared/bridge";
import { Notice } from "../shared/controls";

// Where typing needs the system's Accessibility permission.
export function AccessibilityNotice() {
  return (
    <Notice kind="paused" glyph="keyboard">
      <strong>Allow Quorvane to type into other apps.</strong> Turn on Quorvane in System Settings → Privacy &amp;
      Security → Accessibility. Until then your words show in the pill, and Copy puts them on the clipboard.{" "}
      <button
        type="button"
        className="vx-btn vx-btn--small inline-btn"
        onClick={() => {
          callCommand("request_accessibility").catch(() => {});
        }}
      >
        Open Accessibility settings
      </button>
    </Notice>
  );
}
