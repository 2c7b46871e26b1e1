// The icon set: 16 by 16 pictures drawn in the current text colour.
import type { ReactElement, SVGProps } from "react";

const CARET =
  "M8.5 1 L13.5 1 L13.5 2.5 L12 2.5 L12 13.5 L13.5 13.5 L13.5 15 L8.5 15 L8.5 13.5 L10 13.5 L10 2.5 L8.5 2.5 Z";

const outline: SVGProps<SVGElement> = {
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.5,
  strokeLinecap: "round",
  strokeLinejoin: "round",
};
const filled: SVGProps<SVGElement> = { fill: "currentColor", stroke: "none" };

const O = outline as SVGProps<SVGPathElement>;
const F = filled as SVGProps<SVGPathElement>;
const OR = outline as SVGProps<SVGRectElement>;
const FR = filled as SVGProps<SVGRectElement>;
const OC = outline as SVGProps<SVGCircleElement>;
const FC = filled as SVGProps<SVGCircleElement>;

const CHECK = <path {...O} strokeWidth={2} d="M2.5 8.5 L6.25 12 L13.5 4.25" />;

const ICONS: ReadonlyMap<string, ReactElement> = new Map([
  [
    "listening",
    <path
      {...F}
      d={"M1 7 A1 1 0 0 1 3 7 V9 A1 1 0 0 1 1 9 Z M4.5 5 A1 1 0 0 1 6.5 5 V11 A1 1 0 0 1 4.5 11 Z " + CARET}
    />,
  ],
  [
    "paused",
    <>
      <path
        fill="none"
        stroke="currentColor"
        strokeWidth={1.1}
        strokeLinejoin="round"
        d="M8.55 1.55 H14.45 V3.45 H12.45 V12.55 H14.45 V14.45 H8.55 V12.55 H10.55 V3.45 H8.55 Z"
      />
      <rect {...FR} x={1.5} y={4} width={2.25} height={8} rx={1.1} />
      <rect {...FR} x={5} y={4} width={2.25} height={8} rx={1.1} />
    </>,
  ],
  [
    "error",
    <>
      <path {...O} d="M8 1.75 L14.75 13.75 H1.25 Z" />
      <path {...O} d="M8 6 V9.25" />
      <circle {...FC} cx={8} cy={11.6} r={0.95} />
    </>,
  ],
  [
    "writing",
    <>
      <path {...F} d={CARET} />
      <circle {...FC} cx={1.6} cy={13.6} r={1} />
      <circle {...FC} cx={4.2} cy={13.6} r={1} />
      <circle {...FC} cx={6.8} cy={13.6} r={1} />
    </>,
  ],
  ["done", CHECK],
  [
    "copy",
    <>
      <rect {...OR} x={5.25} y={5.25} width={8.5} height={9} rx={1.75} />
      <path
        {...O}
        d="M10.75 2.75 V2.5 A1.25 1.25 0 0 0 9.5 1.25 H3.5 A1.25 1.25 0 0 0 2.25 2.5 V9.25 A1.25 1.25 0 0 0 3.5 10.5 H3.75"
      />
    </>,
  ],
  ["close", <path {...O} d="M4 4 L12 12 M12 4 L4 12" />],
  ["stop", <rect {...FR} x={3} y={3} width={10} height={10} rx={2} />],
  [
    "download",
    <path
      {...O}
      d="M8 1.75 V10 M4.5 6.75 L8 10.25 L11.5 6.75 M2.25 11.5 V13 A1.25 1.25 0 0 0 3.5 14.25 H12.5 A1.25 1.25 0 0 0 13.75 13 V11.5"
    />,
  ],
  [
    "keyboard",
    <>
      <rect {...OR} x={1.25} y={3.75} width={13.5} height={8.5} rx={1.75} />
      <path {...O} d="M4 6.75 H4.01 M6.67 6.75 H6.68 M9.33 6.75 H9.34 M12 6.75 H12.01 M5 9.5 H11" />
    </>,
  ],
  [
    "mic",
    <>
      <rect {...OR} x={5.5} y={1.25} width={5} height={8.5} rx={2.5} />
      <path {...O} d="M3 7.5 A5 5 0 0 0 13 7.5 M8 12.5 V14.75 M5.5 14.75 H10.5" />
    </>,
  ],
  [
    "settings",
    <>
      <path {...O} d="M2 4 H8.5 M12 4 H14 M2 12 H4 M7.5 12 H14" />
      <circle {...OC} cx={10.25} cy={4} r={1.75} />
      <circle {...OC} cx={5.75} cy={12} r={1.75} />
    </>,
  ],
  [
    "message",
    <path
      {...O}
      d="M2.25 3.5 A1.25 1.25 0 0 1 3.5 2.25 H12.5 A1.25 1.25 0 0 1 13.75 3.5 V10 A1.25 1.25 0 0 1 12.5 11.25 H6.5 L3.5 13.75 V11.25 A1.25 1.25 0 0 1 2.25 10 Z"
    />,
  ],
  ["pulse", <path {...O} d="M1.5 8 H4.5 L6.25 3.5 L9.75 12.5 L11.5 8 H14.5" />],
  ["chevron", <path {...O} strokeWidth={1.75} d="M4 6 L8 10 L12 6" />],
  ["check", CHECK],
]);

export const GLYPH_NAMES: readonly string[] = [...ICONS.keys()];

export function Glyph({ name, className = "vx-glyph" }: { name: string; className?: string }) {
  return (
    <svg className={className} viewBox="0 0 16 16" aria-hidden="true">
      {ICONS.get(name) ?? null}
    </svg>
  );
}
