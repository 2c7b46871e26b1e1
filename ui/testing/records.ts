// Records as the application sends them, for tests.
import type { Settings, ShortcutInfo, Status, VoiceStatus } from "../shared/records";

export const SETTINGS: Settings = {
  shortcut: "Ctrl+Alt+Space",
  mode: "toggle",
  model_id: "parakeet-tdt-0.6b-v2-int8",
  word_fixes: "cloud code => Claude Code",
  input_device: "",
  launch_at_login: false,
  overlay_position: "top-center",
  onboarding_done: false,
  history_keep: 20,
  only_my_voice: false,
  usage_stats: true,
  install_id: "6f1c2a9e-3d4b-4c5a-8e7f-0a1b2c3d4e5f",
  mcp_enabled: false,
  pill_close: true,
  write_like_me: false,
  write_like_me_keys: "Ctrl+Shift+Space",
  write_like_me_style: "",
};

export const STATUS: Status = {
  phase: "idle",
  session_active: false,
  finishing: false,
  pending: "",
  pending_words: 0,
  word_count: 0,
  started_at_ms: null,
  reason: null,
  error: null,
  error_page: null,
  target_client: null,
  can_put_here: false,
  shortcut_puts_here: false,
  focus_client: null,
  mic_test: false,
  loading: false,
  note: null,
  sink: "ibus",
  sink_injects: true,
  sink_typing: "ready",
  speech: "",
  ignored_voice: false,
  rewrite: false,
  hidden: false,
};

export const SHORTCUT_INFO: ShortcutInfo = {
  backend: "x11",
  session_type: "x11",
  registered: true,
  trigger: "Ctrl+Alt+Space",
  supports_hold: true,
  error: null,
  gnome_binding: null,
  gnome_available: true,
};

export const VOICE: VoiceStatus = {
  exists: false,
  recorded_at_ms: null,
  state: "idle",
  speech_secs: 0,
  target_secs: 20,
  min_secs: 8,
  model_download: null,
  error: null,
};
