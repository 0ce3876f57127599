// The lab viewer end to end: the real tolva-agent in --console with the helper and tray doubles
// beside it, headless Chromium on the agent's test-bench page. The tray consents, the helper gets
// OpenSession with the lab rights, its SDP offer (made by Chromium) reaches the page, the page's
// answer reaches the helper, closing the page ends the session; a refused and a timed-out consent
// give their notices.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, copyFileSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { avviaChromium, attendi, portaLibera, profiloTemporaneo } from "../../../signaling-dev/test/browser/comune.mjs";

const bin = process.env.TOLVA_BIN;
assert.ok(bin, "TOLVA_BIN non impostata");

const radice = mkdtempSync(join(tmpdir(), "tolva-lab-"));
const programma = join(radice, "programma");
mkdirSync(programma);
copyFileSync(join(bin, "tolva-agent"), join(programma, "tolva-agent"));
copyFileSync(join(bin, "prova-helper"), join(programma, "tolva-helper.exe"));
copyFileSync(join(bin, "prova-tray"), join(programma, "tolva-tray.exe"));
for (const f of ["tolva-agent", "tolva-helper.exe", "tolva-tray.exe"]) (await import("node:fs")).chmodSync(join(programma, f), 0o755);

const voci = (file) => existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((r) => JSON.parse(r)) : [];
const ricevute = (file, tipo) => voci(file).filter((v) => v.evento === "ricevuta" && v.tipo === tipo).map((v) => v.busta);

let giro = 0;
// One agent run: its folders, scripts and journals; resolves once its loop runs. The free port is
// only free when asked: another program may take it before the agent binds it, and then the run
// starts again on another.
async function avviaAgente(copioneHelper, copioneTray) {
  for (let tentativo = 1; ; ++tentativo) {
    const agente = await avviaUnaVolta(copioneHelper, copioneTray);
    const portaPresa = agente.err().includes("già in uso") || agente.err().includes("signaling: apertura di 127.0.0.1:");
    if (tentativo === 5 || !portaPresa) return agente;
    agente.processo.kill("SIGKILL");
    await agente.fine;
  }
}

