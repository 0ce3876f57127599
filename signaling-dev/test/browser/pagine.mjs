// The lab pages in headless Chromium against the real server: they load cleanly, the test-bench
// page reads the session schema, answers an offer relayed through the server from a second page
// standing in for the helper, and the two connect over loopback.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { rmSync } from "node:fs";
import { createInterface } from "node:readline";
import { join } from "node:path";
import assert from "node:assert/strict";
import { avviaChromium, profiloTemporaneo } from "./comune.mjs";

const bin = process.env.TOLVA_BIN;
assert.ok(bin, "TOLVA_BIN non impostata");

// The server, with the service's side on its standard streams.
const server = spawn(join(bin, "signaling-dev-banco"), [], { stdio: ["pipe", "pipe", "pipe"] });
// The server's log lines, kept to look for warnings and passed on.
const registro = [];
createInterface({ input: server.stderr }).on("line", (riga) => { registro.push(riga); console.error(riga); });
const righe = [];
const attese = [];
createInterface({ input: server.stdout }).on("line", (riga) => {
  const valore = JSON.parse(riga);
  const i = attese.findIndex((a) => a.filtro(valore));
  if (i >= 0) attese.splice(i, 1)[0].risolvi(valore); else righe.push(valore);
});
function aspetta(filtro, descrizione, ms = 30000) {
  const i = righe.findIndex(filtro);
  if (i >= 0) return Promise.resolve(righe.splice(i, 1)[0]);
  return new Promise((risolvi, rifiuta) => {
    const timer = setTimeout(() => rifiuta(new Error(`atteso: ${descrizione}`)), ms);
    attese.push({ filtro, risolvi: (v) => { clearTimeout(timer); risolvi(v); } });
  });
}
const comando = (oggetto) => server.stdin.write(JSON.stringify(oggetto) + "\n");

