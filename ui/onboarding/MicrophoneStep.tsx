// Step 1: the microphone choice, its level and what the test found.
import { callCommand } from "../shared/bridge";
import { LevelBars, Notice, Select } from "../shared/controls";
import { isMac } from "../shared/format";
import type { MicrophoneSnapshot } from "./microphone";
import { deviceOptions, showQuietHint } from "./onboarding-logic";

const openMicrophoneSettings = () => {
  callCommand("open_microphone_settings").catch(() => {});
};

function Finding({ mic }: { mic: MicrophoneSnapshot }) {
  if (mic.error === "denied") {
    return (
      <Notice kind="error" glyph="error">
        <strong>Quorvane may not use the microphone.</strong> Turn on Quorvane in System Settings → Privacy &amp;
        Security → Microphone.{" "}
        <button type="button" className="vx-btn vx-btn--small inline-btn" onClick={openMicrophoneSettings}>
          Open Microphone settings
        </button>
      </Notice>
    );
  }
  if (mic.error === "open") {
    return (
      <Notice kind="error" glyph="error">
        <strong>This microphone could not be opened.</strong> Check that it is connected, or pick another input device
        above.
      </Notice>
    );
  }
  if (mic.check.passed) {
    return (
      <Notice kind="ok" glyph="done">
        <strong>We hear you.</strong> The level is good for dictation.
      </Notice>
    );
  }
  if (showQuietHint(mic.quiet, mic.ring)) {
    return (
      <p className="vx-caption-label onb-quiet">
        No sound yet? Check the input device above.
        {isMac() && (
          <>
            {" "}
            <button
              type="button"
              className="vx-btn vx-btn--small vx-btn--flat inline-btn"
              onClick={openMicrophoneSettings}
            >
              Open Microphone settings
            </button>
          </>
        )}
      </p>
    );
  }
  return null;
}

export function MicrophoneStep({
  device,
  devices,
  mic,
  onDevice,
}: {
  device: string;
  devices: readonly string[];
  mic: MicrophoneSnapshot;
  onDevice: (name: string) => void;
}) {
  return (
    <>
      <Select label="Microphone" wide value={device} options={deviceOptions(devices)} onChange={onDevice} />
      <div className="onb-meter">
        <LevelBars bars={mic.ring} wide max={40} />
      </div>
      <Finding mic={mic} />
    </>
  );
}
