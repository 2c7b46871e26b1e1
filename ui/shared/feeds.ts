// The feeds for React views: `useFeed(statusFeed)` gives the view its own copy
// of a feed, which starts when the view appears and stops when it goes away.
import { useEffect, useState, useSyncExternalStore } from "react";
import { callCommand, subscribe } from "./bridge";
import {
  type FeedBridge,
  type Store,
  historyStore,
  levelStore,
  modelListStore,
  recordStore,
  settingsStore,
} from "./feed-logic";
import type { ShortcutInfo, Status, Transcript, UpdateStatus, VoiceStatus } from "./records";

const pageBridge: FeedBridge = { callCommand, subscribe };

export function useFeed<T>(create: () => Store<T>): T {
  const [store] = useState(create);
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

// The feed itself, followed from when the view appears until it goes away
// but never rendering it: for the few readers that draw each value
// themselves (the pill's level bars), and see what came before they showed.
export function useFeedStore<T>(create: () => Store<T>): Store<T> {
  const [store] = useState(create);
  useEffect(() => store.subscribe(() => {}), [store]);
  return store;
}

export const recordFeed = <T>(cmd: string, event: string, initial: T) => recordStore(pageBridge, cmd, event, initial);

const EMPTY_TRANSCRIPT: Transcript = { committed: "", tentative: "" };

export const statusFeed = () => recordFeed<Status | null>("get_status", "quorvane://state", null);
export const transcriptFeed = () => recordFeed<Transcript>("get_transcript", "quorvane://transcript", EMPTY_TRANSCRIPT);
export const historyFeed = () => historyStore(pageBridge);
export const voiceFeed = () => recordFeed<VoiceStatus | null>("get_voice", "quorvane://voice", null);
export const updateFeed = () => recordFeed<UpdateStatus | null>("get_update_status", "quorvane://update", null);
export const shortcutFeed = () => recordFeed<ShortcutInfo | null>("get_shortcut_info", "quorvane://shortcut", null);
// The local settings copy and `update`, which sends a change back.
export const settingsFeed = () => settingsStore(pageBridge);
export const levelRing = (n: number) => levelStore(pageBridge, n);
export const modelList = () => modelListStore(pageBridge);
