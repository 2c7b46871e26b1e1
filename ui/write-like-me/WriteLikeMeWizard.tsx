// The Write like me wizard: the Claude key when none is stored yet, the
// user's messages or their own assistant's answer, then the style to keep.
// The window of its own and the onboarding both show it, each with its own
// back, skip and finish actions.
import { type ReactNode, useState } from "react";
import { callCommand } from "../shared/bridge";
import type { SettingsSnapshot } from "../shared/feed-logic";
import { settingsFeed, useFeed } from "../shared/feeds";
import type { Settings } from "../shared/records";
import { useKeyStored } from "./key-stored";
import { OffDeviceNotice, WlmShortcut } from "./pieces";
import { WizardFrame } from "./WizardFrame";
import {
  ASSISTANT_PROMPT,
  type Source,
  type Step,
  finishedSettings,
  isBlank,
  progressLabel,
  sameShortcut,
  stepList,
} from "./wizard-logic";

export interface WizardActions {
  // None in a window of its own: the first step then has no "Back".
  back?: () => void;
  skip: () => void;
  finish: () => void;
}

const CONSOLE_HOST = "console.anthropic.com";
const KEY_PLACEHOLDER = "sk-ant-…";
const MESSAGES_PLACEHOLDER =
  "Hi Ivor, thanks for the quick turnaround. Two things before we sign…\n\nSalut l'équipe, petit point rapide sur la démo de jeudi…";

export function WriteLikeMeWizard(props: WizardActions) {
  const [keyStored] = useKeyStored();
  const { settings, apply } = useFeed(settingsFeed);
  if (keyStored === null || settings === null) return null;
  return <Steps {...props} steps={stepList(keyStored)} settings={settings} apply={apply} />;
}

