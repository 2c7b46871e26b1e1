// The frame every wizard step is laid out in: progress, title, lead and
// content above a footer with a left and a right part. The onboarding lays
// its own steps out in it too.
import type { ReactNode } from "react";
import "./wizard.css";

export interface WizardFrameProps {
  // The progress label, such as "Step 2 of 5".
  progress: string;
  // Bars in all, and how many of them are done.
  steps: number;
  done: number;
  title: ReactNode;
  lead: ReactNode;
  children?: ReactNode;
  footLeft?: ReactNode;
  footRight?: ReactNode;
}

export function WizardFrame({ progress, steps, done, title, lead, children, footLeft, footRight }: WizardFrameProps) {
  return (
    <div className="vx-onb onboarding">
      <div className="vx-onb-main">
        <div className="vx-steps" aria-label={progress}>
          {Array.from({ length: steps }, (_, i) => (
            <i key={i} className={i < done ? "is-done" : undefined} />
          ))}
          <span>{progress}</span>
        </div>
        <h2>{title}</h2>
        <p>{lead}</p>
        {children}
      </div>
      <div className="vx-onb-foot">
        {footLeft}
        <div className="onb-foot-right">{footRight}</div>
      </div>
    </div>
  );
}
