// A host's command, encoded by the npm package sparkplug-payload: the payload as that package
// takes it (JSON, e.g. {"metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]})
// in the first argument, the bytes written to the file named by the second.
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";

const require = createRequire(import.meta.url);
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const payload = JSON.parse(process.argv[2]);
if (payload.timestamp === undefined) payload.timestamp = Date.now();
writeFileSync(process.argv[3], sparkplug.encodePayload(payload));
