// The overlay window's content: the pill for the current status, placed by
// the position setting, with its enter and leave animations. It reports the
// page's width and the pill's rectangle, so that the shell can size the
// window and let clicks beside the pill through.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { callCommand } from "../shared/bridge";
import { levelRing, settingsFeed, statusFeed, transcriptFeed, useFeed, useFeedStore } from "../shared/feeds";
import type { Status } from "../shared/records";
import { type PillActions, PillView } from "./PillView";
import { pillIsTall } from "./pill-logic";

// Inside the 220 ms after which the shell hides the window.
export const LEAVE_MS = 200;

const send = (cmd: string, args?: Record<string, unknown>) => {
  callCommand(cmd, args).catch(() => {});
};

const actions: PillActions = {
  putHere: () => send("put_here"),
  copy: () => send("copy_text"),
  close: () => send("close_pill"),
  typeAsSaid: () => send("type_as_said"),
  settings: (page) => {
    if (page === "microphone") send("open_microphone_settings");
    else send("open_window", page === null ? { label: "settings" } : { label: "settings", page });
  },
};

function useViewportReport(): void {
  useEffect(() => {
    document.documentElement.classList.add("is-overlay");
    const report = () => send("overlay_viewport", { width: window.innerWidth });
    report();
    window.addEventListener("resize", report);
    return () => window.removeEventListener("resize", report);
  }, []);
}

// Sends the anchor's rectangle whenever it changes and is not empty. Each
// anchor element starts with no rectangle sent.
function useHitArea(position: string) {
  const measure = useRef<(() => void) | null>(null);
  const attach = useCallback((el: HTMLDivElement) => {
    let last = "";
    const check = () => {
      const rect = { x: el.offsetLeft, y: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
      const key = `${rect.x},${rect.y},${rect.width}x${rect.height}`;
      if (rect.width <= 0 || key === last) return;
      last = key;
      send("overlay_hit_area", rect);
    };
    const observer = new ResizeObserver(check);
    observer.observe(el);
    // The pill also moves without changing its size: with the window's width
    // and with the position setting.
    window.addEventListener("resize", check);
    measure.current = check;
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", check);
      if (measure.current === check) measure.current = null;
    };
  }, []);
  useLayoutEffect(() => measure.current?.(), [position]);
  return attach;
}

// The status to render: the current one while visible, the last visible one
// for LEAVE_MS after it stopped being visible, none otherwise.
function useLeaving(status: Status | null): { shown: Status | null; leaving: boolean } {
  const visible = status !== null && status.phase !== "idle" && !status.hidden;
  const [wasVisible, setWasVisible] = useState(visible);
  const [lastVisible, setLastVisible] = useState<Status | null>(null);
  const [leaving, setLeaving] = useState(false);
  if (visible && lastVisible !== status) setLastVisible(status);
  if (visible !== wasVisible) {
    setWasVisible(visible);
    setLeaving(!visible);
  }
  useEffect(() => {
    if (!leaving) return;
    const timer = setTimeout(() => setLeaving(false), LEAVE_MS);
    return () => clearTimeout(timer);
  }, [leaving]);
  if (visible) return { shown: status, leaving: false };
  return { shown: leaving ? lastVisible : null, leaving };
}

export function OverlaySurface() {
  const status = useFeed(statusFeed);
  const transcript = useFeed(transcriptFeed);
  const { settings } = useFeed(settingsFeed);
  const ring = useFeedStore(() => levelRing(7));
  const position = settings?.overlay_position ?? "top-center";
  useViewportReport();
  const attach = useHitArea(position);
  const { shown, leaving } = useLeaving(status);
  let anchor = "pill-anchor";
  if (shown && pillIsTall(shown)) anchor += " is-tall";
  if (leaving) anchor += " is-leaving";
  return (
    <div className={`overlay-root is-${position}`}>
      {shown && (
        <div className={anchor} ref={attach}>
          <PillView status={shown} transcript={transcript} ring={ring} actions={actions} />
        </div>
      )}
    </div>
  );
}
