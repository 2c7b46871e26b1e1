// The Write like me wizard's surface; its steps are still to come.
export function WriteLikeMeWizard() {
  return <div className="vx-root onboarding-window" data-placeholder="write-like-me" />;
}
