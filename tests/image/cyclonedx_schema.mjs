// node cyclonedx_schema.mjs NODE_DIR FILE...
//
// Checks each FILE against CycloneDX 1.5's published JSON schema (with the SPDX licence list and
// JSF schemas it refers to), as @cyclonedx/cyclonedx-library ships them, with ajv. Prints
// "valid FILE" or "invalid FILE: the schema's errors" per file; exits 1 when any is invalid.
// NODE_DIR holds the node_modules of scripts/install-npm-deps.sh.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const load = createRequire(join(resolve(process.argv[2]), "package.json"));
const Ajv = load("ajv").default;
const addFormats = load("ajv-formats");
const schemas = join(load.resolve("@cyclonedx/cyclonedx-library/package.json"), "..", "res",
                     "schema");
const read = (name) => JSON.parse(readFileSync(join(schemas, name), "utf8"));

// The library's copy of the schema refers to the other two by their file names.
const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
addFormats(ajv);
for (const name of ["spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"]) {
  const schema = read(name);
  delete schema.$id;
  ajv.addSchema(schema, `http://cyclonedx.org/schema/${name}`);
}
const validate = ajv.compile(read("bom-1.5.SNAPSHOT.schema.json"));
let failed = false;
for (const file of process.argv.slice(3)) {
  if (validate(JSON.parse(readFileSync(file, "utf8")))) {
    console.log(`valid ${file}`);
  } else {
    console.log(`invalid ${file}: ${ajv.errorsText(validate.errors)}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
