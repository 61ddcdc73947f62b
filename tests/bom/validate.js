// Validates a CycloneDX 1.6 JSON document with the CycloneDX library's strict
// validator, and parses every licence expression in it as SPDX, which the
// schema takes as any string: node tests/bom/validate.js FILE. Exits 0 when
// it is valid, 1 with what is wrong when not.
'use strict';
const fs = require('fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');
const parseSpdx = require('spdx-expression-parse');

// Every licence expression in a document, with where it is.
function* expressions(value, path) {
    if (Array.isArray(value)) {
        for (const [i, item] of value.entries()) {
            yield* expressions(item, `${path}/${i}`);
        }
    } else if (value !== null && typeof value === 'object') {
        for (const [key, item] of Object.entries(value)) {
            if (key === 'expression' && /\/licenses\/\d+$/.test(path)) {
                yield [`${path}/${key}`, item];
            } else {
                yield* expressions(item, `${path}/${key}`);
            }
        }
    }
}

async function main(file) {
    const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot6);
    const text = fs.readFileSync(file, 'utf8');
    let errors = await validator.validate(text);
    for (const [where, expression] of expressions(JSON.parse(text), '')) {
        try {
            parseSpdx(expression);
        } catch (error) {
            (errors || (errors = [])).push({instancePath: where, message: `not an SPDX expression: ${expression}`});
        }
    }
    if (errors === null) {
        console.log(`${file}: valid CycloneDX ${Spec.Version.v1dot6}`);
        return 0;
    }
    console.log(`${file}: not valid CycloneDX ${Spec.Version.v1dot6}:`);
    for (const error of errors) {
        console.log(`  ${error.instancePath || '/'}: ${error.message}`);
    }
    return 1;
}

if (process.argv.length !== 3) {
    console.error('usage: node tests/bom/validate.js FILE');
    process.exit(2);
}
main(process.argv[2]).then((status) => process.exit(status), (error) => {
    console.error(error);
    process.exit(1);
});
