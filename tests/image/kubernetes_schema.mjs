// node kubernetes_schema.mjs NODE_DIR < objects.json
//
// Checks Kubernetes objects, given as one JSON array on standard input, against the Kubernetes
// API's schema for their apiVersion and kind, as kubernetes-models ships it (compiled from the
// API's OpenAPI document). Prints one line per object: "valid KIND NAME", or "invalid KIND NAME:
// the schema's errors"; exits 1 when any is invalid or of a kind not known here. NODE_DIR holds
// the node_modules of scripts/install-npm-deps.sh.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const load = createRequire(join(resolve(process.argv[2]), "package.json"));
const models = {
  "batch/v1 CronJob": load("kubernetes-models/batch/v1/CronJob").CronJob,
  "batch/v1 Job": load("kubernetes-models/batch/v1/Job").Job,
  "v1 Pod": load("kubernetes-models/v1/Pod").Pod,
  "v1 Secret": load("kubernetes-models/v1/Secret").Secret,
};
let failed = false;
for (const object of JSON.parse(readFileSync(0, "utf8"))) {
  const kind = `${object.apiVersion} ${object.kind}`;
  const name = `${object.kind} ${object.metadata?.name}`;
  const Model = models[kind];
  if (!Model) {
    console.log(`invalid ${name}: no schema here for ${kind}`);
    failed = true;
    continue;
  }
  try {
    new Model(object).validate();
    console.log(`valid ${name}`);
  } catch (error) {
    console.log(`invalid ${name}: ${error.message}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
