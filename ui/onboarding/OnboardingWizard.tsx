// The first-run wizard: five steps in one frame (microphone, speech model,
// typing and shortcut, a first dictation, Write like me), ending with
// complete_onboarding, after which the shell closes the window.
import { type ReactNode, useEffect, useRef, useState } from "react";
import { callCommand, subscribe } from "../shared/bridge";
import { levelRing, modelList, settingsFeed, statusFeed, useFeed } from "../shared/feeds";
import { isMac } from "../shared/format";
import { WizardFrame } from "../write-like-me/WizardFrame";
import { WriteLikeMeWizard } from "../write-like-me/WriteLikeMeWizard";
import { microphoneStore } from "./microphone";
import { MicrophoneStep } from "./MicrophoneStep";
import { ModelStep } from "./ModelStep";
import { STEPS, autoDownload, modelBlock } from "./onboarding-logic";
import { TryStep } from "./TryStep";
import { TypingStep } from "./TypingStep";
import { WriteLikeMeStep } from "./WriteLikeMeStep";
import "./onboarding.css";

const send = (cmd: string, args?: Record<string, unknown>) => {
  callCommand(cmd, args).catch(() => {});
};

interface StepText {
  title: string;
  lead: string;
  primary: string;
}

const STEP_TEXT: Record<number, StepText> = {
  1: {
    title: "Check your microphone",
    lead: "Say a few words. The bars should move while you talk.",
    primary: "Continue",
  },
  2: { title: "Choose a speech model", lead: "Models run on this computer. Nothing you say leaves it.", primary: "Continue" },
  3: {
    title: "Typing and your shortcut",
    lead: "Quorvane writes through your input method, like a keyboard layout does. It never fakes key presses.",
    primary: "Continue",
  },
  4: {
    title: "Try it",
    lead: "Read a sentence aloud. Words with a dotted underline are still a guess; they settle as you keep talking.",
    primary: "Continue",
  },
  5: {
    title: "Write like me",
    lead: "A second shortcut, and Claude rewrites what you said in your own style before it is typed. For emails and messages, not for every dictation.",
    primary: "Set it up",
  },
};

const MAC_TYPING_LEAD =
  "Quorvane types into the field you were in. It checks that field before every word, so text never lands anywhere else.";

export function OnboardingWizard() {
  const { settings, update } = useFeed(settingsFeed);
  const status = useFeed(statusFeed);
  const models = useFeed(modelList);
  const [mic] = useState(() => microphoneStore({ callCommand, subscribe }, levelRing(20)));
  const micState = useFeed(() => mic);
  const [step, setStep] = useState(1);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [launchAtLogin, setLaunchAtLogin] = useState(true);
  const [devices, setDevices] = useState<string[]>([]);
  const [retry, setRetry] = useState(0);
  const [finishError, setFinishError] = useState<string | null>(null);
  // Read only by handlers and effects: the download this view started itself.
  const autoId = useRef<string | null>(null);
  // Models the user downloaded; one of them is never taken as the view's own.
  const userDownloads = useRef(new Set<string>());

  const loaded = settings !== null;
  const device = settings?.input_device ?? "";
  const modelId = settings?.model_id ?? "";
  const running = status?.session_active ?? false;

  useEffect(() => {
    document.title = "Welcome to Quorvane";
    send("onboarding_viewport", { width: window.innerWidth });
    callCommand<unknown>("list_input_devices").then(
      (names) => setDevices(Array.isArray(names) ? names.filter((name) => typeof name === "string") : []),
      () => {},
    );
  }, []);

  const testing = loaded && step === 1;
  useEffect(() => {
    if (!testing) return;
    mic.start();
    return () => mic.stop();
  }, [mic, testing, device, retry]);

  // Back from the system's settings: try the refused microphone again.
  const denied = testing && micState.error === "denied";
  useEffect(() => {
    if (!denied) return;
    const onFocus = () => setRetry((n) => n + 1);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [denied]);

  const { download } = models;
  useEffect(() => {
    if (!loaded || userDownloads.current.has(modelId)) return;
    const id = autoDownload(models.models, modelId, autoId.current);
    if (id === null) return;
    autoId.current = id;
    download(id);
  }, [loaded, models.models, modelId, download]);

  const finish = () => {
    if (running) send("dictation", { action: "stop" });
    setFinishError(null);
    callCommand("complete_onboarding", { launchAtLogin }).catch((e) => {
      // The window stays; step 5 shows why and offers the finish again.
      setWizardOpen(false);
      setFinishError(String(e));
    });
  };

  if (wizardOpen) {
    return (
      <div className="vx-root onboarding-window">
        <WriteLikeMeWizard back={() => setWizardOpen(false)} skip={finish} finish={finish} />
      </div>
    );
  }

  const text = STEP_TEXT[step];
  const blocked = step === 2 ? modelBlock(models.models, models.progress, modelId) : null;
  const next = () => {
    if (!loaded || blocked !== null) return;
    if (step === 4 && running) send("dictation", { action: "stop" });
    if (step < STEPS) setStep(step + 1);
    else setWizardOpen(true);
  };

  let content: ReactNode = null;
  if (!settings) {
    // The frame draws at once; a step's content waits for the settings.
  } else if (step === 1) {
    content = (
      <MicrophoneStep
        device={device}
        devices={devices}
        mic={micState}
        onDevice={(input_device) => update({ input_device })}
      />
    );
  } else if (step === 2) {
    content = (
      <ModelStep
        list={models}
        modelId={modelId}
        onSelect={(model_id) => update({ model_id })}
        onDownload={(id) => {
          if (autoId.current !== null && autoId.current !== id) models.cancel(autoId.current).catch(() => {});
          userDownloads.current.add(id);
          update({ model_id: id });
          models.download(id);
        }}
      />
    );
  } else if (step === 3) {
    content = (
      <TypingStep
        injects={status?.sink_injects ?? false}
        shortcut={settings.shortcut}
        onShortcut={(shortcut) => update({ shortcut })}
      />
    );
  } else if (step === 4) {
    content = (
      <TryStep
        shortcut={settings.shortcut}
        running={running}
        launchAtLogin={launchAtLogin}
        onLaunchAtLogin={setLaunchAtLogin}
        usageStats={settings.usage_stats}
        onUsageStats={(usage_stats) => update({ usage_stats })}
      />
    );
  } else {
    content = <WriteLikeMeStep settings={settings} error={finishError} />;
  }

  return (
    <div className="vx-root onboarding-window">
      <WizardFrame
        progress={`Step ${step} of ${STEPS}`}
        steps={STEPS}
        done={step}
        title={
          <>
            {text.title}
            {step === 5 && <span className="wlm-optional">Optional</span>}
          </>
        }
        lead={step === 3 && isMac() ? MAC_TYPING_LEAD : text.lead}
        footLeft={
          step === 1 ? (
            <span className="vx-caption-label">You can change all of this later.</span>
          ) : (
            <button type="button" className="vx-btn vx-btn--flat" onClick={() => setStep(step - 1)}>
              Back
            </button>
          )
        }
        footRight={
          <>
            {blocked !== null && <span className="vx-caption-label">{blocked}</span>}
            {step === 5 && (
              <button type="button" className="vx-btn vx-btn--flat" onClick={finish}>
                Skip and finish
              </button>
            )}
            <button type="button" className="vx-btn vx-btn--primary" disabled={blocked !== null} onClick={next}>
              {text.primary}
            </button>
          </>
        }
      >
        {content}
      </WizardFrame>
    </div>
  );
}
