// Only my voice: the switch and the voice fingerprint behind it.
import { useState } from "react";
import { callCommand } from "../../shared/bridge";
import { Group, Row, Switch } from "../../shared/controls";
import { useFeed, voiceFeed } from "../../shared/feeds";
import { Glyph } from "../../shared/Glyph";
import type { PageProps } from "../SettingsWindow";
import { formatRecordedAt } from "./voice-logic";
import { VoiceRecorder } from "./VoiceRecorder";

const STORED_AS = "Stored on this computer as numbers, not as audio.";

export function OnlyMyVoiceGroup({ settings, update }: PageProps) {
  const voice = useFeed(voiceFeed);
  const [open, setOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  // A new or deleted fingerprint closes the recorder.
  const recordedAt = voice?.recorded_at_ms ?? null;
  const [seenRecordedAt, setSeenRecordedAt] = useState(recordedAt);
  if (seenRecordedAt !== recordedAt) {
    setSeenRecordedAt(recordedAt);
    setOpen(false);
  }
  if (voice === null) return null;

  const busy = voice.state !== "idle";
  const shown = open || busy;
  const exists = voice.exists;
  let actions = null;
  if (!shown && confirmDelete) {
    actions = (
      <div className="row-actions">
        <button
          type="button"
          className="vx-btn vx-btn--small vx-btn--danger"
          onClick={() => {
            setConfirmDelete(false);
            callCommand("voice_delete").catch(() => {});
          }}
        >
          Delete
        </button>
        <button type="button" className="vx-btn vx-btn--small vx-btn--flat" onClick={() => setConfirmDelete(false)}>
          Keep
        </button>
      </div>
    );
  } else if (!shown) {
    actions = (
      <div className="row-actions">
        <button type="button" className="vx-btn vx-btn--small" onClick={() => setOpen(true)}>
          <Glyph name="mic" />
          {exists ? "Record again" : "Record"}
        </button>
        {exists && (
          <button type="button" className="vx-btn vx-btn--small vx-btn--danger" onClick={() => setConfirmDelete(true)}>
            Delete
          </button>
        )}
      </div>
    );
  }

  return (
    <Group
      title="Only my voice"
      desc="Quorvane types only speech that sounds like you and ignores other voices near the microphone: colleagues, calls, the TV. The pill says when it ignored something."
    >
      <Row
        title="Only my voice"
        sub={
          !exists
            ? "Record your voice fingerprint first."
            : settings.only_my_voice
              ? "On. Other voices are not typed."
              : "Off. Every voice is typed."
        }
      >
        <Switch
          label="Only my voice"
          checked={exists && settings.only_my_voice}
          disabled={!exists}
          onChange={(only_my_voice) => update({ only_my_voice })}
        />
      </Row>
      <Row
        title="Voice fingerprint"
        sub={
          exists
            ? `Recorded ${formatRecordedAt(voice.recorded_at_ms)}. ${STORED_AS}`
            : `About 20 seconds of you reading a few sentences. ${STORED_AS}`
        }
      >
        {actions}
      </Row>
      {shown && (
        <div className="vx-row voice-row">
          <VoiceRecorder voice={voice} />
          {!busy && (
            <button type="button" className="vx-btn vx-btn--small vx-btn--flat voice-close" onClick={() => setOpen(false)}>
              Close
            </button>
          )}
        </div>
      )}
    </Group>
  );
}
