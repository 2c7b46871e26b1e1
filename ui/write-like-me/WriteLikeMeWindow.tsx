// The write-like-me window: the wizard alone, closing the window on skip and finish.
import { useEffect } from "react";
import { callCommand } from "../shared/bridge";
import { WriteLikeMeWizard } from "./WriteLikeMeWizard";

const close = () => {
  callCommand("close_write_like_me").catch(() => {});
};

export function WriteLikeMeWindow() {
  useEffect(() => {
    document.title = "Write like me";
    // The shell grows the window when the page is zoomed.
    callCommand("onboarding_viewport", { width: window.innerWidth }).catch(() => {});
  }, []);
  return (
    <div className="vx-root onboarding-window">
      <WriteLikeMeWizard skip={close} finish={close} />
    </div>
  );
}
