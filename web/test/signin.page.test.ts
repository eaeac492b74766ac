// The sign-in dialog and the gate form in the page overlays, over the fake core.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { SIGNED_IN_USER, mainPageCore, until, waitForCall } from "./main-page-core.ts";
import type { Rule } from "./harness/fake-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const DIALOG = "#otpLoginModal";
const GATE = "#authGateForm";
const SENT = { value: { success: true } };

/** What one surface shows: its visible step, errors, hint, buttons and focus. */
function surfaceState(opened: OpenedPage, root: string) {
  return opened.page.evaluate((r) => {
    const el = document.querySelector(r)!;
    const q = (name: string) => el.querySelector<HTMLElement>(`[data-signin="${name}"]`)!;
    const shownText = (name: string) => (q(name).classList.contains("hidden") ? null : q(name).textContent);
    const boxes = Array.from(el.querySelectorAll<HTMLInputElement>(".otp-code-input"));
    const step = Array.from(el.querySelectorAll<HTMLElement>("[data-signin-step]")).find((s) => !s.classList.contains("hidden"));
    const button = (name: string) => `${q(name).textContent}${(q(name) as HTMLButtonElement).disabled ? " [off]" : ""}`;
    return {
      step: step?.dataset.signinStep ?? null,
      emailError: shownText("email-error"),
      hint: shownText("hint"),
      codeError: shownText("code-error"),
      boxes: boxes.map((b) => b.value).join("|"),
      focus: document.activeElement === q("email") ? "email" : boxes.indexOf(document.activeElement as HTMLInputElement),
      send: button("send"),
      verify: button("verify"),
      resend: button("resend"),
    };
  }, root);
}

async function openSignedOut(overrides: Record<string, Rule> = {}, clock = false): Promise<OpenedPage> {
  const opened = await harness.open("/", { core: mainPageCore({ request_otp: SENT, ...overrides }), clock, reducedMotion: true });
  await waitForCall(opened, "auth_get_current_user");
  await until(() => opened.page.evaluate(() => !document.getElementById("usageAuthOverlay")!.classList.contains("hidden")), "the overlay");
  return opened;
}

async function openDialog(opened: OpenedPage): Promise<void> {
  await opened.page.click('.app-nav button:text-is("Help")');
  await opened.page.click("#signInButton");
  await until(() => opened.page.evaluate((d) => !document.querySelector(d)!.classList.contains("hidden"), DIALOG), "the dialog");
}

async function pasteCode(opened: OpenedPage, root: string, box: number, text: string): Promise<void> {
  await opened.page.evaluate(
    ([r, i, t]) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      const target = document.querySelectorAll<HTMLInputElement>(`${r} .otp-code-input`)[i]!;
      target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [root, box, text] as const,
  );
}

async function sendFromDialog(opened: OpenedPage, email: string): Promise<void> {
  await opened.page.fill(`${DIALOG} [data-signin="email"]`, email);
  await opened.page.click(`${DIALOG} [data-signin="send"]`);
}

