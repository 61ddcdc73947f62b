# The bill of materials, CycloneDX 1.6, from release/run's lines on standard
# input, tab-separated:
#   file  NAME SHA256                                  a file of the release
#   part  FILE PACKAGE VERSION ARCH SOURCE SOURCE_VERSION LICENCE
#                                                      a Debian package linked into FILE's program
#   tool  PACKAGE VERSION ARCH SOURCE SOURCE_VERSION   a compiler
# and its arguments: version, serial, time, supplier, distro.

def purl($name; $version; $arch):
    "pkg:deb/debian/\($name)@\($version | @uri)?arch=\($arch)&distro=\($distro)";

[inputs | split("\t")] as $lines
| [$lines[] | select(.[0] == "file")] as $files
| [$lines[] | select(.[0] == "part")] as $parts
| {
    bomFormat: "CycloneDX",
    specVersion: "1.6",
    serialNumber: $serial,
    version: 1,
    metadata: {
        timestamp: $time,
        tools: {
            components: [$lines[] | select(.[0] == "tool")
                | {type: "application", name: .[1], version: .[2], purl: purl(.[1]; .[2]; .[3])}]
        },
        component: {
            type: "application",
            "bom-ref": "zel",
            name: "zel",
            version: $version,
            supplier: {name: $supplier},
            licenses: [{license: {id: "MIT"}}]
        }
    },
    components: (
        [$files[] | {type: "file", "bom-ref": .[1], name: .[1], version: $version,
                     hashes: [{alg: "SHA-256", content: .[2]}]}]
        + ([$parts[] | {
                type: "library",
                "bom-ref": purl(.[2]; .[3]; .[4]),
                name: .[2],
                version: .[3],
                purl: purl(.[2]; .[3]; .[4]),
                licenses: [{expression: .[7]}],
                pedigree: {ancestors: [{type: "library", name: .[5], version: .[6], purl: purl(.[5]; .[6]; "source")}]}
            }] | unique_by(."bom-ref"))
    ),
    dependencies: [$files[] | .[1] as $file
        | {ref: $file, dependsOn: [$parts[] | select(.[1] == $file) | purl(.[2]; .[3]; .[4])] | unique}]
}
