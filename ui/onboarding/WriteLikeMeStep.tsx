// Step 5: what Write like me does and costs, before its set-up or the finish.
import type { Settings } from "../shared/records";
import { OffDeviceNotice, WlmShortcut } from "../write-like-me/pieces";

export function WriteLikeMeStep({ settings, error }: { settings: Settings; error: string | null }) {
  return (
    <>
      <OffDeviceNotice />
      <ol className="wlm-how">
        <li>
          Press <WlmShortcut settings={settings} /> instead of your shortcut and talk.
        </li>
        <li>When you stop, the pill shows “Rewriting in your style”.</li>
        <li>A second later the rewrite is typed. Esc types your exact words instead.</li>
      </ol>
      <p className="vx-caption-label">
        Needs a Claude API key, billed by Anthropic: a fraction of a cent per dictation. Setup takes about two minutes.
      </p>
      {error !== null && (
        <p className="vx-caption-label feedback-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}
