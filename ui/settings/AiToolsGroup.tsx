// Whether AI tools on this computer may use the program, and the command
// that connects one.
import { useEffect, useState } from "react";
import { callCommand } from "../shared/bridge";
import { Group, Row, Switch } from "../shared/controls";
import { Glyph } from "../shared/Glyph";
import type { PageProps } from "./SettingsWindow";

export function AiToolsGroup({ settings, update }: PageProps) {
  const [command, setCommand] = useState("");
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let live = true;
    callCommand<string>("mcp_command").then(
      (text) => {
        if (live && typeof text === "string") setCommand(text);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const copy = () => {
    navigator.clipboard?.writeText(command).then(
      () => setCopied(true),
      () => {},
    );
  };
  return (
    <Group title="AI tools">
      <Row
        title="Let AI tools use Quorvane"
        sub="AI tools on this computer, like Claude Code, can transcribe audio files, search your past dictations, change word fixes and some settings, send feedback when you ask them to, and read Quorvane's state and log. What they read goes to the AI service you use."
      >
        <Switch label="Let AI tools use Quorvane" checked={settings.mcp_enabled} onChange={(v) => update({ mcp_enabled: v })} />
      </Row>
      {settings.mcp_enabled && command !== "" && (
        <Row title="Connect Claude Code" sub={<code className="vx-mono">{command}</code>}>
          <button type="button" className="vx-btn vx-btn--small" onClick={copy}>
            <Glyph name="copy" />
            {copied ? "Copied" : "Copy"}
          </button>
        </Row>
      )}
    </Group>
  );
}
