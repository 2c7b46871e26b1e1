// The JSON records the application sends, as the surfaces read them. They are
// passed through unchanged: nothing here is validated or filled in.

export type Phase =
  | "idle"
  | "listening"
  | "writing"
  | "paused-focus"
  | "no-field"
  | "done"
  | "error"
  | "rewriting";

export type PauseReason = "focus-moved" | "focus-lost" | "no-field" | "refused" | "sink-paused" | "maybe-typed";

// Whether the text sink can type: its input method is ready, still starting, or off.
export type SinkTyping = "ready" | "starting" | "off";

export interface Status {
  phase: Phase;
  session_active: boolean;
  finishing: boolean;
  pending: string;
  pending_words: number;
  word_count: number;
  started_at_ms: number | null;
  reason: PauseReason | null;
  error: string | null;
  error_page: "microphone" | "speech" | "diagnostics" | null;
  target_client: string | null;
  can_put_here: boolean;
  shortcut_puts_here: boolean;
  focus_client: string | null;
  mic_test: boolean;
  loading: boolean;
  note: string | null;
  sink: string;
  sink_injects: boolean;
  sink_typing: SinkTyping;
  speech: string;
  ignored_voice: boolean;
  rewrite: boolean;
  hidden: boolean;
}

export interface Transcript {
  committed: string;
  tentative: string;
}

export interface HistoryEntry {
  id: string;
  started_at_ms: number;
  duration_ms: number;
  text: string;
  words: number;
  target_client: string | null;
  undelivered: boolean;
  spoken?: string;
  // Some words went to an input method that left without telling whether it typed them.
  maybe_undelivered?: boolean;
}

// What list_history answers: a page of the entries a search finds.
export interface HistoryPage {
  total: number;
  matched: number;
  entries: HistoryEntry[];
}

export interface VoiceStatus {
  exists: boolean;
  recorded_at_ms: number | null;
  state: "idle" | "recording" | "processing" | "error";
  speech_secs: number;
  target_secs: number;
  min_secs: number;
  model_download: number | null;
  error: string | null;
}

export type UpdateStatus =
  | { state: "unavailable" | "idle" | "checking" | "up-to-date" }
  | { state: "downloading" | "ready"; version: string }
  | { state: "failed"; message: string };

export type Backend = "x11" | "native" | "portal" | "none";

export interface ShortcutInfo {
  backend: Backend;
  session_type: string;
  registered: boolean;
  trigger: string;
  supports_hold: boolean;
  error: string | null;
  gnome_binding: string | null;
  gnome_available: boolean;
}

export type ShortcutMode = "toggle" | "hold";
export type OverlayPosition = "top-center" | "bottom-center" | "top-right" | "bottom-right";

export interface Settings {
  shortcut: string;
  mode: ShortcutMode;
  model_id: string;
  word_fixes: string;
  input_device: string;
  launch_at_login: boolean;
  overlay_position: OverlayPosition;
  onboarding_done: boolean;
  history_keep: number | null;
  only_my_voice: boolean;
  usage_stats: boolean;
  install_id: string;
  mcp_enabled: boolean;
  pill_close: boolean;
  write_like_me: boolean;
  write_like_me_keys: string;
  write_like_me_style: string;
}

export interface ModelEntry {
  id: string;
  name: string;
  languages: string;
  size_bytes: number;
  speed_label: string;
  recommended: boolean;
  installed: boolean;
  partial_bytes: number;
  notes: string;
}

export type DownloadState = "downloading" | "verifying" | "extracting" | "done" | "cancelled" | "error";

export interface ModelProgress {
  id: string;
  downloaded_bytes: number;
  total_bytes: number;
  state: DownloadState;
  error: string | null;
}

export interface LevelPayload {
  level: number;
}

export interface ImeDiagnostics {
  state: "starting" | "ready" | "unavailable";
  message: string;
  warnings: string[];
  engine: string;
  active: boolean;
  global_engine: string;
}

export interface Diagnostics {
  version: string;
  speech: string;
  sink: string;
  sink_injects: boolean;
  ime: ImeDiagnostics;
  engine: string;
  audio: string;
  last_session: string | null;
  models_dir: string;
  session_type: string;
  gdk_backend: string;
  shortcut: ShortcutInfo;
  settings_path: string;
  log_path: string;
  history_path: string;
  log: string[];
}
