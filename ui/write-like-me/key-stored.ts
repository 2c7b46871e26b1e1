// Whether a Claude API key is stored, asked when the view appears and again
// whenever `askAgain` changes; a failed question keeps the last answer.
import { useEffect, useState } from "react";
import { callCommand } from "../shared/bridge";

export function useKeyStored(askAgain: unknown = null): [boolean | null, (stored: boolean) => void] {
  const [stored, setStored] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    callCommand<boolean>("has_claude_key").then(
      (answer) => {
        if (live) setStored(answer === true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [askAgain]);
  return [stored, setStored];
}
