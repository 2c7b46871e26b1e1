// The feeds as React hooks: each view that calls one holds its own copy, which
// starts when the view appears and stops when it goes away. Call them at the
// top level of a component, like any hook.
import { useEffect, useReducer, useRef, useState } from "react";
import { callCommand, subscribe } from "./bridge";
import {
  type FeedBridge,
  ModelListFeed,
  SettingsFeed,
  emptyRing,
  startLevelRing,
  startRecordFeed,
} from "./feed-logic";
import type {
  HistoryEntry,
  ModelEntry,
  ModelProgress,
  Settings,
  ShortcutInfo,
  Status,
  Transcript,
  UpdateStatus,
  VoiceStatus,
} from "./records";

const pageBridge: FeedBridge = { callCommand, subscribe };

export function recordFeed<T>(fetch: () => Promise<T>, event: string, initial: T): T {
  const [record, setRecord] = useState<T>(initial);
  // The fetch operation is taken once, when the view appears.
  const fetchRef = useRef(fetch);
  useEffect(() => startRecordFeed(pageBridge, fetchRef.current, event, setRecord), [event]);
  return record;
}

const fetchOf =
  <T>(cmd: string) =>
  () =>
    callCommand<T>(cmd);

const fetchStatus = fetchOf<Status>("get_status");
const fetchTranscript = fetchOf<Transcript>("get_transcript");
const fetchHistory = fetchOf<HistoryEntry[]>("list_history");
const fetchVoice = fetchOf<VoiceStatus>("get_voice");
const fetchUpdate = fetchOf<UpdateStatus>("get_update_status");
const fetchShortcut = fetchOf<ShortcutInfo>("get_shortcut_info");

const EMPTY_TRANSCRIPT: Transcript = { committed: "", tentative: "" };

export const statusFeed = () => recordFeed<Status | null>(fetchStatus, "quorvane://state", null);
export const transcriptFeed = () =>
  recordFeed<Transcript>(fetchTranscript, "quorvane://transcript", EMPTY_TRANSCRIPT);
export const historyFeed = () => recordFeed<HistoryEntry[] | null>(fetchHistory, "quorvane://history", null);
export const voiceFeed = () => recordFeed<VoiceStatus | null>(fetchVoice, "quorvane://voice", null);
export const updateFeed = () => recordFeed<UpdateStatus | null>(fetchUpdate, "quorvane://update", null);
export const shortcutFeed = () => recordFeed<ShortcutInfo | null>(fetchShortcut, "quorvane://shortcut", null);

function useRender(): () => void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  return bump;
}

// The local settings copy and the operation that sends a change back.
export function settingsFeed(): { settings: Settings | null; update: (partial: Partial<Settings>) => void } {
  const render = useRender();
  const feed = useRef<SettingsFeed | null>(null);
  if (feed.current === null) feed.current = new SettingsFeed(pageBridge, render);
  useEffect(() => feed.current!.start(), []);
  return { settings: feed.current.local, update: feed.current.update };
}

export function levelRing(n: number): number[] {
  const [ring, setRing] = useState(() => emptyRing(n));
  const size = useRef(n);
  useEffect(() => startLevelRing(pageBridge, size.current, setRing), []);
  return ring;
}

export function modelList(): {
  models: ModelEntry[];
  progress: Record<string, ModelProgress>;
  download: (id: string) => void;
  cancel: (id: string) => Promise<unknown>;
} {
  const render = useRender();
  const feed = useRef<ModelListFeed | null>(null);
  if (feed.current === null) feed.current = new ModelListFeed(pageBridge, render);
  useEffect(() => feed.current!.start(), []);
  const { models, progress, download, cancel } = feed.current;
  return { models, progress, download, cancel };
}
