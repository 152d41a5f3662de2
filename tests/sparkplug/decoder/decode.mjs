// An independent Sparkplug B host's reading of what the gateway published: each line of the
// input is "TOPIC HEXPAYLOAD" (mosquitto_sub -F '%t %x'); each line of the output the message as
// the npm package sparkplug-payload decodes it, as JSON:
//   {"topic":..,"type":"DBIRTH","device":..,"seq":N,"timestamp":N,
//    "metrics":[{"name":..,"alias":N,"type":"Double","value":..,"timestamp":N,"properties":{..}}]}
// Data messages name their metrics by alias only and carry no datatype: as a host does, the
// names and datatypes are taken from the last birth of the node or device.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const require = createRequire(import.meta.url);
const sparkplug = require("sparkplug-payload").get("spBv1.0");
const proto = require("sparkplug-payload/lib/sparkplugPayloadProto.js");
const RawPayload = proto.org.eclipse.tahu.protobuf.Payload;

const plain = (v) => {
  // protobufjs's 64-bit integers (a Long: low, high, unsigned).
  if (v && typeof v === "object" && typeof v.low === "number" && typeof v.high === "number" &&
      typeof v.toNumber === "function") {
    const n = v.toNumber();
    return Number.isSafeInteger(n) ? n : v.toString();
  }
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Uint8Array) return Buffer.from(v).toString("hex");
  if (v && typeof v === "object") {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = plain(x);
    return out;
  }
  return v;
};

// The properties as {key: value}.
const properties = (set) => {
  if (!set) return undefined;
  const out = {};
  for (const [k, v] of Object.entries(set)) out[k] = plain(v.value);
  return out;
};

// By node or device topic ("group/node" or "group/node/device"): alias -> {name, datatype}.
const births = new Map();

const text = readFileSync(process.argv[2] || 0, "utf8");
for (const line of text.split("\n")) {
  const space = line.indexOf(" ");
  if (space < 0) continue;
  const topic = line.slice(0, space);
  const parts = topic.split("/");
  if (parts[0] !== "spBv1.0" || parts.length < 4 || parts[1] === "STATE") continue;
  const [, group, type, node, device] = parts;
  // Commands are the host's own messages, not the node's.
  if (type === "NCMD" || type === "DCMD") continue;
  const key = device === undefined ? `${group}/${node}` : `${group}/${node}/${device}`;
  let bytes = Buffer.from(line.slice(space + 1).trim(), "hex");
  const raw = RawPayload.decode(bytes);
  if (type === "NBIRTH" || type === "DBIRTH") {
    const known = new Map();
    for (const m of raw.metrics) {
      if (m.alias !== undefined && m.alias !== null)
        known.set(Number(m.alias), { name: m.name, datatype: m.datatype });
    }
    births.set(key, known);
  } else if (raw.metrics.some((m) => !m.datatype)) {
    const known = births.get(key) || new Map();
    for (const m of raw.metrics) {
      if (!m.datatype && known.has(Number(m.alias))) m.datatype = known.get(Number(m.alias)).datatype;
    }
    bytes = RawPayload.encode(raw).finish();
  }
  const decoded = sparkplug.decodePayload(bytes);
  const known = births.get(key) || new Map();
  const metrics = (decoded.metrics || []).map((m) => {
    const alias = m.alias === undefined ? undefined : plain(m.alias);
    return {
      // As on the wire (data messages carry none), and as the birth named it.
      wire_name: m.name,
      name: m.name !== undefined ? m.name : known.get(Number(alias))?.name,
      alias,
      type: m.type,
      value: plain(m.value),
      timestamp: plain(m.timestamp),
      properties: properties(m.properties),
    };
  });
  process.stdout.write(
    JSON.stringify({
      topic,
      type,
      device,
      seq: plain(decoded.seq),
      timestamp: plain(decoded.timestamp),
      metrics,
    }) + "\n",
  );
}