test("the dialog checks the address, offers a near-miss provider once, and sends it trimmed", async () => {
  const opened = await openSignedOut();
  const { page, core } = opened;
  await openDialog(opened);
  assert.equal((await surfaceState(opened, DIALOG)).focus, "email");

  const refused: [string, string][] = [
    ["   ", "Please enter your email address"],
    ["a..b@x.io", "Please enter a valid email address"],
    ["a@-x.com", "Please enter a valid email address"],
  ];
  for (const [email, message] of refused) {
    await sendFromDialog(opened, email);
    assert.equal((await surfaceState(opened, DIALOG)).emailError, message, email);
  }
  assert.equal((await core.calls("request_otp")).length, 0);

  // A near miss is held once with the suggestion; its click only fills the box.
  await sendFromDialog(opened, "  ada@gmial.com ");
  let state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.emailError, state.hint, state.step], [null, "Did you mean ada@gmail.com?", "email"]);
  await page.click(`${DIALOG} [data-signin="suggestion"]`);
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([await page.inputValue(`${DIALOG} [data-signin="email"]`), state.hint, state.focus], ["ada@gmail.com", null, "email"]);
  assert.equal((await core.calls("request_otp")).length, 0);

  // The held text, sent again (here by Enter), goes out as typed, trimmed.
  await page.fill(`${DIALOG} [data-signin="email"]`, " ada@gmial.com");
  await page.press(`${DIALOG} [data-signin="email"]`, "Enter");
  await waitForCall(opened, "request_otp");
  assert.deepEqual((await core.calls("request_otp")).map((c) => c.args), [{ email: "ada@gmial.com" }]);
  await until(async () => (await surfaceState(opened, DIALOG)).step === "verify", "the verify step");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.focus, state.verify], [0, "Verify & sign in [off]"]);
  // Real time runs here, so a slow machine may already show 59s; the countdown's
  // exact steps are checked on the page clock below.
  assert.match(state.resend ?? "", /^Resend code \((60|59|58)s\) \[off\]$/);
  assert.equal(await page.textContent(`${DIALOG} [data-signin="sent-to"]`), "ada@gmial.com");
  assert.equal(await page.textContent(`${DIALOG} [data-signin="live"]`), "Code sent to ada@gmial.com.");

  // "Change email", then an internationalised ending goes straight out.
  await page.click(`${DIALOG} [data-signin="change-email"]`);
  await sendFromDialog(opened, "a@b.xn--p1ai");
  await waitForCall(opened, "request_otp", 2);
  assert.deepEqual((await core.calls("request_otp"))[1]!.args, { email: "a@b.xn--p1ai" });
  opened.assertClean();
  await opened.close();
});

test("send failures show their text and give the button back", async () => {
  const cases: [Rule, string][] = [
    [{ value: { success: false, error: "Email rate limit exceeded" } }, "Email rate limit exceeded"],
    [{ value: { success: false } }, "Failed to send code. Please try again."],
    [{ reject: "bridge gone" }, "An error occurred. Please try again."],
  ];
  for (const [answer, text] of cases) {
    const opened = await openSignedOut({ request_otp: answer });
    await openDialog(opened);
    await sendFromDialog(opened, "ada@example.com");
    await waitForCall(opened, "request_otp");
    await until(async () => (await surfaceState(opened, DIALOG)).emailError !== null, "the error");
    const state = await surfaceState(opened, DIALOG);
    assert.deepEqual([state.step, state.emailError, state.send], ["email", text, "Send code"], text);
    opened.assertClean();
    await opened.close();
  }
});