const profilo = profiloTemporaneo("signaling-chromium-");
let browser;
let altro;
let esito = 0;
try {
  const { porta } = await aspetta((v) => "porta" in v, "la porta del server");
  const base = `http://127.0.0.1:${porta}`;

  // Another site on the same address, another port: it tries the lab page in a hidden frame and
  // the WebSocket straight from its own page.
  altro = createServer((richiesta, risposta) => {
    risposta.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    risposta.end(`<!doctype html><title>altro sito</title><body><script>
      window.esitoWs = "in corso";
      const ws = new WebSocket("ws://127.0.0.1:${porta}/ws");
      ws.onopen = () => { window.esitoWs = "aperto"; };
      ws.onerror = () => { window.esitoWs = "rifiutato"; };
      window.corniceCaricata = false;
      const f = document.createElement("iframe");
      f.style.width = "10px"; f.style.height = "10px"; f.style.opacity = "0";
      f.onload = () => { window.corniceCaricata = true; };
      f.src = "${base}/?autoinput=1";
      document.body.appendChild(f);
    </script></body>`);
  });
  await new Promise((fatto) => altro.listen(0, "127.0.0.1", fatto));
  const origineAltra = `http://127.0.0.1:${altro.address().port}`;

  browser = await avviaChromium(profilo);
  const contesto = browser;
  const errori = [];
  const sorveglia = (pagina, nome) => {
    pagina.on("pageerror", (e) => errori.push(`${nome}: ${e.message}`));
    pagina.on("console", (m) => {
      // The browser asks for a favicon the server does not have: its 404 is no fault of the page.
      if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) errori.push(`${nome} (console): ${m.text()}`);
    });
  };

  // The other site gets neither the page in its frame nor the WebSocket, and the seat stays free.
  const attacco = await contesto.newPage();
  await attacco.goto(`${origineAltra}/`);
  await attacco.waitForFunction(() => window.corniceCaricata && window.esitoWs !== "in corso");
  assert.equal(await attacco.evaluate(() => window.esitoWs), "rifiutato");
  const cornice = attacco.frames().find((f) => f !== attacco.mainFrame());
  assert.ok(cornice, "la cornice c'e'");
  assert.notEqual(await cornice.evaluate(() => document.title).catch(() => ""), "Tolva Darevuv - banco di prova");
  await attacco.close();

  // The click grid: loads cleanly and records a press on the bottom-left cell.
  const griglia = await contesto.newPage();
  sorveglia(griglia, "griglia");
  await griglia.goto(`${base}/griglia.html`);
  assert.equal(await griglia.title(), "Tolva Darevuv - griglia dei clic");
  await griglia.click(".cella[data-riga='8'][data-colonna='1']");
  assert.match(await griglia.textContent("#elenco li"), /^1: cella 8,1  pulsante 0  finestra \d+,\d+  schermo \d+,\d+$/);
  assert.equal(await griglia.textContent("#contatore"), "1 clic");
  await griglia.click("#azzera");
  assert.equal(await griglia.textContent("#contatore"), "0 clic");
  assert.equal(await griglia.locator(".colpita").count(), 0);

  // The test-bench page: schema loaded, WebSocket in the seat.
  const banco = await contesto.newPage();
  sorveglia(banco, "banco");
  await banco.goto(`${base}/`);
  assert.equal(await banco.title(), "Tolva Darevuv - banco di prova");
  await banco.waitForFunction(() => window.statoSchema !== "in caricamento");
  assert.equal(await banco.evaluate(() => window.statoSchema), "caricato");
  await aspetta((v) => v.evento === "Collegato", "Collegato");

  // A service notice changes nothing on the page.
  comando({ testo: JSON.stringify({ avviso: "solo una nota" }) });
  await aspetta((v) => v.mandato === true, "notizia mandata");

  // The stand-in helper: a canvas video track and the session's data channels.
  const helper = await contesto.newPage();
  sorveglia(helper, "helper");
  await helper.goto(`${base}/proto/session.proto`);
  await helper.addScriptTag({ url: "/vendor/protobuf.min.js" });
  const offerta = await helper.evaluate(async () => {
    const tela = document.createElement("canvas");
    tela.width = 320; tela.height = 180;
    const ctx = tela.getContext("2d");
    let n = 0;
    setInterval(() => { ctx.fillStyle = `hsl(${(n++ * 7) % 360} 80% 50%)`; ctx.fillRect(0, 0, 320, 180); }, 40);
    const flusso = tela.captureStream(25);
    const pc = new RTCPeerConnection();
    window.pcHelper = pc;
    for (const traccia of flusso.getTracks()) pc.addTrack(traccia, flusso);
    window.canaliHelper = {
      control: pc.createDataChannel("control"),
      input: pc.createDataChannel("input"),
      "input-rt": pc.createDataChannel("input-rt", { ordered: false, maxRetransmits: 0 }),
      files: pc.createDataChannel("files"),
      terminale: pc.createDataChannel("terminale"),
    };
    const testo = await (await fetch("/proto/session.proto")).text();
    window.EnvelopeHelper = protobuf.parse(testo).root.lookupType("tolva.session.v1.Envelope");
    window.dalViewer = [];
    window.canaliHelper.control.binaryType = "arraybuffer";
    window.canaliHelper.control.onmessage = (m) =>
      window.dalViewer.push(window.EnvelopeHelper.decode(new Uint8Array(m.data)).body);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((fatto) => {
      if (pc.iceGatheringState === "complete") return fatto();
      pc.addEventListener("icegatheringstatechange", () => { if (pc.iceGatheringState === "complete") fatto(); });
      setTimeout(fatto, 5000);
    });
    return pc.localDescription.sdp;
  });

  comando({ offerta });
  await aspetta((v) => v.mandato === true, "offerta mandata");
  const { sdp } = await aspetta((v) => v.evento === "Risposta", "la risposta del banco");
  assert.match(sdp, /^v=0\r\n/);
  await helper.evaluate((s) => window.pcHelper.setRemoteDescription({ type: "answer", sdp: s }), sdp);

  const connesso = (nome) => `(${nome}.connectionState === "connected")`;
  await helper.waitForFunction(connesso("window.pcHelper"), null, { timeout: 30000 });
  await banco.waitForFunction(connesso("window.pc"), null, { timeout: 30000 });

  // The control channel speaks the schema both ways: the page rebuilds its monitor menu from a
  // Hello and pings the helper.
  await helper.waitForFunction(() => window.canaliHelper.control.readyState === "open");
  await helper.evaluate(() => {
    const E = window.EnvelopeHelper;
    window.canaliHelper.control.send(E.encode(E.create({ hello: {
      protocolVersion: 1, codec: 3, width: 320, height: 180, fps: 25, activeMonitor: 2,
      monitors: [{ id: 1, name: "DISPLAY1", width: 1920, height: 1080, primary: true },
                 { id: 2, name: "DISPLAY2", x: 1920, width: 1280, height: 1024 }],
    } })).finish());
  });
  await banco.waitForFunction(() => document.getElementById("monitor").options.length === 2);
  assert.deepEqual(await banco.evaluate(() => [...document.getElementById("monitor").options].map((o) => o.textContent)),
    ["1: DISPLAY1 1920x1080 (principale)", "2: DISPLAY2 1280x1024"]);
  assert.equal(await banco.evaluate(() => document.getElementById("monitor").value), "2");
  await helper.waitForFunction(() => window.dalViewer.includes("ping"), null, { timeout: 10000 });
  await banco.waitForFunction(() => document.getElementById("video").readyState >= 2, null, { timeout: 30000 });

  // Text pieces: never more than 1000 UTF-8 bytes, a joined emoji never split.
  const pezzi = await banco.evaluate(() => window.pezziDiTesto("a".repeat(2500)).map((p) => p.length));
  assert.deepEqual(pezzi, [1000, 1000, 500]);
  const famiglia = "👨‍👩‍👧";
  const divisi = await banco.evaluate((f) => window.pezziDiTesto("x".repeat(995) + f), famiglia);
  assert.equal(divisi.length, 2);
  assert.equal(divisi[1], famiglia);

  // The viewer leaves by closing its page: a quiet departure, no warning.
  await banco.close();
  await aspetta((v) => v.evento === "Scollegato", "Scollegato");
  assert.deepEqual(righe.filter((v) => v.evento === "Collegato"), []);
  assert.deepEqual(registro.filter((r) => r.includes("WARN")), []);

  assert.deepEqual(errori, []);
  console.log("pagine del laboratorio: tutto bene");
} catch (e) {
  console.error(e);
  esito = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (altro) altro.close();
  server.stdin.end();
  server.kill();
  rmSync(profilo, { recursive: true, force: true });
}
process.exit(esito);
