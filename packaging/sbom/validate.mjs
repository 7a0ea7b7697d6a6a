// SPDX-License-Identifier: Apache-2.0
// Validates CycloneDX 1.5 JSON documents against CycloneDX's own JSON schema (strict),
// through @cyclonedx/cyclonedx-library's validator. Exit 1 naming each file that fails.
//   node validate.mjs FILE...
import { readFile } from 'node:fs/promises';
import { Spec, Validation } from '@cyclonedx/cyclonedx-library';

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
let failed = 0;
for (const file of process.argv.slice(2)) {
  const text = await readFile(file, 'utf8');
  const errors = await validator.validate(text);
  if (errors === null) {
    console.log(`${file}: valid CycloneDX 1.5`);
  } else {
    console.error(`${file}: not valid CycloneDX 1.5: ${JSON.stringify(errors, null, 1)}`);
    failed++;
  }
}
if (process.argv.length < 3) {
  console.error('usage: node validate.mjs FILE...');
  process.exit(2);
}
process.exit(failed ? 1 : 0);
