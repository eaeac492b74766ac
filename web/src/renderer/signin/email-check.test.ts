import { test } from "node:test";
import assert from "node:assert/strict";
import { EMAIL_EMPTY, EMAIL_MALFORMED, MAIL_PROVIDERS, osaDistance, suggestEmailDomain, validateEmail } from "./email-check.ts";

test("e-mail check", () => {
  const cases: [string, string | null][] = [
    ["", EMAIL_EMPTY],
    ["  \t ", EMAIL_EMPTY],
    ["  ada@example.com  ", null],
    ["a@b.xn--p1ai", null],
    ["a@b.xn--p", EMAIL_MALFORMED],
    ["first.last+tag@mail.Example.CO.UK", null],
    ["a..b@x.io", EMAIL_MALFORMED],
    [".a@x.io", EMAIL_MALFORMED],
    ["a.@x.io", EMAIL_MALFORMED],
    ["a@-x.com", EMAIL_MALFORMED],
    ["a@x-.com", EMAIL_MALFORMED],
    ["a@x..com", EMAIL_MALFORMED],
    ["a@x.c", EMAIL_MALFORMED],
    ["a@x.c0m", EMAIL_MALFORMED],
    ["a@x_y.com", EMAIL_MALFORMED],
    [`a@${"x".repeat(64)}.com`, EMAIL_MALFORMED],
    [`a@${"x".repeat(63)}.com`, null],
    ["a b@x.com", EMAIL_MALFORMED],
    ["a@b@x.com", EMAIL_MALFORMED],
    ["ax.com", EMAIL_MALFORMED],
    ["a@localhost", EMAIL_MALFORMED],
  ];
  for (const [text, message] of cases) {
    const check = validateEmail(text);
    assert.deepEqual(check, message === null ? { valid: true } : { valid: false, message }, JSON.stringify(text));
  }
});

test("restricted edit distance counts a swap of neighbours as one edit", () => {
  const cases: [string, string, number][] = [
    ["gmail.com", "gmail.com", 0],
    ["gmial.com", "gmail.com", 1],
    ["gmail.co", "gmail.com", 1],
    ["gnail.com", "gmail.com", 1],
    ["ca", "abc", 3],
    ["", "abc", 3],
  ];
  for (const [a, b, d] of cases) assert.equal(osaDistance(a, b), d, `${a} ${b}`);
});

test("suggestions for near-miss provider domains", () => {
  assert.equal(MAIL_PROVIDERS.length, 55);
  assert.equal(new Set(MAIL_PROVIDERS).size, 55);
  const cases: [string, string | null][] = [
    ["Ada.L@gmial.com", "Ada.L@gmail.com"],
    [" ada@GMAIL.CO ", "ada@gmail.com"],
    ["ada@hotmial.com", "ada@hotmail.com"],
    ["ada@yahooo.co.uk", "ada@yahoo.co.uk"],
    ["ada@yahoo.co.uj", null],
    // Listed domains and far-off ones get nothing.
    ["ada@gmail.com", null],
    ["ada@Hotmail.FR", null],
    ["ada@example.com", null],
    // Two-letter endings that differ are not typos of each other.
    ["ada@yahoo.dk", null],
    ["ada@gmx.at", null],
    // Not one local part and one domain.
    ["gmial.com", null],
    ["@gmial.com", null],
    ["ada@", null],
    ["a@b@gmial.com", null],
  ];
  for (const [text, suggestion] of cases) assert.equal(suggestEmailDomain(text), suggestion, text);
});
