import "./FeedbackPage.css";
import { useState } from "react";
import { Group, Row, Switch } from "../../shared/controls";
import { callCommand } from "../../shared/bridge";
import type { PageProps } from "../SettingsWindow";
import { feedbackDraft } from "./feedback-draft";

type Phase = "idle" | "sending" | "sent";

const STATS_SUB =
  "Helps decide what to improve: app version, city, which model and settings you use, how long each dictation was, how many words, how many words Only my voice left out, what stopped it, when you close the pill, whether Write like me rewrote it and whether its style setup was finished. Never what you say, and nothing that points to you.";

export function FeedbackPage({ settings, update }: PageProps) {
  const [message, setMessage] = useState(feedbackDraft.message);
  const [email, setEmail] = useState(feedbackDraft.email);
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState<string | null>(null);
  // Apart from the phase: editing during a send shows "Send" again, but a
  // second send waits until the first has answered.
  const [inFlight, setInFlight] = useState(false);

  const send = () => {
    const sent = message;
    setPhase("sending");
    setError(null);
    setInFlight(true);
    callCommand("send_feedback", { message: sent, email }).then(
      () => {
        setPhase("sent");
        // Text typed while sending is not the text that was sent: keep it.
        // The draft too, when the page was switched away meanwhile.
        if (feedbackDraft.message === sent) feedbackDraft.message = "";
        setMessage((current) => (current === sent ? "" : current));
        setInFlight(false);
      },
      (e) => {
        setPhase("idle");
        setError(String(e));
        setInFlight(false);
      },
    );
  };

  return (
    <>
      <section className="vx-group">
        <h2 className="vx-group-title">Send feedback</h2>
        <p className="vx-group-desc">
          Something wrong, missing or great? It goes straight to the people making Quorvane, with the app version and your
          operating system. Nothing else is attached.
        </p>
        <textarea
          className="feedback-text"
          aria-label="Feedback"
          rows={6}
          value={message}
          onChange={(e) => {
            setMessage(e.target.value);
            feedbackDraft.message = e.target.value;
            setPhase("idle");
            setError(null);
          }}
        />
        <input
          type="email"
          className="feedback-text feedback-email"
          aria-label="Email"
          placeholder="Email, if you'd like an answer"
          value={email}
          onChange={(e) => {
            setEmail(e.target.value);
            feedbackDraft.email = e.target.value;
            setError(null);
          }}
        />
        <div className="feedback-actions">
          <button
            type="button"
            className="vx-btn"
            disabled={message.trim() === "" || phase === "sending" || inFlight}
            onClick={send}
          >
            {phase === "sending" ? "Sending" : "Send"}
          </button>
          {phase === "sent" && <span className="vx-caption-label">Sent. Thank you.</span>}
          {error !== null && <span className="vx-caption-label feedback-error">{error}</span>}
        </div>
      </section>
      <Group title="Usage stats">
        <Row title="Share usage stats" sub={STATS_SUB}>
          <Switch label="Share usage stats" checked={settings.usage_stats} onChange={(v) => update({ usage_stats: v })} />
        </Row>
      </Group>
    </>
  );
}