test("code boxes take digits only, paste whole codes and refuse an incomplete one", async () => {
  const opened = await openSignedOut({ verify_otp: { hold: true } });
  const { page, core } = opened;
  await openDialog(opened);
  await sendFromDialog(opened, "ada@example.com");
  await until(async () => (await surfaceState(opened, DIALOG)).step === "verify", "the verify step");

  await pasteCode(opened, DIALOG, 0, "12-34-56");
  let state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.boxes, state.focus, state.verify], ["1|2|3|4|5|6", 5, "Verify & sign in"]);

  await pasteCode(opened, DIALOG, 4, "123");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.boxes, state.focus, state.verify], ["1|2|3|||", 2, "Verify & sign in [off]"]);

  await pasteCode(opened, DIALOG, 3, "no digits");
  assert.equal((await surfaceState(opened, DIALOG)).boxes, "1|2|3|||");

  // Typing: a letter is refused, a digit moves on, Backspace empties then steps back.
  const box = (i: number) => `${DIALOG} .otp-code-input >> nth=${i}`;
  await page.focus(box(3));
  await page.keyboard.press("x");
  await page.keyboard.press("7");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.boxes, state.focus], ["1|2|3|7||", 4]);
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Backspace");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.boxes, state.focus], ["1|2|3|||", 3]);
  await page.keyboard.press("ArrowLeft");
  assert.equal((await surfaceState(opened, DIALOG)).focus, 2);

  await page.keyboard.press("Enter");
  state = await surfaceState(opened, DIALOG);
  assert.equal(state.codeError, "Please enter the 6-digit code");
  assert.equal((await core.calls("verify_otp")).length, 0);

  await pasteCode(opened, DIALOG, 0, "654321");
  await page.keyboard.press("Enter");
  await waitForCall(opened, "verify_otp");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.codeError, state.verify], [null, "Signing in… [off]"]);
  assert.deepEqual((await core.calls("verify_otp"))[0]!.args, { email: "ada@example.com", token: "654321" });
  await core.release("verify_otp", { value: { success: false, error: "Token has expired or is invalid" } });
  await until(async () => (await surfaceState(opened, DIALOG)).codeError !== null, "the code error");
  state = await surfaceState(opened, DIALOG);
  assert.deepEqual([state.codeError, state.verify], ["Token has expired or is invalid", "Verify & sign in"]);
  assert.equal(await page.textContent(`${DIALOG} [data-signin="live"]`), "Token has expired or is invalid");

  await core.answer("verify_otp", { reject: "bridge gone" });
  await page.click(`${DIALOG} [data-signin="verify"]`);
  await until(async () => (await surfaceState(opened, DIALOG)).codeError === "An error occurred. Please try again.", "the failure");
  assert.equal(await page.textContent(`${DIALOG} [data-signin="live"]`), "Verification failed. Please try again.");
  opened.assertClean();
  await opened.close();
});

test("the resend countdown runs a minute on the page clock and a resend restarts it", async () => {
  const opened = await openSignedOut({}, true);
  const { page, core } = opened;
  await openDialog(opened);
  await sendFromDialog(opened, "ada@example.com");
  await until(async () => (await surfaceState(opened, DIALOG)).step === "verify", "the verify step");
  const resend = async () => (await surfaceState(opened, DIALOG)).resend;
  assert.equal(await resend(), "Resend code (60s) [off]");
  await page.clock.runFor(1000);
  assert.equal(await resend(), "Resend code (59s) [off]");
  await page.clock.runFor(58_000);
  assert.equal(await resend(), "Resend code (1s) [off]");
  await page.clock.runFor(1000);
  assert.equal(await resend(), "Resend code");

  await page.click(`${DIALOG} [data-signin="resend"]`);
  await waitForCall(opened, "request_otp", 2);
  assert.deepEqual((await core.calls("request_otp")).map((c) => c.args.email), ["ada@example.com", "ada@example.com"]);
  await until(async () => (await resend()) === "Resend code (60s) [off]", "the restarted countdown");
  await page.clock.runFor(30_000);
  assert.equal(await resend(), "Resend code (30s) [off]");

  // A refused resend gives the button back with its text; the count is not restarted.
  await page.clock.runFor(30_000);
  await core.answer("request_otp", { value: { success: false } });
  await page.click(`${DIALOG} [data-signin="resend"]`);
  await until(async () => (await surfaceState(opened, DIALOG)).codeError === "Failed to resend code", "the resend failure");
  assert.equal(await resend(), "Resend code");
  opened.assertClean();
  await opened.close();
});

