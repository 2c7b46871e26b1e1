// Small views of Write like me that the Speech page and the onboarding show too.
import { KeyCaps, Notice } from "../shared/controls";
import type { Settings } from "../shared/records";

// The Write like me shortcut as the user presses it.
export function WlmShortcut({ settings }: { settings: Pick<Settings, "shortcut" | "write_like_me_keys"> }) {
  if (settings.shortcut === "RightCmd") return <>Right ⌘ with Shift</>;
  return <KeyCaps accel={settings.write_like_me_keys} />;
}

export function OffDeviceNotice() {
  return (
    <Notice kind="paused" glyph="paused">
      <strong>This doesn't run on your computer.</strong> What you dictate with Write like me, and your style, go to
      Anthropic's Claude with your own API key. Your normal dictation stays here.
    </Notice>
  );
}
