// The Feedback page in a real page behind the stand-in shell: what is sent,
// the phases of a send, an edit during a send, and the usage stats switch.
import { describe, expect, it } from "vitest";
import { DIST_DIR, callsOf, loadSettingsWindow, pageForFile, waitForCall } from "./support";
import { SETTINGS } from "../testing/records";

const p = pageForFile(DIST_DIR);

async function open(hold: string[] = [], replies = {}) {
  await loadSettingsWindow(p, { query: { page: "feedback" }, hold, replies });
  await p.page.waitForSelector(".feedback-actions");
}

const box = () => p.page.getByLabel("Feedback", { exact: true });
const mail = () => p.page.getByLabel("Email");
const button = () => p.page.locator(".feedback-actions button");
const captions = () => p.page.locator(".feedback-actions span").allTextContents();
const sent = async () => callsOf(await p.calls(), "send_feedback").map((c) => c.args);

const toPage = async (label: string) => {
  await p.page.click(`.settings-nav .vx-nav:has-text("${label}")`);
  await p.page.locator(".vx-page-title", { hasText: label }).waitFor();
};

describe("the draft", () => {
  it("keeps what was typed across a switch to another page and back", async () => {
    await open();
    await box().fill("the pill hides\nmy cursor");
    await mail().fill("sam@example.org");
    await toPage("General");
    await toPage("Feedback");
    expect(await box().inputValue()).toBe("the pill hides\nmy cursor");
    expect(await mail().inputValue()).toBe("sam@example.org");
    expect(await button().isDisabled()).toBe(false);
  });

  it("is emptied by a send that succeeds while another page shows", async () => {
    await open(["send_feedback"]);
    await box().fill("great app");
    await mail().fill("sam@example.org");
    await button().click();
    await waitForCall(p, "send_feedback");
    await toPage("General");
    await p.release("send_feedback");
    await toPage("Feedback");
    expect(await box().inputValue()).toBe("");
    expect(await mail().inputValue()).toBe("sam@example.org");
  });
});

describe("sending", () => {
  it("keeps Send disabled for white space alone and sends the rest as typed", async () => {
    await open();
    await box().fill("  \n \n ");
    expect(await button().isDisabled()).toBe(true);
    await box().fill("  the pill hides my cursor \n");
    await button().click();
    await p.page.getByText("Sent. Thank you.").waitFor();
    expect(await sent()).toEqual([{ message: "  the pill hides my cursor \n", email: "" }]);
  });

  it("goes through sending to sent, empties the message and keeps the e-mail", async () => {
    await open(["send_feedback"]);
    await box().fill("great app");
    await mail().fill("sam@example.org");
    await button().click();
    await waitForCall(p, "send_feedback");
    expect(await button().textContent()).toBe("Sending");
    expect(await button().isDisabled()).toBe(true);
    expect(await captions()).toEqual([]);
    await p.release("send_feedback");
    await p.page.getByText("Sent. Thank you.").waitFor();
    expect(await box().inputValue()).toBe("");
    expect(await mail().inputValue()).toBe("sam@example.org");
    expect(await button().isDisabled()).toBe(true);
    // Only an edit of the message leaves the sent phase.
    await mail().fill("sam@example.com");
    expect(await captions()).toEqual(["Sent. Thank you."]);
    await box().fill("one more thing");
    expect(await captions()).toEqual([]);
    expect(await button().isDisabled()).toBe(false);
    expect(await sent()).toEqual([{ message: "great app", email: "sam@example.org" }]);
  });

  it("keeps text edited while sending, and sends nothing twice", async () => {
    await open(["send_feedback"]);
    await box().fill("first");
    await button().click();
    await waitForCall(p, "send_feedback");
    await box().fill("first, and more");
    expect(await button().textContent()).toBe("Send");
    expect(await button().isDisabled()).toBe(true);
    await p.release("send_feedback");
    await p.page.getByText("Sent. Thank you.").waitFor();
    expect(await box().inputValue()).toBe("first, and more");
    expect(await button().isDisabled()).toBe(false);
    expect(await sent()).toEqual([{ message: "first", email: "" }]);
  });

  it("shows a failure under the form, keeps the fields and lets the user retry", async () => {
    const failure = "Couldn't send. Check the connection and try again.";
    await open([], { send_feedback: { err: failure } });
    await box().fill("hello");
    await mail().fill("sam@example.org");
    await button().click();
    await p.page.locator(".feedback-error").waitFor();
    expect(await captions()).toEqual([failure]);
    expect(await box().inputValue()).toBe("hello");
    expect(await mail().inputValue()).toBe("sam@example.org");
    expect(await button().isDisabled()).toBe(false);
    expect(await button().textContent()).toBe("Send");
    await mail().fill("");
    expect(await captions()).toEqual([]);
  });
});

describe("usage stats", () => {
  it("sends the switch as usage_stats and sends feedback with it off", async () => {
    await open([], { get_settings: { ok: { ...SETTINGS, usage_stats: false } } });
    const stats = p.page.getByRole("switch", { name: "Share usage stats" });
    expect(await stats.getAttribute("aria-checked")).toBe("false");
    await box().fill("hi");
    await button().click();
    await p.page.getByText("Sent. Thank you.").waitFor();
    await stats.click();
    await waitForCall(p, "set_settings");
    expect(await stats.getAttribute("aria-checked")).toBe("true");
    const set = callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as typeof SETTINGS).usage_stats);
    expect(set).toEqual([true]);
    expect(await sent()).toEqual([{ message: "hi", email: "" }]);
  });
});