test("a code accepted in the dialog signs in, remembers the address and welcomes for two seconds", async () => {
  const opened = await openSignedOut(
    {
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", lastSignInEmail: "old@example.com" } } },
      verify_otp: { value: { success: true, data: { user: SIGNED_IN_USER } } },
    },
    true,
  );
  const { page, core } = opened;
  await openDialog(opened);
  // Prefilled from the last sign-in, with the send button ready.
  await until(async () => (await page.inputValue(`${DIALOG} [data-signin="email"]`)) === "old@example.com", "the prefill");
  assert.equal(await page.evaluate((d) => document.activeElement === document.querySelector(`${d} [data-signin="send"]`), DIALOG), true);
  await sendFromDialog(opened, "ada@example.com");
  await until(async () => (await surfaceState(opened, DIALOG)).step === "verify", "the verify step");
  await pasteCode(opened, DIALOG, 0, "123456");
  await page.click(`${DIALOG} [data-signin="verify"]`);
  await until(async () => (await surfaceState(opened, DIALOG)).step === "success", "the welcome");
  await until(() => page.evaluate(() => !document.getElementById("accountChip")!.classList.contains("hidden")), "the account chip");
  assert.equal(await page.textContent(`${DIALOG} [data-signin="success-text"]`), "Welcome back!");
  assert.deepEqual((await core.calls("update_config")).map((c) => c.args), [{ partial: { user: { lastSignInEmail: "ada@example.com" } } }]);
  const dialogShown = () => page.evaluate((d) => !document.querySelector(d)!.classList.contains("hidden"), DIALOG);
  assert.equal(await dialogShown(), true);
  await page.clock.runFor(1999);
  assert.equal(await dialogShown(), true);
  await page.clock.runFor(1);
  assert.equal(await dialogShown(), false);
  // Hidden means reset: the next opening starts at an empty address step.
  assert.deepEqual((await surfaceState(opened, DIALOG)).step, "email");
  opened.assertClean();
  await opened.close();
});

test("the dialog's focus trap wraps Tab and Shift+Tab; close and backdrop hide it", async () => {
  const opened = await openSignedOut();
  const { page } = opened;
  await openDialog(opened);
  const focused = () => page.evaluate(() => (document.activeElement as HTMLElement).dataset.signin ?? document.activeElement!.id);
  await page.focus(`${DIALOG} [data-signin="send"]`);
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "close");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "send");
  await page.click(`${DIALOG} [data-signin="close"]`);
  assert.equal(await page.evaluate((d) => document.querySelector(d)!.classList.contains("hidden"), DIALOG), true);
  await page.click("#signInButton");
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate((d) => document.querySelector(d)!.classList.contains("hidden"), DIALOG), true);
  opened.assertClean();
  await opened.close();
});

/** Where the gate form is: the id of the overlay holding it, "home", or another parent's id. */
function gatePlace(opened: OpenedPage) {
  return opened.page.evaluate((g) => {
    const form = document.querySelector(g)!;
    const overlay = form.closest<HTMLElement>(".page-blur-overlay");
    const where = overlay ? overlay.id : form.parentElement!.id === "authGateFormHome" ? "home" : form.parentElement!.id;
    return {
      where,
      shown: !form.classList.contains("hidden"),
      overlays: Array.from(document.querySelectorAll<HTMLElement>(".page-blur-overlay"))
        .filter((o) => !o.classList.contains("hidden") && o.getAttribute("aria-hidden") === "false")
        .map((o) => o.id),
    };
  }, GATE);
}

