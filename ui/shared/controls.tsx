// The controls every surface is built from. None of them changes itself: each
// reports the new value to its owner, who passes it back in.
import { type ReactNode, type Ref, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Store } from "./feed-logic";
import { Glyph } from "./Glyph";
import { keyParts } from "./format";

export function Switch({
  checked,
  label,
  disabled = false,
  onChange,
}: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}) {
  // Not the `disabled` attribute: a disabled switch stays focusable.
  return (
    <button
      type="button"
      className="vx-switch"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-disabled={disabled ? true : undefined}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
    />
  );
}

export interface SegmentOption<V> {
  value: V;
  label: string;
}

export function SegmentedControl<V extends string | number | boolean | null>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: V;
  options: readonly SegmentOption<V>[];
  onChange: (value: V) => void;
}) {
  return (
    <div className="vx-seg" role="radiogroup" aria-label={label}>
      {options.map((option) => {
        const on = option.value === value;
        return (
          <button
            key={String(option.value)}
            type="button"
            role="radio"
            aria-checked={on}
            className={on ? "is-on" : undefined}
            onClick={() => onChange(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function KeyCaps({ accel }: { accel: string }) {
  return (
    <span className="vx-keys">
      {keyParts(accel).map((part, i) => (
        <span key={i} className="vx-key">
          {part}
        </span>
      ))}
    </span>
  );
}

export function Row({ title, sub, children }: { title: ReactNode; sub?: ReactNode; children?: ReactNode }) {
  const hasSub = sub !== undefined && sub !== null && sub !== "" && sub !== false;
  return (
    <div className="vx-row">
      <div className="vx-row-text">
        <div className="vx-row-title">{title}</div>
        {hasSub && <div className="vx-row-sub">{sub}</div>}
      </div>
      {children}
    </div>
  );
}

export function Group({ title, desc, children }: { title?: ReactNode; desc?: ReactNode; children?: ReactNode }) {
  return (
    <section className="vx-group">
      {title ? <h2 className="vx-group-title">{title}</h2> : null}
      {desc ? <p className="vx-group-desc">{desc}</p> : null}
      <div className="vx-list">{children}</div>
    </section>
  );
}

export function Notice({
  kind,
  glyph,
  children,
  action,
}: {
  kind: "ok" | "paused" | "error";
  glyph: string;
  children?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className={`vx-notice vx-notice--${kind}`} role="status">
      <Glyph name={glyph} />
      <div className="notice-body">{children}</div>
      {action}
    </div>
  );
}

export interface SelectOption<V> {
  value: V;
  label: string;
  sub?: string;
}

export function Select<V extends string | number | null>({
  label,
  value,
  options,
  onChange,
  wide = false,
  disabled = false,
}: {
  label: string;
  value: V;
  options: readonly SelectOption<V>[];
  onChange: (value: V) => void;
  wide?: boolean;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const outer = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (outer.current && !outer.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const chosen = options.find((option) => option.value === value);
  return (
    <div ref={outer} className={wide ? "vx-select is-wide" : "vx-select"}>
      <button
        type="button"
        className={open ? "vx-select-btn is-open" : "vx-select-btn"}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        <span className="vx-select-label">{chosen ? chosen.label : String(value)}</span>
        <Glyph name="chevron" className="vx-chev" />
      </button>
      {open && (
        <div className="vx-popover select-popover" role="listbox" aria-label={label}>
          {options.map((option) => {
            const active = option.value === value;
            return (
              <button
                key={String(option.value)}
                type="button"
                role="option"
                aria-selected={active}
                className={active ? "vx-option is-active" : "vx-option"}
                onClick={() => {
                  onChange(option.value);
                  setOpen(false);
                }}
              >
                <span className="vx-check">{active && <Glyph name="check" />}</span>
                {option.label}
                {option.sub !== undefined && option.sub !== "" && <span className="vx-option-sub">{option.sub}</span>}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

// Levels at or above this count as sound.
const BAR_ON = 0.06;

export function barHeight(level: number, max: number): number {
  return Math.max(3, Math.floor(level * max + 0.5));
}

export function LevelBars({
  bars,
  max = 18,
  wide = false,
  ref,
}: {
  bars: readonly number[];
  max?: number;
  wide?: boolean;
  ref?: Ref<HTMLSpanElement>;
}) {
  return (
    <span
      ref={ref}
      className={wide ? "vx-level vx-level--wide" : "vx-level"}
      aria-hidden="true"
      style={wide ? { height: `${max}px` } : undefined}
    >
      {bars.map((level, i) => (
        <i key={i} className={level < BAR_ON ? "is-off" : undefined} style={{ height: `${barHeight(level, max)}px` }} />
      ))}
    </span>
  );
}

// The bars of a level ring that moves many times a second: rendered as
// LevelBars, then each new ring is written into the bars themselves, so a
// level costs no render of the view around them. A render for any other
// reason draws the ring as it is then, which the bars already show.
export function RingBars({ ring, max = 18 }: { ring: Store<readonly number[]>; max?: number }) {
  const bars = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const draw = () => {
      const levels = ring.getSnapshot();
      bars.current?.querySelectorAll("i").forEach((bar, i) => {
        const level = levels[i] ?? 0;
        bar.style.height = `${barHeight(level, max)}px`;
        bar.classList.toggle("is-off", level < BAR_ON);
      });
    };
    // The ring may have moved between the render and now.
    draw();
    return ring.subscribe(draw);
  }, [ring, max]);
  return <LevelBars ref={bars} bars={ring.getSnapshot()} max={max} />;
}
