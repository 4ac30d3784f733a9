// Talks to a NATS server with the npm nats client and prints one "ok NAME"
// line per check that held; exits 1 at the first that did not.
// usage: node client.js nats://127.0.0.1:PORT
const { connect, StringCodec, headers, ErrorCode } = require("nats");

const sc = StringCodec();

async function main() {
  const url = process.argv[2];
  const nc = await connect({ servers: url, timeout: 5000 });
  const other = await connect({ servers: url, timeout: 5000 });

  // Wildcard subscriptions see what another connection publishes.
  const got = [];
  const sub = nc.subscribe("show.*.cue", { max: 3 });
  const done = (async () => {
    for await (const m of sub) got.push(m.subject + "=" + sc.decode(m.data));
  })();
  await nc.flush();
  for (const i of [1, 2, 3]) other.publish(`show.${i}.cue`, sc.encode(`go${i}`));
  await done;
  if (got.join(",") !== "show.1.cue=go1,show.2.cue=go2,show.3.cue=go3") throw new Error("wildcard: " + got);
  console.log("ok wildcard");

  // Request and reply, with headers both ways.
  const svc = other.subscribe("svc.echo");
  (async () => {
    for await (const m of svc) {
      const h = headers();
      h.set("X-Seen", m.headers ? m.headers.get("X-Cue") : "none");
      m.respond(m.data, { headers: h });
    }
  })();
  await other.flush();
  const h = headers();
  h.set("X-Cue", "42");
  const reply = await nc.request("svc.echo", sc.encode("ping"), { timeout: 2000, headers: h });
  if (sc.decode(reply.data) !== "ping" || reply.headers.get("X-Seen") !== "42") throw new Error("request/reply");
  console.log("ok request");

  // A request nobody serves fails at once.
  try {
    await nc.request("svc.nobody", sc.encode("x"), { timeout: 2000 });
    throw new Error("no responders: got an answer");
  } catch (err) {
    if (err.code !== ErrorCode.NoResponders) throw err;
  }
  console.log("ok noresponders");

  // A queue group hands each message to one member.
  let a = 0, b = 0;
  const qa = other.subscribe("work", { queue: "workers", callback: () => a++ });
  const qb = other.subscribe("work", { queue: "workers", callback: () => b++ });
  await other.flush();
  for (let i = 0; i < 100; i++) nc.publish("work", sc.encode(String(i)));
  await nc.flush();
  const until = Date.now() + 3000;
  while (a + b < 100 && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
  if (a + b !== 100) throw new Error(`queue: ${a}+${b}`);
  qa.unsubscribe();
  qb.unsubscribe();
  console.log("ok queue");

  await nc.drain();
  await other.drain();
  console.log("ok done");
}

main().catch((err) => {
  console.error("failed:", err && err.message ? err.message : err);
  process.exit(1);
});
