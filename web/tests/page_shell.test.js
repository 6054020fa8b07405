// The page shell both interface windows load: the policy it runs under allows no inline script,
// and the interface mounts into its one empty root.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const page = readFileSync(new URL("../index.html", import.meta.url), "utf8");

describe("index.html", () => {
  it("has no inline script: every script element names its source", () => {
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attributes, body] of scripts) {
      expect(attributes).toMatch(/\bsrc=/);
      expect(body.trim()).toBe("");
    }
  });

  it("has no inline style or event handler attribute", () => {
    expect(page).not.toMatch(/<style\b/i);
    expect(page).not.toMatch(/\sstyle=/i);
    expect(page).not.toMatch(/\son[a-z]+=/i);
  });

  it("is the Chinese dark page shell with one empty root", () => {
    expect(page).toMatch(/^<!doctype html>/i);
    expect(page).toMatch(/<html lang="zh-CN">/);
    expect(page).toMatch(/<meta charset="UTF-8" \/>/);
    expect(page).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    expect(page).toMatch(/<meta name="color-scheme" content="dark" \/>/);
    expect(page).toMatch(/<title>Veltaro Preview<\/title>/);
    const body = page.match(/<body>([\s\S]*)<\/body>/)[1].trim();
    expect(body).toBe('<div id="root"></div>');
  });
});
