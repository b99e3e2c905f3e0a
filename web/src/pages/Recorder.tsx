// The recording bar's page.
// An empty placeholder until the page itself is written.

export default function Recorder() {
  return null;
}