async function avviaUnaVolta(copioneHelper, copioneTray) {
  const c = join(radice, `giro-${++giro}`);
  const dati = join(c, "pd", "Tolva Darevuv");
  mkdirSync(dati, { recursive: true });
  mkdirSync(join(c, "pipe"));
  const porta = await portaLibera();
  writeFileSync(join(dati, "policy.toml"),
    `mode = "consent"\n[rights]\ncontrol = true\nview = true\nclipboard = false\nfiles = true\n` +
    `[signaling]\nporta = ${porta}\n[cloud]\napi = "http://127.0.0.1:9"\nsignal = "wss://127.0.0.1:9"\n` +
    `[log]\ndiagnostica = false\n[aggiornamenti]\nabilitati = false\n`);
  const diari = { helper: join(c, "helper.jsonl"), tray: join(c, "tray.jsonl") };
  writeFileSync(join(c, "copione-helper"), copioneHelper);
  writeFileSync(join(c, "copione-tray"), copioneTray);
  const env = { ...process.env, ProgramData: join(c, "pd"), TOLVA_PIPE_DIR: join(c, "pipe"),
    TOLVA_REGISTRO: join(c, "registro"), TOLVA_PIATTAFORMA: join(c, "piattaforma"), NO_COLOR: "1",
    TOLVA_SESSIONE_CONSOLE: "1:0", TOLVA_PROVA_SCALA_TEMPI: "0.05",
    TOLVA_PROVA_COPIONE_HELPER: join(c, "copione-helper"), TOLVA_PROVA_COPIONE_TRAY: join(c, "copione-tray"),
    TOLVA_PROVA_DIARIO_HELPER: diari.helper, TOLVA_PROVA_DIARIO_TRAY: diari.tray };
  delete env.INVOCATION_ID; delete env.NOTIFY_SOCKET; delete env.TOLVA_LOG;
  const processo = spawn(join(programma, "tolva-agent"), ["--console"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  processo.stderr.on("data", (d) => { err += d; });
  const fine = new Promise((risolvi) => processo.on("exit", (codice) => risolvi(codice)));
  await attendi(() => err.includes("servizio: ciclo avviato (console=true)"), "il ciclo avviato");
  return { base: `http://127.0.0.1:${porta}`, diari, err: () => err, processo, fine };
}

async function ferma(agente) {
  agente.processo.kill("SIGTERM");
  const codice = await agente.fine;
  assert.equal(codice, 0, agente.err());
  assert.ok(agente.err().includes("servizio: fermato"));
}

// A page of the agent's lab server with its WebSocket frames collected.
async function apriBanco(contesto, agente) {
  const pagina = await contesto.newPage();
  const dalServizio = [];
  pagina.on("websocket", (ws) => ws.on("framereceived", (f) => { try { dalServizio.push(JSON.parse(f.payload)); } catch {} }));
  await pagina.goto(`${agente.base}/`);
  return { pagina, dalServizio };
}

const profilo = profiloTemporaneo("tolva-lab-chromium-");
let browser;
let esito = 0;
const agenti = [];
try {
  browser = await avviaChromium(profilo);
  const contesto = browser;

  // The helper's offer: a real one, made by Chromium standing in for the helper.
  const fintoHelper = await contesto.newPage();
  const offerta = await fintoHelper.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.createDataChannel("control");
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((fatto) => {
      if (pc.iceGatheringState === "complete") return fatto();
      pc.addEventListener("icegatheringstatechange", () => { if (pc.iceGatheringState === "complete") fatto(); });
      setTimeout(fatto, 5000);
    });
    return pc.localDescription.sdp;
  });
  assert.match(offerta, /^v=0\r\n/);

  // Consent given: the whole session.
  {
    const agente = await avviaAgente(`collega\nready\nofferta ${JSON.stringify(offerta)}\n`, "collega\nconsenso si\n");
    agenti.push(agente);
    const { pagina, dalServizio } = await apriBanco(contesto, agente);
    const [apertura] = await attendi(() => ricevute(agente.diari.helper, "OpenSession").length && ricevute(agente.diari.helper, "OpenSession"), "OpenSession");
    assert.equal(apertura.openSession.viewerName, "viewer di laboratorio");
    assert.deepEqual(apertura.openSession.rights, { control: true, view: true, clipboard: false, files: true, terminale: false });
    assert.equal(ricevute(agente.diari.tray, "ConsentRequest").length, 1);
    await attendi(() => ricevute(agente.diari.tray, "SessionStarted").length, "SessionStarted al tray");
    await attendi(() => dalServizio.find((m) => m.type === "offer"), "l'offerta alla pagina");
    assert.equal(dalServizio.find((m) => m.type === "offer").sdp, offerta);
    const [dentro] = await attendi(() => ricevute(agente.diari.helper, "SignalingIn").length && ricevute(agente.diari.helper, "SignalingIn"), "la risposta all'helper");
    const risposta = Buffer.from(dentro.signalingIn.payload, "base64").toString("utf8");
    assert.match(risposta, /^v=0\r\n/);
    assert.match(risposta, /a=setup:(active|passive)/);
    await pagina.close();
    const [chiusa] = await attendi(() => ricevute(agente.diari.helper, "CloseSession").length && ricevute(agente.diari.helper, "CloseSession"), "CloseSession");
    assert.equal(chiusa.closeSession.reason, "il viewer se n'è andato");
    const [finita] = await attendi(() => ricevute(agente.diari.tray, "SessionEnded").length && ricevute(agente.diari.tray, "SessionEnded"), "SessionEnded");
    assert.equal(finita.sessionEnded.reason, "il viewer se n'è andato");
    await ferma(agente);
  }

  // Consent refused, consent that never comes.
  for (const [copione, codice, testo] of [
    ["collega\nconsenso no non adesso\n", "consenso-rifiutato", "non adesso"],
    ["collega\nconsenso mai\n", "consenso-scaduto", "nessuno ha risposto alla richiesta di consenso sulla macchina controllata: la sessione non si apre"],
  ]) {
    const agente = await avviaAgente("collega\nready\n", copione);
    agenti.push(agente);
    const { dalServizio } = await apriBanco(contesto, agente);
    const avviso = await attendi(() => dalServizio.find((m) => m.type === "avviso"), `l'avviso ${codice}`);
    assert.deepEqual(avviso, { codice, testo, type: "avviso" });
    assert.equal(ricevute(agente.diari.helper, "OpenSession").length, 0);
    await ferma(agente);
  }
  console.log("laboratorio da capo a fondo: tutto bene");
} catch (e) {
  console.error(e);
  for (const a of agenti) console.error(a.err());
  esito = 1;
} finally {
  for (const a of agenti) a.processo.kill("SIGKILL");
  if (browser) await browser.close().catch(() => {});
  rmSync(profilo, { recursive: true, force: true });
  rmSync(radice, { recursive: true, force: true });
}
process.exit(esito);
