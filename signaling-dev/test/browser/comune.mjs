// What the browser tests share: headless Chromium from this folder's node_modules, a free port on
// loopback, a polling wait and a fresh profile folder.
import { existsSync, mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const moduli = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "node_modules");
if (!existsSync(join(moduli, "playwright-core"))) {
  console.log("SALTATO: manca signaling-dev/node_modules (esegui scripts/installa-dipendenze)");
  process.exit(77);
}
export const { chromium } = await import(join(moduli, "playwright-core", "index.mjs"));

// Headless Chromium on a profile folder (playwright passes it as --user-data-dir).
export const avviaChromium = (profilo) => chromium.launchPersistentContext(profilo, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Host candidates as plain addresses: nothing resolves mDNS names in this sandbox.
    "--disable-features=WebRtcHideLocalIpsWithMdns"],
});

export const profiloTemporaneo = (prefisso = "tolva-chromium-") => mkdtempSync(join(tmpdir(), prefisso));

export const portaLibera = () => new Promise((risolvi) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => risolvi(port)); });
});

// Polls `cond` until it gives a true value, which it returns.
export const attendi = async (cond, descrizione, ms = 20000) => {
  const fine = Date.now() + ms;
  while (Date.now() < fine) {
    const v = cond();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`atteso: ${descrizione}`);
};
