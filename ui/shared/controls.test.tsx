import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { GLYPH_NAMES, Glyph } from "./Glyph";
import { Group, KeyCaps, LevelBars, Notice, Row, Select, Switch, barHeight } from "./controls";

const html = (el: React.ReactElement) => renderToStaticMarkup(el);

describe("LevelBars", () => {
  it.each([
    [0, 18, 3],
    [0.06, 18, 3],
    [0.25, 18, 5],
    [0.5, 18, 9],
    [1, 18, 18],
    [0.5, 40, 20],
    [1, 28, 28],
  ])("level %f of max %i is %i px", (level, max, px) => {
    expect(barHeight(level, max)).toBe(px);
  });

  it("greys bars below 0.06 and sets the container height only when wide", () => {
    expect(html(<LevelBars bars={[0, 0.059, 0.06, 1]} />)).toBe(
      '<span class="vx-level" aria-hidden="true">' +
        '<i class="is-off" style="height:3px"></i><i class="is-off" style="height:3px"></i>' +
        '<i style="height:3px"></i><i style="height:18px"></i></span>',
    );
    expect(html(<LevelBars bars={[]} wide max={40} />)).toBe(
      '<span class="vx-level vx-level--wide" aria-hidden="true" style="height:40px"></span>',
    );
  });
});

describe("Switch", () => {
  it.each([
    [{ checked: true }, 'aria-checked="true" aria-label="Start at login"'],
    [{ checked: false, disabled: true }, 'aria-checked="false" aria-label="Start at login" aria-disabled="true"'],
  ])("%j", (props, attributes) => {
    const markup = html(<Switch label="Start at login" onChange={() => {}} {...props} />);
    expect(markup).toBe(`<button type="button" class="vx-switch" role="switch" ${attributes}></button>`);
  });
});

describe("Row and Group", () => {
  it("leave out the parts they were not given", () => {
    expect(html(<Row title="Mode" sub="" />)).toBe(
      '<div class="vx-row"><div class="vx-row-text"><div class="vx-row-title">Mode</div></div></div>',
    );
    expect(html(<Group />)).toBe('<section class="vx-group"><div class="vx-list"></div></section>');
  });

  it("put the sub line under the title and the control after the text", () => {
    expect(
      html(
        <Group title="Shortcut" desc="How dictation starts">
          <Row title="Mode" sub="Toggle or hold">
            <b>control</b>
          </Row>
        </Group>,
      ),
    ).toBe(
      '<section class="vx-group"><h2 class="vx-group-title">Shortcut</h2>' +
        '<p class="vx-group-desc">How dictation starts</p><div class="vx-list">' +
        '<div class="vx-row"><div class="vx-row-text"><div class="vx-row-title">Mode</div>' +
        '<div class="vx-row-sub">Toggle or hold</div></div><b>control</b></div></div></section>',
    );
  });
});

describe("Glyph, KeyCaps, Notice", () => {
  it("draws every icon of the set and nothing for an unknown name", () => {
    for (const name of GLYPH_NAMES) expect(html(<Glyph name={name} />)).toMatch(/<(path|rect|circle) /);
    expect(html(<Glyph name="nope" />)).toBe('<svg class="vx-glyph" viewBox="0 0 16 16" aria-hidden="true"></svg>');
    expect(GLYPH_NAMES).toHaveLength(16);
  });

  it("shows one cap per key", () => {
    expect(html(<KeyCaps accel="Ctrl+Alt+Space" />)).toBe(
      '<span class="vx-keys"><span class="vx-key">Ctrl</span><span class="vx-key">Alt</span>' +
        '<span class="vx-key">Space</span></span>',
    );
  });

  it("marks its kind and renders text as text", () => {
    const markup = html(
      <Notice kind="error" glyph="error" action={<button>Retry</button>}>
        {"<img src=x onerror=alert(1)>"}
      </Notice>,
    );
    expect(markup).toMatch(/^<div class="vx-notice vx-notice--error" role="status"><svg /);
    expect(markup).toContain('<div class="notice-body">&lt;img src=x onerror=alert(1)&gt;</div><button>Retry</button>');
  });
});

describe("Select", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta", sub: "default" },
  ];
  it.each([
    ["b", false, "Beta", ""],
    ["zeta", false, "zeta", ""],
    ["a", true, "Alpha", ' disabled=""'],
  ])("value %s, disabled %s, shows %s", (value, disabled, shown, extra) => {
    const markup = html(<Select label="Pick" value={value} options={options} disabled={disabled} onChange={() => {}} />);
    expect(markup).toBe(
      '<div class="vx-select"><button type="button" class="vx-select-btn" aria-haspopup="listbox" ' +
        `aria-expanded="false" aria-label="Pick"${extra}><span class="vx-select-label">${shown}</span>` +
        '<svg class="vx-chev" viewBox="0 0 16 16" aria-hidden="true"><path fill="none" stroke="currentColor" ' +
        'stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" d="M4 6 L8 10 L12 6"></path></svg></button></div>',
    );
  });
});
