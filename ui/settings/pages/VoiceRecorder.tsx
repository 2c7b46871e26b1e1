// Recording a voice fingerprint: the sentences to read and the state the
// application reports. The recording itself runs in the application.
import { LevelBars, Notice } from "../../shared/controls";
import { callCommand } from "../../shared/bridge";
import { emptyRing } from "../../shared/feed-logic";
import { levelRing, useFeed } from "../../shared/feeds";
import { Glyph } from "../../shared/Glyph";
import type { VoiceStatus } from "../../shared/records";
import { canFinish, recorderText, speechPercent, voiceSentences } from "./voice-logic";

const BARS = 20;
const QUIET = emptyRing(BARS);

// Failures come back as voice events, not as answers.
const record = (action: "start" | "finish" | "cancel") => {
  callCommand("voice_record", { action }).catch(() => {});
};

export function VoiceRecorder({ voice }: { voice: VoiceStatus }) {
  const ring = useFeed(() => levelRing(BARS));
  const recording = voice.state === "recording";
  const active = recording || voice.state === "processing";
  const shown = speechPercent(voice);
  const finishable = canFinish(voice);
  return (
    <div className="voice-rec">
      {active && (
        <div className="voice-progress">
          <LevelBars bars={recording ? ring : QUIET} max={28} wide />
          <div
            className="vx-progress"
            role="progressbar"
            aria-label="Speech recorded"
            aria-valuenow={shown}
            aria-valuemin={0}
            aria-valuemax={100}
          >
            <i style={{ width: `${shown}%` }} />
          </div>
          <div className="vx-progress-text">
            <span>{recorderText(voice)}</span>
            {recording && voice.model_download !== null && (
              <span>Voice model {Math.round(voice.model_download * 100)}%</span>
            )}
          </div>
        </div>
      )}
      <ol className={active ? "voice-sentences is-live" : "voice-sentences"}>
        {voiceSentences.map((sentence) => (
          <li key={sentence}>{sentence}</li>
        ))}
      </ol>
      {voice.state === "error" && voice.error && (
        <Notice kind="error" glyph="error">
          {voice.error}
        </Notice>
      )}
      <div className="voice-actions">
        {recording ? (
          <>
            <button type="button" className="vx-btn" disabled={!finishable} onClick={() => record("finish")}>
              <Glyph name="done" />
              Finish
            </button>
            <button type="button" className="vx-btn vx-btn--flat" onClick={() => record("cancel")}>
              Cancel
            </button>
            {!finishable && <span className="vx-caption-label">Keep reading. It stops by itself.</span>}
          </>
        ) : (
          !active && (
            <button type="button" className="vx-btn vx-btn--primary" onClick={() => record("start")}>
              <Glyph name="mic" />
              {voice.state === "error" ? "Try again" : voice.exists ? "Record again" : "Start recording"}
            </button>
          )
        )}
      </div>
    </div>
  );
}
