// The overlay window's surface; the pill itself is still to come.
export function OverlaySurface() {
  return <div className="overlay-root" data-placeholder="overlay" />;
}
