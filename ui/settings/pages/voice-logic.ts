// What the voice-fingerprint views show of a recording.
import type { VoiceStatus } from "../../shared/records";

export const voiceSentences = [
  "Please send the updated report to the team before the meeting on Thursday.",
  "I think we should move the release to next week and fix the login bug first.",
  "Remind me to call the dentist, buy some milk, and water the plants tonight.",
  "Open the settings file, change the shortcut, and run all the tests again.",
  "The quick brown fox jumps over the lazy dog next to the quiet river.",
];

export function speechPercent(v: Pick<VoiceStatus, "speech_secs" | "target_secs">): number {
  return Math.round((Math.min(v.speech_secs, v.target_secs) / v.target_secs) * 100);
}

export function canFinish(v: Pick<VoiceStatus, "state" | "speech_secs" | "min_secs">): boolean {
  return v.state === "recording" && v.speech_secs >= v.min_secs;
}

export function recorderText(v: Pick<VoiceStatus, "state" | "speech_secs" | "target_secs" | "model_download">): string {
  if (v.state === "processing") {
    return v.model_download === null
      ? "Making your voice fingerprint"
      : `Getting the voice model, ${Math.round(v.model_download * 100)}%`;
  }
  return `${Math.floor(v.speech_secs)} of ${v.target_secs} s of speech`;
}

export function formatRecordedAt(ms: number | null): string {
  if (!ms) return "";
  return new Date(ms).toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}