test("the gate form follows the current screen's overlay and pauses on success before unlocking it", async () => {
  const opened = await openSignedOut(
    {
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", lastSignInEmail: "ada@example.com" } } },
      verify_otp: { value: { success: true, data: { user: SIGNED_IN_USER } } },
    },
    true,
  );
  const { page, core } = opened;
  assert.deepEqual(await gatePlace(opened), { where: "usageAuthOverlay", shown: true, overlays: ["usageAuthOverlay"] });
  await until(async () => (await page.inputValue(`${GATE} [data-signin="email"]`)) === "ada@example.com", "the prefill");
  assert.equal(
    await page.evaluate(() => document.querySelector("#usageAuthOverlay .overlay-auth")!.classList.contains("overlay-auth--form")),
    true,
  );

  await page.click('.app-nav button:text-is("Help")');
  assert.deepEqual(await gatePlace(opened), { where: "home", shown: false, overlays: [] });
  // No overlay on Help: the core's sign-in request opens the dialog.
  await core.emit("show-otp-modal");
  assert.equal(await page.evaluate((d) => !document.querySelector(d)!.classList.contains("hidden"), DIALOG), true);
  await page.click(`${DIALOG} [data-signin="close"]`);

  await page.click('.app-nav button:text-is("Dictionary")');
  assert.deepEqual(await gatePlace(opened), { where: "dictionaryAuthOverlay", shown: true, overlays: ["dictionaryAuthOverlay"] });
  // With the form in an overlay, the request only focuses its address box.
  await page.focus(".app-nav button >> nth=0");
  await core.emit("show-otp-modal");
  assert.equal(await page.evaluate((d) => document.querySelector(d)!.classList.contains("hidden"), DIALOG), true);
  assert.equal((await surfaceState(opened, GATE)).focus, "email");

  // A send while one is in flight is ignored.
  await core.answer("request_otp", { hold: true });
  await page.fill(`${GATE} [data-signin="email"]`, " Ada@Example.com ");
  await page.press(`${GATE} [data-signin="email"]`, "Enter");
  await waitForCall(opened, "request_otp");
  await page.press(`${GATE} [data-signin="email"]`, "Enter");
  assert.equal((await surfaceState(opened, GATE)).send, "Sending… [off]");
  await core.release("request_otp", SENT);
  await until(async () => (await surfaceState(opened, GATE)).step === "verify", "the verify step");
  assert.deepEqual((await core.calls("request_otp")).map((c) => c.args), [{ email: "Ada@Example.com" }]);
  assert.equal((await surfaceState(opened, GATE)).focus, 0);

  await pasteCode(opened, GATE, 0, "246810");
  await page.press(`${GATE} .otp-code-input >> nth=5`, "Enter");
  await until(async () => (await surfaceState(opened, GATE)).step === "success", "the success step");
  assert.equal(await page.textContent(`${GATE} [data-signin="success-text"]`), "Unlocking your workspace…");
  assert.deepEqual((await core.calls("update_config")).map((c) => c.args), [{ partial: { user: { lastSignInEmail: "Ada@Example.com" } } }]);
  // The core's own sign-in event lands during the pause: the form stays on its success step.
  await core.emit("auth-state-changed", { authenticated: true, user: SIGNED_IN_USER });
  assert.deepEqual(await gatePlace(opened), { where: "dictionaryAuthOverlay", shown: true, overlays: ["dictionaryAuthOverlay"] });
  await page.clock.runFor(899);
  assert.equal((await surfaceState(opened, GATE)).step, "success");
  await page.clock.runFor(1);
  assert.deepEqual(await gatePlace(opened), { where: "home", shown: false, overlays: [] });
  assert.equal(await page.evaluate(() => document.getElementById("accountEmail")!.textContent), "ada@example.com");
  // Sent home means reset.
  assert.equal((await surfaceState(opened, GATE)).step, "email");
  opened.assertClean();
  await opened.close();
});

test("a sign-out during the pause after an accepted code is not undone when the pause ends", async () => {
  const opened = await openSignedOut({ verify_otp: { value: { success: true, data: { user: SIGNED_IN_USER } } } }, true);
  const { page, core } = opened;
  await page.fill(`${GATE} [data-signin="email"]`, "ada@example.com");
  await page.press(`${GATE} [data-signin="email"]`, "Enter");
  await until(async () => (await surfaceState(opened, GATE)).step === "verify", "the verify step");
  await pasteCode(opened, GATE, 0, "246810");
  await page.press(`${GATE} .otp-code-input >> nth=5`, "Enter");
  await until(async () => (await surfaceState(opened, GATE)).step === "success", "the success step");
  await core.emit("auth-state-changed", { authenticated: true, user: SIGNED_IN_USER });
  await core.emit("auth-state-changed", { authenticated: false, user: null });
  await page.clock.runFor(1000);
  const shown = () =>
    page.evaluate(() => ({
      chip: !document.getElementById("accountChip")!.classList.contains("hidden"),
      overlay: !document.getElementById("usageAuthOverlay")!.classList.contains("hidden"),
      strip: document.getElementById("readyStrip")!.dataset.state,
    }));
  assert.deepEqual(await shown(), { chip: false, overlay: true, strip: "signed-out" });
  opened.assertClean();
  await opened.close();
});
