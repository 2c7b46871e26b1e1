// The first-run wizard's surface; its steps are still to come.
export function OnboardingWizard() {
  return <div className="vx-root onboarding-window" data-placeholder="onboarding" />;
}
