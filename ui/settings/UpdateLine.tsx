// The footer's version line with the updater's state.
import { useEffect, useState } from "react";
import { callCommand } from "../shared/bridge";
import { updateFeed, useFeed } from "../shared/feeds";
import type { UpdateStatus } from "../shared/records";

const send = (cmd: string) => () => {
  callCommand(cmd).catch(() => {});
};

function LinkButton({ cmd, children }: { cmd: string; children: string }) {
  return (
    <button type="button" className="about-licenses" onClick={send(cmd)}>
      {children}
    </button>
  );
}

function UpdateState({ status }: { status: UpdateStatus | null }) {
  switch (status?.state) {
    case "checking":
      return <span>Checking for updates…</span>;
    case "downloading":
      return <span>Downloading {status.version}…</span>;
    case "ready":
      return <LinkButton cmd="restart_to_update">{`Restart to update to ${status.version}`}</LinkButton>;
    case "up-to-date":
      return (
        <span>
          Up to date · <LinkButton cmd="check_updates">Check again</LinkButton>
        </span>
      );
    case "failed":
      return (
        <span title={status.message}>
          Couldn't check · <LinkButton cmd="check_updates">Try again</LinkButton>
        </span>
      );
    case "idle":
      return <LinkButton cmd="check_updates">Check for updates</LinkButton>;
    default:
      return null;
  }
}

export function UpdateLine() {
  const status = useFeed(updateFeed);
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    callCommand<string>("plugin:app|version").then(
      (v) => {
        if (live) setVersion(String(v));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="vx-caption-label settings-version" aria-live="polite">
      <span>Quorvane {version}</span>
      <UpdateState status={status} />
    </div>
  );
}