function Steps({
  back,
  skip,
  finish,
  steps,
  settings,
  apply,
}: WizardActions & {
  steps: Step[];
  settings: Settings;
  apply: SettingsSnapshot["apply"];
}) {
  const [step, setStep] = useState<Step>(steps[0]);
  const [keyText, setKeyText] = useState("");
  const [messages, setMessages] = useState("");
  const [source, setSource] = useState<Source>("messages");
  const [promptCopied, setPromptCopied] = useState(false);
  const [style, setStyle] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const place = steps.indexOf(step);
  const failed = (e: unknown) => {
    setBusy(false);
    setError(String(e));
  };
  const showStyle = (from: Source, text: string) => {
    setSource(from);
    setStyle(text);
    setError(null);
    setStep("style");
  };

  const saveKey = () => {
    setBusy(true);
    setError(null);
    callCommand("set_claude_key", { key: keyText }).then(() => {
      setBusy(false);
      setStep("writing");
    }, failed);
  };
  const describe = () => {
    setBusy(true);
    setError(null);
    callCommand<string>("style_from_messages", { messages }).then((described) => {
      setBusy(false);
      showStyle("messages", described);
    }, failed);
  };
  const copyPrompt = () => {
    const select = () => (document.getElementById("wlm-prompt") as HTMLTextAreaElement | null)?.select();
    const clipboard = navigator.clipboard;
    if (!clipboard) {
      select();
      return;
    }
    clipboard.writeText(ASSISTANT_PROMPT).then(() => setPromptCopied(true), select);
  };
  const done = () => {
    setBusy(true);
    apply(finishedSettings(settings, style))
      .then(() => callCommand("style_setup_completed", { source }))
      .then(() => {
        setBusy(false);
        finish();
      }, failed);
  };

  const errorLine = error !== null && <p className="vx-caption-label feedback-error">{error}</p>;
  const skipButton = (
    <button type="button" className="vx-btn vx-btn--flat" onClick={skip}>
      Skip for now
    </button>
  );
  const primary = (label: string, disabled: boolean, onClick: () => void) => (
    <button type="button" className="vx-btn vx-btn--primary" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );

  let title: string;
  let lead: ReactNode;
  let content: ReactNode;
  let footRight: ReactNode;
  if (step === "key") {
    title = "Your Claude API key";
    lead = (
      <>
        Create a key at <code className="vx-mono">{CONSOLE_HOST}</code> and paste it here. A Claude Pro or Max plan
        doesn't cover it: the API is billed separately, a fraction of a cent per dictation.
      </>
    );
    content = (
      <>
        <input
          className="feedback-text key-input wizard-key"
          type="password"
          aria-label="Claude API key"
          autoComplete="off"
          spellCheck={false}
          placeholder={KEY_PLACEHOLDER}
          value={keyText}
          onChange={(e) => setKeyText(e.target.value)}
        />
        <p className="vx-caption-label">Saved on this computer only, in its own private file. You can remove it in Settings.</p>
        {errorLine}
        <OffDeviceNotice />
      </>
    );
    footRight = (
      <>
        {skipButton}
        {primary("Continue", isBlank(keyText) || busy, saveKey)}
      </>
    );
  } else if (step === "writing") {
    title = "How you write";
    lead =
      "Paste 3 to 5 messages you sent: emails, chat messages, in every language you write in. Claude describes your style from them.";
    content = (
      <>
        <textarea
          id="wlm-messages"
          className="feedback-text"
          rows={7}
          aria-label="Messages you wrote"
          placeholder={MESSAGES_PLACEHOLDER}
          value={messages}
          onChange={(e) => setMessages(e.target.value)}
        />
        <p className="vx-caption-label">Sent to Claude once to describe your style, then not kept.</p>
        {errorLine}
        <div className="wlm-alt">
          <div className="vx-row-title">Or ask your own assistant</div>
          <div className="vx-row-sub">
            If Claude or ChatGPT already knows how you write, run this prompt there, then paste its answer on the next
            step.
          </div>
          <textarea
            id="wlm-prompt"
            className="feedback-text wlm-prompt"
            rows={3}
            aria-label="Prompt for your assistant"
            readOnly
            value={ASSISTANT_PROMPT}
          />
          <div className="feedback-actions">
            <button type="button" className="vx-btn vx-btn--small" onClick={copyPrompt}>
              {promptCopied ? "Copied" : "Copy prompt"}
            </button>
            <button
              type="button"
              className="vx-btn vx-btn--small"
              onClick={() => showStyle(promptCopied ? "prompt" : "own", settings.write_like_me_style)}
            >
              Paste the answer
            </button>
          </div>
        </div>
      </>
    );
    footRight = (
      <>
        {skipButton}
        {primary(busy ? "Claude is reading…" : "Continue", isBlank(messages) || busy, describe)}
      </>
    );
  } else {
    title = "Your style";
    lead =
      source === "messages"
        ? "Claude wrote this from your messages. Edit anything you like."
        : "Paste your assistant's answer, or a few lines on how you write.";
    content = (
      <>
        {errorLine}
        <textarea
          id="write-like-me-style"
          className="feedback-text"
          rows={8}
          aria-label="Your style"
          value={style}
          onChange={(e) => setStyle(e.target.value)}
        />
        {sameShortcut(settings) ? (
          <p className="vx-caption-label feedback-error">
            Write like me has the same shortcut as dictation. Pick another one in Settings to use it.
          </p>
        ) : (
          <p className="vx-row-sub">
            Then click into any text field, press <WlmShortcut settings={settings} /> and talk.
          </p>
        )}
      </>
    );
    footRight = primary("Finish", isBlank(style), done);
  }

  const footLeft =
    place === 0 && !back ? (
      <span className="vx-caption-label">You can change all of this later in Settings.</span>
    ) : (
      <button
        type="button"
        className="vx-btn vx-btn--flat"
        onClick={() => (place === 0 ? back?.() : setStep(steps[place - 1]))}
      >
        Back
      </button>
    );

  return (
    <WizardFrame
      progress={progressLabel(place + 1, steps.length)}
      steps={steps.length}
      done={place + 1}
      title={title}
      lead={lead}
      footLeft={footLeft}
      footRight={footRight}
    >
      {content}
    </WizardFrame>
  );
}
